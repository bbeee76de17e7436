// Helpers shared by the Win32 backend files (not part of the platform
// interface).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zavik::platform::win32 {

// Records GetLastError (or `error`) as the last error and returns false.
inline bool Fail() { return false; }  // GetLastError already holds it
inline bool Fail(DWORD error) {
    ::SetLastError(error);
    return false;
}

// char16_t and wchar_t are both UTF-16 units on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t");
inline const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* Wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
inline const char16_t* U16(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

// Closes a kernel handle on every path.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE handle = nullptr) {
        if (valid()) ::CloseHandle(handle_);
        handle_ = handle;
    }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// User SID of a process token, as a byte copy; empty on failure.
std::vector<uint8_t> TokenUserSid(HANDLE token);
// User SID of the calling process; empty on failure.
std::vector<uint8_t> OwnSid();
// User SID of the process `pid`; empty on failure (last error set).
std::vector<uint8_t> ProcessUserSid(DWORD pid);
// LocalSystem (S-1-5-18).
bool IsLocalSystem(const std::vector<uint8_t>& sid);
bool SameSid(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// Security attributes with a protected DACL that grants full access to the
// caller, SYSTEM and the Administrators group only.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
    ~OwnerOnlySecurity();
    // Null when the descriptor could not be built (last error set).
    SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// Milliseconds of a monotonic clock.
inline int64_t NowMs() { return static_cast<int64_t>(::GetTickCount64()); }

// Waits for an overlapped operation on `handle` for at most `timeoutMs`
// (INFINITE: no limit); cancels it on time-out (ERROR_TIMEOUT). Returns the
// operation's result with `transferred` set; the last error tells why not.
bool FinishOverlapped(HANDLE handle, OVERLAPPED& overlapped, BOOL started, DWORD timeoutMs,
                      DWORD* transferred);

// The name after the last backslash, or empty when there is none.
std::u16string LeafName(const char16_t* name);

}  // namespace zavik::platform::win32
