// VeskCanAccessAuthW/A (may the user open an authorization file) and
// VeskCertiyAuthW/A (may the user decrypt it): both ask the server.
#include <cstring>
#include <optional>
#include <string>

#include "access/access.h"
#include "frame/guard.h"
#include "frame/wtext.h"
#include "platform/platform.h"

using namespace zavik;

namespace {

// An ANSI argument as a UTF-16 copy for the call; missing, overlong or
// unconvertible texts are passed on as missing.
std::optional<std::u16string> WideArgument(const char* text) {
    if (text == nullptr) return std::nullopt;
    size_t length = strnlen(text, 0x3FFFFFFF);
    if (length >= 0x3FFFFFFF) return std::nullopt;
    std::u16string wide;
    if (!platform::AnsiToUtf16(text, length, wide)) return std::nullopt;
    return wide;
}

ResultCode AskWithAnsi(const char* path, const char* userName, uint32_t kind, uint32_t* status,
                       AuthGrant* grant) {
    auto widePath = WideArgument(path);
    auto wideName = WideArgument(userName);
    return AskAuthServer(widePath ? widePath->c_str() : nullptr, wideName ? wideName->c_str() : nullptr, kind,
                         status, grant);
}

}  // namespace

VESK_EXPORT ResultCode VESK_CALL VeskCanAccessAuthW(const wchar16* path, const wchar16* userName, uint32_t* status,
                                                    AuthGrant* grant) {
    return GuardExport([&]() -> ResultCode { return AskAuthServer(FromWchar16(path), FromWchar16(userName), kAuthQuery, status, grant); });
}

VESK_EXPORT ResultCode VESK_CALL VeskCanAccessAuthA(const char* path, const char* userName, uint32_t* status,
                                                    AuthGrant* grant) {
    return GuardExport([&]() -> ResultCode { return AskWithAnsi(path, userName, kAuthQuery, status, grant); });
}

VESK_EXPORT ResultCode VESK_CALL VeskCertiyAuthW(const wchar16* path, const wchar16* userName, uint32_t* status,
                                                 AuthGrant* grant) {
    return GuardExport([&]() -> ResultCode { return AskAuthServer(FromWchar16(path), FromWchar16(userName), kAuthConsent, status, grant); });
}

VESK_EXPORT ResultCode VESK_CALL VeskCertiyAuthA(const char* path, const char* userName, uint32_t* status,
                                                 AuthGrant* grant) {
    return GuardExport([&]() -> ResultCode { return AskWithAnsi(path, userName, kAuthConsent, status, grant); });
}
