// The access decision for ordinary encrypted files, as one table over check
// modes, privilege, levels, departments, validity windows and failures of
// the tray and the driver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "access/access.h"
#include "access_fixture.h"
#include "enfile_builder.h"
#include "frame/wtext.h"
#include "platform/platform.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zavik::test {
namespace {

constexpr uint32_t kBit17 = 1u << 17, kBit18 = 1u << 18, kBit19 = 1u << 19, kBit20 = 1u << 20, kBit23 = 1u << 23;

enum class Range { None, WithBar, WithoutBar };

struct Row {
    const char* name;
    uint32_t headerMode;
    std::string tray;             // full tray reply
    ResultCode expected;
    uint32_t fileLevel = 5;
    uint32_t fileDepartment = 12;
    std::string author = "Alice";
    uint32_t validityDays = 0;
    int64_t createdOffset = 0;    // creation time relative to now, seconds
    bool unreadableTime = false;
    bool keyPresent = true;
    Range range = Range::None;
};

std::string Tray(const std::string& account, uint32_t flags, const std::string& level = "5",
                 const std::string& department = "12") {
    return TrayPeer::Fields(account, std::to_string(flags), level, department, "Sales");
}

class CanAccess : public AccessTest {
protected:
    // Runs a row until the clock did not tick during the decision, so that
    // validity boundaries are exact.
    ResultCode Decide(const Row& row, const std::string& path) {
        ResultCode result = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            int64_t before = platform::NowUnixSeconds();
            HeaderSpec spec;
            spec.author = row.author;
            spec.secretLevel = row.fileLevel;
            spec.department = row.fileDepartment;
            spec.checkMode = row.headerMode;
            spec.validityDays = row.validityDays;
            spec.createdUnix = before + row.createdOffset;
            spec.unreadableTime = row.unreadableTime;
            WriteFile(path, BuildHeader(spec) + PatternBytes(100, 3));
            result = VeskFileCanAccessW(ToWchar16(U16(path).c_str()), 0);
            if (platform::NowUnixSeconds() == before) break;
        }
        return result;
    }
};

TEST_F(CanAccess, DecisionTable) {
    const std::string user = Tray("alice", kBit17);
    const std::string privileged = Tray("bob", kBit23);
    const Row rows[] = {
        {"mode 1, any logged-in user", 1, Tray("zed", kBit17), 0},
        {"mode 1, privileged user, no range file", 1, privileged, VESK_E_PRIV_RANGE_MISSING},
        {"mode 1, privileged user, range without bar", 1, privileged, VESK_E_PRIV_RANGE_EMPTY, 5, 12, "Alice", 0, 0,
         false, true, Range::WithoutBar},
        {"mode 2, author in other case", 2, Tray("alice", 0), 0},
        {"mode 2, not the author", 2, Tray("bob", 0), VESK_E_NOT_AUTHOR},
        {"mode 2, author prefix only", 2, Tray("Alic", 0), VESK_E_NOT_AUTHOR},
        {"mode 2, privileged non-author with range", 2, privileged, 0, 5, 12, "Alice", 0, 0, false, true,
         Range::WithBar},
        {"mode 2, 32-byte author without terminator", 2, Tray(std::string(32, 'N'), 0), 0, 5, 12,
         std::string(32, 'n')},
        {"mode 4, equal level", 4, Tray("u", 0, "5"), 0},
        {"mode 4, lower level", 4, Tray("u", 0, "4"), VESK_E_LEVEL},
        {"mode 4, level -1 is the highest", 4, Tray("u", 0, "-1"), 0},
        {"mode 4, file level above 2^31 against level 7", 4, Tray("u", 0, "7"), VESK_E_LEVEL, 0x80000000u},
        {"mode 8, same department", 8, Tray("u", 0, "1", "12"), 0},
        {"mode 8, other department", 8, Tray("u", 0, "1", "13"), VESK_E_DEPARTMENT},
        {"mode 3 cannot be applied", 3, user, VESK_E_CHECK_MODE},
        {"mode 6 cannot be applied", 6, user, VESK_E_CHECK_MODE},
        {"mode 0, user without bits 18-20 gets mode 1", 0, Tray("u", 0), 0},
        {"mode 0, user mode 6", 0, Tray("u", kBit18 | kBit19), VESK_E_CHECK_MODE},
        {"mode 0, user mode 2, not the author", 0, Tray("bob", kBit19), VESK_E_NOT_AUTHOR},
        {"mode 0, user mode 4, lower level", 0, Tray("u", kBit18, "4"), VESK_E_LEVEL},
        {"mode 0, user mode 8, same department", 0, Tray("u", kBit20, "1", "12"), 0},
        {"mode 0, privileged user ignores the range", 0, Tray("u", kBit23), 0},
        {"33-byte tray name, mode 0", 0, Tray(std::string(33, 'a'), kBit17), VESK_E_CHECK_MODE},
        {"33-byte tray name, mode 2", 2, Tray(std::string(33, 'a'), kBit17), VESK_E_NOT_AUTHOR},
        {"nobody logged in, mode 1", 1, "-1", VESK_E_NOT_LOGGED_IN},
        {"short tray reply", 1, "a\r\nb\r\nc\r\nd", VESK_E_TRAY_INFO},
        {"driver without the key, mode 1", 1, user, VESK_E_NO_KEY, 5, 12, "Alice", 0, 0, false, false},
        {"driver without the key, mode 3", 3, user, VESK_E_NO_KEY, 5, 12, "Alice", 0, 0, false, false},
        {"validity 1 day, created now", 1, user, 0, 5, 12, "Alice", 1, 0},
        {"validity 1 day, 86400 s ago", 1, user, 0, 5, 12, "Alice", 1, -86400},
        {"validity 1 day, 86401 s ago", 1, user, VESK_E_AUTH_EXPIRED, 5, 12, "Alice", 1, -86401},
        {"created one hour ahead", 1, user, VESK_E_AUTH_NOT_YET, 5, 12, "Alice", 1, 3600},
        {"validity refuses before the tray is asked", 1, "-1", VESK_E_AUTH_EXPIRED, 5, 12, "Alice", 1, -86401},
        {"validity 0x80000000 days: no limit", 1, user, 0, 5, 12, "Alice", 0x80000000u, -400LL * 86400},
        {"validity 0: no limit", 1, user, 0, 5, 12, "Alice", 0, -4000LL * 86400},
        {"unreadable time, 1 day", 1, user, VESK_E_AUTH_EXPIRED, 5, 12, "Alice", 1, 0, true},
        {"unreadable time, window from 1971 to today", 1, user, 0, 5, 12, "Alice", 0x7FFFFFFF, 0, true},
    };

    const std::string path = dir_ + "/file.doc";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tray_->SetReply(row.tray);
        driver_.reset();
        driver_ = std::make_unique<DriverPeer>();
        if (row.keyPresent) driver_->AddKey(1, 3, TestKey());
        RemovePrivRange();
        if (row.range == Range::WithBar) WritePrivRange("2026-01-01|2027-01-01");
        if (row.range == Range::WithoutBar) WritePrivRange("no range here");
        Sandbox::Get().ClearDebugOutput();

        EXPECT_EQ(Decide(row, path), row.expected);
        // The record goes out in the bytes of the sources, whatever the code page.
        const bool logged = Sandbox::Get().ReadDebugOutput().find("Vesk--> 文件创建日期格式错误") != std::string::npos;
        EXPECT_EQ(logged, row.unreadableTime);
    }
}

