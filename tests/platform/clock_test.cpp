#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

#include "platform/faults.h"
#include "platform/platform.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;

SystemTime Make(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms) {
    return SystemTime{y, mo, 0, d, h, mi, s, ms};
}

TEST(Clock, FileTimeKnownAnswers) {
    // FILETIME of the Unix epoch, and the limits Windows documents.
    struct Case {
        SystemTime time;
        uint16_t dayOfWeek;
        uint64_t fileTime;
    } cases[] = {
        {Make(1601, 1, 1, 0, 0, 0, 0), 1, 0},
        {Make(1970, 1, 1, 0, 0, 0, 0), 4, 116444736000000000ull},
        {Make(2000, 2, 29, 12, 34, 56, 789), 2, 125963012967890000ull},
        {Make(30828, 9, 14, 2, 48, 5, 477), 4, 0x7FFFFFFFFFFFFFFFull / 10000 * 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time.year);
        uint64_t ft = 0;
        if (c.time.year <= 30827) {
            ASSERT_TRUE(SystemTimeToFileTime(c.time, &ft));
            EXPECT_EQ(ft, c.fileTime);
        }
        SystemTime back {};
        ASSERT_TRUE(FileTimeToSystemTime(c.fileTime, &back));
        EXPECT_EQ(back.year, c.time.year);
        EXPECT_EQ(back.month, c.time.month);
        EXPECT_EQ(back.day, c.time.day);
        EXPECT_EQ(back.dayOfWeek, c.dayOfWeek);
        EXPECT_EQ(back.hour, c.time.hour);
        EXPECT_EQ(back.minute, c.time.minute);
        EXPECT_EQ(back.second, c.time.second);
        EXPECT_EQ(back.milliseconds, c.time.milliseconds);
    }
    SystemTime out {};
    EXPECT_TRUE(FileTimeToSystemTime(0x7FFFFFFFFFFFFFFFull, &out));
    EXPECT_FALSE(FileTimeToSystemTime(0x8000000000000000ull, &out));
    EXPECT_FALSE(FileTimeToSystemTime(~0ull, &out));
}

TEST(Clock, InvalidCalendarFieldsAreRefused) {
    const SystemTime bad[] = {
        Make(1600, 12, 31, 0, 0, 0, 0), Make(2023, 2, 29, 0, 0, 0, 0), Make(2024, 13, 1, 0, 0, 0, 0),
        Make(2024, 0, 1, 0, 0, 0, 0),   Make(2024, 4, 31, 0, 0, 0, 0), Make(2024, 1, 0, 0, 0, 0, 0),
        Make(2024, 1, 1, 24, 0, 0, 0),  Make(2024, 1, 1, 0, 60, 0, 0), Make(2024, 1, 1, 0, 0, 60, 0),
        Make(2024, 1, 1, 0, 0, 0, 1000), Make(1900, 2, 29, 0, 0, 0, 0),
    };
    for (const SystemTime& t : bad) {
        uint64_t ft = 1;
        EXPECT_FALSE(SystemTimeToFileTime(t, &ft)) << t.year << "-" << t.month << "-" << t.day;
        EXPECT_EQ(ft, 1u);
    }
    uint64_t ft = 0;
    EXPECT_TRUE(SystemTimeToFileTime(Make(2000, 2, 29, 0, 0, 0, 0), &ft));
}

TEST(Clock, RoundTripOverTheRange) {
    uint64_t value = 1;
    for (int i = 0; i < 2000; ++i) {
        value = value * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t ft = (value >> 1) / 10000 * 10000;  // millisecond resolution
        SystemTime t {};
        ASSERT_TRUE(FileTimeToSystemTime(ft, &t));
        if (t.year > 30827) continue;
        uint64_t back = 0;
        ASSERT_TRUE(SystemTimeToFileTime(t, &back));
        ASSERT_EQ(back, ft);
    }
}

TEST(Clock, LocalToUnixSecondsNormalises) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    int64_t s = 0;
    ASSERT_TRUE(LocalToUnixSeconds(2000, 1, 1, 0, 0, 0, &s));
    EXPECT_EQ(s, 946684800);
    ASSERT_TRUE(LocalToUnixSeconds(1969, 12, 31, 23, 59, 59, &s));  // mktime's -1 is a real time here
    EXPECT_EQ(s, -1);
    int64_t march = 0;
    ASSERT_TRUE(LocalToUnixSeconds(2023, 2, 31, 0, 0, 0, &s));
    ASSERT_TRUE(LocalToUnixSeconds(2023, 3, 3, 0, 0, 0, &march));
    EXPECT_EQ(s, march);
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    ASSERT_TRUE(LocalToUnixSeconds(2024, 7, 1, 12, 0, 0, &s));  // summer time: UTC+2
    EXPECT_EQ(s, 1719828000);
    ASSERT_TRUE(LocalToUnixSeconds(2024, 1, 1, 12, 0, 0, &s));  // winter: UTC+1
    EXPECT_EQ(s, 1704106800);
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(Clock, NowAndFaults) {
    SystemTime local {}, utc {};
    ASSERT_TRUE(LocalTime(&local));
    ASSERT_TRUE(UtcTime(&utc));
    EXPECT_GE(utc.year, 2024);
    EXPECT_LT(utc.milliseconds, 1000);
    EXPECT_NEAR(static_cast<double>(NowUnixSeconds()), static_cast<double>(std::time(nullptr)), 2.0);
    faults::Arm(faults::Point::Clock, 1, EINVAL);
    EXPECT_FALSE(LocalTime(&local));
    EXPECT_EQ(LastError(), EINVAL);
    faults::Disarm();
}

TEST(Guid, VersionFourAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        uint8_t g[16];
        ASSERT_TRUE(NewGuid(g));
        EXPECT_EQ(g[7] >> 4, 4) << "version nibble of Data3 (little-endian)";
        EXPECT_EQ(g[8] & 0xC0, 0x80) << "variant";
        seen.insert(std::string(reinterpret_cast<char*>(g), 16));
    }
    EXPECT_EQ(seen.size(), 200u);
    uint8_t g[16];
    faults::Arm(faults::Point::Guid, 1, EAGAIN);
    EXPECT_FALSE(NewGuid(g));
    faults::Disarm();
}

}  // namespace
}  // namespace zavik::test
