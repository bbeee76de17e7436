// Token SIDs, owner-only security descriptors and overlapped waits shared by
// the file, pipe and port code.
#include "platform/win32/win32_util.h"
// needs <windows.h> first
#include <sddl.h>

#include <cstring>


namespace zavik::platform::win32 {

// Looks up user SIDs through process tokens, compares them, builds a security descriptor around
// the caller's SID and completes overlapped I/O. SIDs travel as byte vectors in which empty means
// the lookup failed, and the comparisons treat empty as no match. TokenUserSid asks for the size
// first, then fetches the data into a buffer of that size.
std::vector<uint8_t> TokenUserSid(HANDLE token) {
    DWORD needed = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    if (needed == 0) return {};
    std::vector<uint8_t> buffer(needed);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(sid)) return {};
    DWORD length = ::GetLengthSid(sid);
    const auto* bytes = static_cast<const uint8_t*>(sid);
    // The SID pointer leads into the local buffer, so the bytes are copied out before it goes.
    return std::vector<uint8_t>(bytes, bytes + length);
}

// Uses the process token, so impersonation on the calling thread does not change the answer.
std::vector<uint8_t> OwnSid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    Handle token(raw);
    return TokenUserSid(token.get());
}

std::vector<uint8_t> ProcessUserSid(DWORD pid) {
    // The limited right is enough to open the token and is granted for more processes than full
    // query access.
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return {};
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return {};
    Handle token(raw);
    return TokenUserSid(token.get());
}

bool IsLocalSystem(const std::vector<uint8_t>& sid) {
    if (sid.empty()) return false;
    return ::IsWellKnownSid(const_cast<uint8_t*>(sid.data()), WinLocalSystemSid) != FALSE;
}

bool SameSid(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Two failed lookups must not count as the same user, hence the test for empty.
    return !a.empty() && a.size() == b.size() &&
           ::EqualSid(const_cast<uint8_t*>(a.data()), const_cast<uint8_t*>(b.data())) != FALSE;
}

// Every early return leaves descriptor_ null, which makes get() return null.
OwnerOnlySecurity::OwnerOnlySecurity() {
    std::vector<uint8_t> sid = OwnSid();
    if (sid.empty()) return;
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid.data(), &text)) return;
    // P keeps inherited entries out; each entry allows (A) generic all (GA) to one SID, here the
    // caller's, then SYSTEM (SY) and Administrators (BA).
    std::wstring sddl = L"D:P(A;;GA;;;";
    sddl += text;
    sddl += L")(A;;GA;;;SY)(A;;GA;;;BA)";
    ::LocalFree(text);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor_, nullptr)) {
        descriptor_ = nullptr;
        return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

bool FinishOverlapped(HANDLE handle, OVERLAPPED& overlapped, BOOL started, DWORD timeoutMs,
                      DWORD* transferred) {
    *transferred = 0;
    if (!started) {
        DWORD error = ::GetLastError();
        // Only ERROR_IO_PENDING means the operation is still running. Others, such as
        // ERROR_MORE_DATA, pass through as the last error, which ReadMessage tests.
        if (error != ERROR_IO_PENDING) return Fail(error);
        DWORD wait = ::WaitForSingleObject(overlapped.hEvent, timeoutMs);
        if (wait != WAIT_OBJECT_0) {
            ::CancelIoEx(handle, &overlapped);
            // The cancelled operation must end before its buffer and event go.
            ::GetOverlappedResult(handle, &overlapped, transferred, TRUE);
            *transferred = 0;
            return Fail(wait == WAIT_TIMEOUT ? ERROR_TIMEOUT : ::GetLastError());
        }
    }
    // The operation has ended by now, so this collects its result without waiting.
    if (!::GetOverlappedResult(handle, &overlapped, transferred, FALSE)) return false;
    return true;
}

// "\A\B" gives "B", a name without a backslash comes back whole, and one ending in a backslash
// gives an empty string.
std::u16string LeafName(const char16_t* name) {
    if (name == nullptr) return {};
    std::u16string text(name);
    size_t cut = text.find_last_of(u'\\');
    if (cut != std::u16string::npos) text.erase(0, cut + 1);
    return text;
}

}  // namespace zavik::platform::win32
