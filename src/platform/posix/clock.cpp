// Clocks, calendar conversion, GUIDs, sleeping.
#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace zavik::platform {

using posix::Fail;

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;  // FILETIME counts 100 ns
constexpr uint64_t kTicksPerDay = kTicksPerSecond * 86400;

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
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

// Days from 1601-01-01 (FILETIME epoch) to 1970-01-01.
constexpr int64_t kEpochDays1601 = 134774;

bool FromTm(const tm& t, long nanoseconds, SystemTime* out) {
    out->year = static_cast<uint16_t>(t.tm_year + 1900);
    out->month = static_cast<uint16_t>(t.tm_mon + 1);
    out->dayOfWeek = static_cast<uint16_t>(t.tm_wday);
    out->day = static_cast<uint16_t>(t.tm_mday);
    out->hour = static_cast<uint16_t>(t.tm_hour);
    out->minute = static_cast<uint16_t>(t.tm_min);
    // A leap second shows as 59, as Windows never reports 60.
    out->second = static_cast<uint16_t>(t.tm_sec > 59 ? 59 : t.tm_sec);
    out->milliseconds = static_cast<uint16_t>(nanoseconds / 1000000);
    return true;
}

bool ReadClock(bool local, SystemTime* out) {
    if (faults::Hit(faults::Point::Clock)) return false;
    if (out == nullptr) return Fail(EINVAL);
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return Fail();
    tm t {};
    if ((local ? ::localtime_r(&now.tv_sec, &t) : ::gmtime_r(&now.tv_sec, &t)) == nullptr) return Fail();
    return FromTm(t, now.tv_nsec, out);
}

}  // namespace

bool LocalTime(SystemTime* out) { return ReadClock(true, out); }
bool UtcTime(SystemTime* out) { return ReadClock(false, out); }

bool SystemTimeToFileTime(const SystemTime& time, uint64_t* fileTime) {
    if (faults::Hit(faults::Point::Clock)) return false;
    if (fileTime == nullptr) return Fail(EINVAL);
    // The fields SystemTimeToFileTime accepts; the day of the week is ignored.
    if (time.year < 1601 || time.year > 30827 || time.month < 1 || time.month > 12 || time.day < 1 ||
        time.day > DaysInMonth(time.year, time.month) || time.hour > 23 || time.minute > 59 ||
        time.second > 59 || time.milliseconds > 999) {
        return Fail(EINVAL);
    }
    int64_t days = DaysFromCivil(time.year, time.month, time.day) + kEpochDays1601;
    uint64_t ticks = static_cast<uint64_t>(days) * kTicksPerDay +
                     (static_cast<uint64_t>(time.hour) * 3600 + time.minute * 60u + time.second) * kTicksPerSecond +
                     static_cast<uint64_t>(time.milliseconds) * 10000;
    *fileTime = ticks;
    return true;
}

bool FileTimeToSystemTime(uint64_t fileTime, SystemTime* out) {
    if (faults::Hit(faults::Point::Clock)) return false;
    if (out == nullptr) return Fail(EINVAL);
    // Windows refuses FILETIME values with the top bit set.
    if (fileTime >= (uint64_t{1} << 63)) return Fail(EINVAL);
    uint64_t days = fileTime / kTicksPerDay;
    uint64_t rest = fileTime % kTicksPerDay;
    int64_t year;
    unsigned month, day;
    CivilFromDays(static_cast<int64_t>(days) - kEpochDays1601, &year, &month, &day);
    SystemTime result {};
    result.year = static_cast<uint16_t>(year);
    result.month = static_cast<uint16_t>(month);
    result.day = static_cast<uint16_t>(day);
    result.dayOfWeek = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
    uint64_t seconds = rest / kTicksPerSecond;
    result.hour = static_cast<uint16_t>(seconds / 3600);
    result.minute = static_cast<uint16_t>(seconds / 60 % 60);
    result.second = static_cast<uint16_t>(seconds % 60);
    result.milliseconds = static_cast<uint16_t>(rest % kTicksPerSecond / 10000);
    *out = result;
    return true;
}

bool LocalToUnixSeconds(int year, int month, int day, int hour, int minute, int second, int64_t* out) {
    if (faults::Hit(faults::Point::Clock)) return false;
    if (out == nullptr) return Fail(EINVAL);
    tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;  // let the zone rules decide on daylight saving
    t.tm_wday = -1;   // mktime sets it on success; -1 is a valid result too
    errno = 0;
    time_t result = ::mktime(&t);
    if (result == static_cast<time_t>(-1) && t.tm_wday == -1) return Fail(errno != 0 ? errno : EOVERFLOW);
    *out = static_cast<int64_t>(result);
    return true;
}

int64_t NowUnixSeconds() { return static_cast<int64_t>(::time(nullptr)); }

bool NewGuid(uint8_t out[16]) {
    if (faults::Hit(faults::Point::Guid)) return false;
    if (out == nullptr) return Fail(EINVAL);
    size_t got = 0;
    while (got < 16) {
        ssize_t n = ::getrandom(out + got, 16 - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail();
        }
        got += static_cast<size_t>(n);
    }
    // Binary GUID layout: Data3 is little-endian, so its version nibble is
    // the high nibble of byte 7; the RFC 4122 variant sits in byte 8.
    out[7] = static_cast<uint8_t>((out[7] & 0x0F) | 0x40);
    out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
    return true;
}

void SleepMs(uint32_t milliseconds) {
    timespec left {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace zavik::platform
