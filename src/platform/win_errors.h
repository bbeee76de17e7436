// Win32 error numbers that the library, its platform backends and the
// reference peers exchange, and their HRESULT form. These travel in port
// statuses and service-manager results on every platform, so the one table
// lives here, free of any OS header.
#pragma once

#include <cstdint>

namespace zavik::winerror {

inline constexpr int kInvalidFunction = 1;
inline constexpr int kFileNotFound = 2;
inline constexpr int kAccessDenied = 5;
inline constexpr int kInvalidHandle = 6;
inline constexpr int kNotEnoughMemory = 8;
inline constexpr int kInvalidData = 13;
inline constexpr int kGenFailure = 31;
inline constexpr int kLockViolation = 33;
inline constexpr int kFileExists = 80;
inline constexpr int kInvalidParameter = 87;
inline constexpr int kBrokenPipe = 109;
inline constexpr int kInsufficientBuffer = 122;
inline constexpr int kInvalidName = 123;
inline constexpr int kAlreadyExists = 183;
inline constexpr int kFilenameTooLong = 206;
inline constexpr int kPipeBusy = 231;
inline constexpr int kServiceRequestTimeout = 1053;
inline constexpr int kServiceAlreadyRunning = 1056;
inline constexpr int kServiceDoesNotExist = 1060;
inline constexpr int kServiceNotActive = 1062;
inline constexpr int kServiceExists = 1073;
inline constexpr int kNotFound = 1168;
inline constexpr int kConnectionRefused = 1225;
inline constexpr int kTimeout = 1460;

// HRESULT_FROM_WIN32 for an error number (always a failure status).
constexpr int32_t HResultFromWin32(uint32_t error) {
    return static_cast<int32_t>(0x80070000u | (error & 0xFFFFu));
}

}  // namespace zavik::winerror
