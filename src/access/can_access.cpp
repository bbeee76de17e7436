// VeskFileCanAccessW/A: may the logged-in user open an ordinary encrypted
// file? Everything is read afresh; nothing is written.
#include <cstring>
#include <memory>
#include <string>

#include "access/access.h"
#include "driver/port.h"
#include "frame/guard.h"
#include "frame/trace.h"
#include "frame/wtext.h"
#include "identity/tray.h"
#include "platform/number.h"
#include "platform/handle.h"
#include "platform/platform.h"

namespace zavik {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr size_t kNameField = 32;

// One "%d" of the creation-time pattern: white space, a sign, digits. False
// when no digits are there or the number leaves the int range.
bool ScanInt(const char*& p, int& out) {
    const ParsedNumber n = ParseNumber(std::string_view(p), kScanDecimal);
    if (!n.ok) return false;
    p += n.used;
    out = static_cast<int>(n.value);
    return true;
}

// A literal of the pattern; a blank in the pattern matches any white space.
bool ScanLiteral(const char*& p, char literal) {
    if (literal == ' ') {
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        return true;
    }
    if (*p != literal) return false;
    ++p;
    return true;
}

// The creation time text "month/day/year hour:minute:second" as local time.
bool CreationSeconds(const char* text, int64_t* out) {
    int month, day, year, hour, minute, second;
    const char* p = text;
    bool scanned = ScanInt(p, month) && ScanLiteral(p, '/') && ScanInt(p, day) && ScanLiteral(p, '/') &&
                   ScanInt(p, year) && ScanLiteral(p, ' ') && ScanInt(p, hour) && ScanLiteral(p, ':') &&
                   ScanInt(p, minute) && ScanLiteral(p, ':') && ScanInt(p, second);
    if (!scanned || year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59) {
        return false;
    }
    return platform::LocalToUnixSeconds(year, month, day, hour, minute, second, out);
}

// The validity window: from the creation time to that time plus `days`
// days, both ends included.
ResultCode CheckValidity(const EnFileInfoEx& info) {
    auto days = static_cast<int32_t>(info.validityDays);
    if (days <= 0) return VESK_OK;
    int64_t now = platform::NowUnixSeconds();
    char text[sizeof(info.info.creationTime) + 1] = {};
    std::memcpy(text, info.info.creationTime, sizeof(info.info.creationTime));
    int64_t created = 0;
    if (!CreationSeconds(text, &created)) {
        ZAVIK_TRACE("Vesk--> 文件创建日期格式错误");
        if (!platform::LocalToUnixSeconds(1971, 1, 1, 1, 1, 1, &created)) created = 0;
    }
    if (now < created) return VESK_E_AUTH_NOT_YET;
    if (now > created + int64_t{days} * kSecondsPerDay) return VESK_E_AUTH_EXPIRED;
    return VESK_OK;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Author rule: ASCII letters compare without case, every other byte as is;
// each name ends at its first NUL or at the end of its 32-byte field.
bool SameAuthor(const char* author, const char* account) {
    size_t a = strnlen(author, kNameField);
    size_t b = strnlen(account, kNameField);
    if (a != b) return false;
    for (size_t i = 0; i < a; ++i) {
        if (AsciiLower(author[i]) != AsciiLower(account[i])) return false;
    }
    return true;
}

ResultCode ApplyCheckMode(uint32_t mode, const EnFileInfoEx& file, const TrayUserInfo& user) {
    switch (mode) {
        case 1:
            return VESK_OK;
        case 2:
            return SameAuthor(file.info.author, user.accountName) ? VESK_OK : VESK_E_NOT_AUTHOR;
        case VESK_CHECK_LEVEL:
            // Unsigned: a level of -1 ranks above every other.
            return file.info.secretLevel <= static_cast<uint32_t>(user.secretLevel) ? VESK_OK : VESK_E_LEVEL;
        case VESK_CHECK_DEPARTMENT:
            return file.info.department == static_cast<uint32_t>(user.departmentId) ? VESK_OK
                                                                                     : VESK_E_DEPARTMENT;
        default:
            return VESK_E_CHECK_MODE;
    }
}

ResultCode FileCanAccess(const char16_t* path) {
    EnFileInfoEx info;
    std::memset(&info, 0, sizeof(info));
    ResultCode result = VeskGetEnFileInfoExW(ToWchar16(path), &info);
    if (result == VESK_E_NOT_ENCRYPTED) return VESK_OK;  // plain files are open to everybody
    if (result != VESK_OK) return result;
    result = CheckValidity(info);
    if (result != VESK_OK) return result;

    TrayUserInfo user;
    std::memset(&user, 0, sizeof(user));
    result = ReadTrayUser(&user, TrayForm::Access);
    if (result != VESK_OK) return result;

    // Only the key's presence counts.
    if (!DriverHoldsKey(info.info.keyCheckValue)) return VESK_E_NO_KEY;

    uint32_t fileMode = info.checkMode;
    if (fileMode != 0 && user.privilegedViewing != 0) return PrivilegeRangePresent();
    return ApplyCheckMode(fileMode != 0 ? fileMode : user.checkMode, info, user);
}

}  // namespace
}  // namespace zavik

using namespace zavik;

VESK_EXPORT ResultCode VESK_CALL VeskFileCanAccessW(const wchar16* path, uint32_t /*reserved*/) {
    return GuardExport([&]() -> ResultCode { return FileCanAccess(FromWchar16(path)); });
}

VESK_EXPORT ResultCode VESK_CALL VeskFileCanAccessA(const char* path, uint32_t reserved) {
    return GuardExport([&]() -> ResultCode {
        if (path == nullptr) return VeskFileCanAccessW(nullptr, reserved);
        size_t units = std::strlen(path) + 1;
        platform::UniqueBlock<char16_t> copy = platform::AllocBlock<char16_t>(units * sizeof(char16_t));
        if (!copy) return VESK_E_NO_MEMORY;
        // A path that does not convert stays the zeroed copy, as the
        // conversion leaves it on Windows.
        std::u16string wide;
        if (platform::AnsiToUtf16(path, wide) && wide.size() < units) {
            std::memcpy(copy.get(), wide.data(), wide.size() * sizeof(char16_t));
        }
        return VeskFileCanAccessW(ToWchar16(copy.get()), reserved);
    });
}