TEST_F(CanAccess, PlainFileIsOpenWithoutAskingTheTray) {
    const std::string path = dir_ + "/plain.txt";
    WriteFile(path, PatternBytes(5000, 9));
    tray_->SetReply("-1");
    unsigned before = tray_->Connections();
    EXPECT_EQ(VeskFileCanAccessW(ToWchar16(U16(path).c_str()), 0), 0u);
    EXPECT_EQ(VeskFileCanAccessA(path.c_str(), 0), 0u);
    EXPECT_EQ(tray_->Connections(), before);
}

TEST_F(CanAccess, TrayOrDriverNotRunning) {
    HeaderSpec spec;
    const std::u16string path = U16(WriteEncryptedFile(dir_, "f.doc", spec));
    driver_->AddKey(1, 3, TestKey());
    ASSERT_EQ(VeskFileCanAccessW(ToWchar16(path.c_str()), 0), 0u);
    tray_->Stop();
    EXPECT_EQ(VeskFileCanAccessW(ToWchar16(path.c_str()), 0), VESK_E_PIPE);
    tray_ = std::make_unique<TrayPeer>(TrayPeer::Fields("alice", "131072", "5", "12", "Sales"));
    driver_->Stop();
    EXPECT_EQ(VeskFileCanAccessW(ToWchar16(path.c_str()), 0), VESK_E_NO_KEY);
}

TEST_F(CanAccess, HeaderFailuresAreReturned) {
    EXPECT_EQ(VeskFileCanAccessW(nullptr, 0), VESK_E_PARAM);
    EXPECT_EQ(VeskFileCanAccessA(nullptr, 0), VESK_E_PARAM);
    HeaderSpec spec;
    std::string damaged = BuildHeader(spec);
    damaged[200] ^= 1;  // inside the header, after sealing
    const std::string path = dir_ + "/damaged.doc";
    WriteFile(path, damaged);
    EXPECT_EQ(VeskFileCanAccessW(ToWchar16(U16(path).c_str()), 0), VESK_E_HEADER_CRC);
}

TEST_F(CanAccess, AnsiFormAndTheDecisionWritesNothing) {
    driver_->AddKey(1, 3, TestKey());
    tray_->SetReply(Tray("bob", 0));
    HeaderSpec spec;
    spec.checkMode = 2;
    spec.createdUnix = platform::NowUnixSeconds();
    const std::string path = WriteEncryptedFile(dir_, "bericht.doc", spec);
    const std::string before = ReadFile(path);
    auto mtime = std::filesystem::last_write_time(path);
    EXPECT_EQ(VeskFileCanAccessA(path.c_str(), 12345), VESK_E_NOT_AUTHOR);
    tray_->SetReply(Tray("ALICE", 0));
    EXPECT_EQ(VeskFileCanAccessA(path.c_str(), 0), 0u);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(std::filesystem::last_write_time(path), mtime);
    EXPECT_EQ(ListNames(dir_), std::vector<std::string>{"bericht.doc"});
}

TEST_F(CanAccess, AnsiCopyThatCannotBeAllocated) {
    faults::Arm(faults::Point::Alloc, 1, 12);
    EXPECT_EQ(VeskFileCanAccessA("/nonexistent", 0), VESK_E_NO_MEMORY);
}

}  // namespace
}  // namespace zavik::test
