// Clocks, calendar conversion, GUIDs, sleeping, on the Win32 time API.
#include <objbase.h>

#include <cstring>

#include "platform/faults.h"
#include "platform/win32/win32_util.h"

namespace zavik::platform {

using win32::Fail;

namespace {

constexpr int64_t kTicksPerSecond = 10000000;        // FILETIME counts 100 ns
constexpr int64_t kUnixEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01

SystemTime FromNative(const SYSTEMTIME& t) {
    return SystemTime{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

SYSTEMTIME ToNative(const SystemTime& t) {
    SYSTEMTIME n{};
    n.wYear = t.year;
    n.wMonth = t.month;
    n.wDayOfWeek = t.dayOfWeek;
    n.wDay = t.day;
    n.wHour = t.hour;
    n.wMinute = t.minute;
    n.wSecond = t.second;
    n.wMilliseconds = t.milliseconds;
    return n;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian), and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

bool LocalTime(SystemTime* out) {
    if (faults::Hit(faults::Point::Clock)) return false;
    if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    *out = FromNative(now);
    return true;
}

bool UtcTime(SystemTime* out) {
    if (faults::Hit(faults::Point::Clock)) return false;
    if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    *out = FromNative(now);
    return true;
}

bool SystemTimeToFileTime(const SystemTime& time, uint64_t* fileTime) {
    if (faults::Hit(faults::Point::Clock)) return false;
    if (fileTime == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    SYSTEMTIME native = ToNative(time);
    FILETIME ft{};
    if (!::SystemTimeToFileTime(&native, &ft)) return false;
    *fileTime = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return true;
}

bool FileTimeToSystemTime(uint64_t fileTime, SystemTime* out) {
    if (faults::Hit(faults::Point::Clock)) return false;
    if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    FILETIME ft{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    SYSTEMTIME native{};
    if (!::FileTimeToSystemTime(&ft, &native)) return false;  // 87 at 2^63 and above
    *out = FromNative(native);
    return true;
}

bool LocalToUnixSeconds(int year, int month, int day, int hour, int minute, int second, int64_t* out) {
    if (faults::Hit(faults::Point::Clock)) return false;
    if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Normalise the fields as mktime does (31 February is 3 March), then let
    // the zone rules of the system turn local time into UTC.
    int64_t months = static_cast<int64_t>(year) * 12 + (month - 1);
    int64_t y = FloorDiv(months, 12);
    unsigned m = static_cast<unsigned>(months - y * 12 + 1);
    int64_t localSeconds = (DaysFromCivil(y, m, 1) + (day - 1)) * 86400 + static_cast<int64_t>(hour) * 3600 +
                           static_cast<int64_t>(minute) * 60 + second;
    int64_t days = FloorDiv(localSeconds, 86400);
    int64_t rest = localSeconds - days * 86400;
    int64_t cy;
    unsigned cm, cd;
    CivilFromDays(days, &cy, &cm, &cd);
    if (cy < 1601 || cy > 30827) return Fail(ERROR_INVALID_PARAMETER);
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(cy);
    local.wMonth = static_cast<WORD>(cm);
    local.wDay = static_cast<WORD>(cd);
    local.wHour = static_cast<WORD>(rest / 3600);
    local.wMinute = static_cast<WORD>(rest / 60 % 60);
    local.wSecond = static_cast<WORD>(rest % 60);
    SYSTEMTIME utc{};
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc)) return false;
    FILETIME ft{};
    if (!::SystemTimeToFileTime(&utc, &ft)) return false;
    int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    *out = ticks / kTicksPerSecond - kUnixEpochSeconds;
    return true;
}

int64_t NowUnixSeconds() {
    FILETIME ft{};
    ::GetSystemTimeAsFileTime(&ft);
    int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return ticks / kTicksPerSecond - kUnixEpochSeconds;
}

bool NewGuid(uint8_t out[16]) {
    if (faults::Hit(faults::Point::Guid)) return false;
    if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    GUID guid{};
    HRESULT hr = ::CoCreateGuid(&guid);
    if (FAILED(hr)) return Fail(static_cast<DWORD>(hr));
    static_assert(sizeof guid == 16, "GUID layout");
    std::memcpy(out, &guid, 16);  // the binary layout is the struct's, little-endian
    return true;
}

void SleepMs(uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace zavik::platform
