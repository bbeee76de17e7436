#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "frame/trace.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "support/faults_util.h"
#include "support/sandbox.h"

extern char** environ;

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

class Trace : public ::testing::Test {
protected:
    void SetUp() override {
        Sandbox::Get().DefaultDeploy();
        Sandbox::Get().ClearDebugOutput();
    }
    void TearDown() override { Sandbox::Get().DefaultDeploy(); }
};

TEST_F(Trace, RecordFormat) {
    platform::SystemTime before {};
    ASSERT_TRUE(platform::LocalTime(&before));
    DiagnosticLog(4, ".\\ZavikCore", 1234, "Err:%d\n", -2147024894);
    std::string out = Sandbox::Get().ReadDebugOutput();
    std::smatch m;
    std::regex pattern(
        "\\[FILE=ZavikCore LINE=1234 TIME=([1-9][0-9]*)-([1-9][0-9]?)-([1-9][0-9]?) "
        "(0|[1-9][0-9]?):(0|[1-9][0-9]?):(0|[1-9][0-9]?) LEVEL=4\\]\n\tZavikCore--> Err:-2147024894\n\n\n");
    ASSERT_TRUE(std::regex_match(out, m, pattern)) << out;
    EXPECT_EQ(std::stoi(m[1]), before.year);
}

TEST_F(Trace, ShowsOnlyTheNameAfterTheLastBackslash) {
    ZAVIK_TRACE("one");
    DiagnosticLog(7, "C:\\build\\src\\ZavikCore", 9, "%s", "two");
    DiagnosticLog(4, "NoPath", 10, "three");
    std::string out = Sandbox::Get().ReadDebugOutput();
    EXPECT_EQ(out.rfind("[FILE=ZavikCore LINE=", 0), 0u) << out;
    EXPECT_NE(out.find("[FILE=ZavikCore LINE=9 "), std::string::npos);
    EXPECT_NE(out.find(" LEVEL=7]\n\tZavikCore--> two\n\n"), std::string::npos);
    EXPECT_NE(out.find("[FILE=NoPath LINE=10 "), std::string::npos);
}

TEST_F(Trace, LongMessageIsSentWholeInOneRecord) {
    std::string message(70000, 'm');
    DiagnosticLog(4, ".\\ZavikCore", 1, "%s|", message.c_str());
    std::string out = Sandbox::Get().ReadDebugOutput();
    EXPECT_NE(out.find("ZavikCore--> " + message + "|\n\n"), std::string::npos);
}

TEST_F(Trace, FailedAllocationSendsNothingAndKeepsLastError) {
    platform::SetLastError(1234);
    faults::Arm(faults::Point::Alloc, 1, ENOMEM);
    DiagnosticLog(4, ".\\ZavikCore", 1, "lost");
    EXPECT_TRUE(faults::Fired());
    faults::Disarm();
    EXPECT_EQ(Sandbox::Get().ReadDebugOutput(), "");
    EXPECT_EQ(platform::LastError(), 1234);
}

TEST_F(Trace, DebugTextsGoOutInTheAnsiPage) {
    DebugText(u8"Vesk--> 成功\n");
    DebugTextW(u"Vesk--> 成功W\n");
    EXPECT_EQ(Sandbox::Get().ReadDebugOutput(), "Vesk--> \xE6\x88\x90\xE5\x8A\x9F\nVesk--> \xE6\x88\x90\xE5\x8A\x9FW\n");
    Sandbox::Get().ClearDebugOutput();
    Sandbox::Get().WriteDeploySettings("[Deployment]\nAnsiCodePage=936\n");
    DebugText(u8"Vesk--> 成功\n");
    DebugTextW(u"成功W\n");
    EXPECT_EQ(Sandbox::Get().ReadDebugOutput(), "Vesk--> \xB3\xC9\xB9\xA6\n\xB3\xC9\xB9\xA6W\n");
}

// ---- error.log ------------------------------------------------------------

// "[ERRORLEVEL=LEVEL_ERROR, FILE=ZavikCore, LINE=<line>, TIME=y-m-d h:m:s, ERROR=0" and the rest.
// A failed clock read leaves the time fields 0 when `zeroTime` allows it.
std::string RecordPattern(const std::string& line, const std::string& tail, bool zeroTime = false) {
    std::string date = zeroTime ? "(0-0-0|[1-9][0-9]*-[1-9][0-9]?-[1-9][0-9]?)" : "[1-9][0-9]*-[1-9][0-9]?-[1-9][0-9]?";
    return "\\[ERRORLEVEL=LEVEL_ERROR, FILE=ZavikCore, LINE=" + line + ", TIME=" + date +
           " (0|[1-9][0-9]?):(0|[1-9][0-9]?):(0|[1-9][0-9]?), "
           "ERROR=0" + tail + "\\]\r\n";
}
std::string RecordPattern(uint32_t line, const std::string& tail) { return RecordPattern(std::to_string(line), tail); }

class ErrorLog : public Trace {
protected:
    void SetUp() override {
        Trace::SetUp();
        path_ = Sandbox::Get().ErrorLogPath();
        std::error_code ec;
        fs::remove(path_, ec);
    }
    std::string Log() const { return FileExists(path_) ? ReadFile(path_) : std::string(); }
    std::string path_;
};

TEST_F(ErrorLog, RecordWithAndWithoutMessage) {
    ErrorLogAppend(321, u"Insert key 0x1A2B");
    ErrorLogAppend(322, nullptr);
    ErrorLogAppend(323, u"");
    std::regex pattern(RecordPattern(321, ", ERRORINFO=Insert key 0x1A2B") + RecordPattern(322, "") +
                       RecordPattern(323, ", ERRORINFO="));
    std::string log = Log();
    EXPECT_TRUE(std::regex_match(log, pattern)) << log;
}

TEST_F(ErrorLog, MessageLimitIs450Units) {
    ErrorLogAppend(1, std::u16string(451, u'x').c_str());
    EXPECT_EQ(Log(), "");
    // 450 units fit the limit but not the 511-byte record: the message is cut
    // so that the record still ends "]\r\n".
    ErrorLogAppend(2, std::u16string(450, u'y').c_str());
    std::string log = Log();
    ASSERT_EQ(log.size(), 511u);
    std::regex pattern(RecordPattern(2, ", ERRORINFO=y+"));
    EXPECT_TRUE(std::regex_match(log, pattern)) << log;
}

TEST_F(ErrorLog, CutNeverSplitsACharacter) {
    for (uint32_t page : {65001u, 936u}) {
        SCOPED_TRACE(page);
        std::error_code ec;
        fs::remove(path_, ec);
        Sandbox::Get().WriteDeploySettings("[Deployment]\nAnsiCodePage=" + std::to_string(page) + "\n");
        // Odd ASCII prefix lengths move the cut to every byte position of a
        // multibyte character.
        for (int prefix = 0; prefix < 3; ++prefix) {
            std::u16string message(static_cast<size_t>(prefix), u'a');
            message += std::u16string(300, u'成');
            ErrorLogAppend(7, message.c_str());
        }
        std::string log = Log();
        std::u16string wide;
        size_t start = 0;
        int records = 0;
        for (size_t end; (end = log.find("]\r\n", start)) != std::string::npos; start = end + 3, ++records) {
            std::string record = log.substr(start, end + 3 - start);
            EXPECT_LE(record.size(), 511u);
            ASSERT_TRUE(platform::AnsiToUtf16(record.c_str(), wide)) << "split character in " << page;
            // A GBK lead byte left alone would swallow the ']' as its trail byte.
            EXPECT_EQ(wide.substr(wide.size() - 3), u"]\r\n");
        }
        EXPECT_EQ(records, 3);
        EXPECT_EQ(start, log.size());
    }
}

TEST_F(ErrorLog, UnconvertibleMessageCountsAsMissing) {
    Sandbox::Get().WriteDeploySettings("[Deployment]\nAnsiCodePage=936\n");
    ErrorLogAppend(5, u"\U0001F600");  // no GBK form
    std::string log = Log();
    EXPECT_TRUE(std::regex_match(log, std::regex(RecordPattern(5, "")))) << log;
}

TEST_F(ErrorLog, FailedOpenWritesNothingAndKeepsLastError) {
    ErrorLogAppend(1, u"first");  // the log path is known from here on
    std::error_code ec;
    fs::remove(path_, ec);
    platform::SetLastError(99);
    faults::Arm(faults::Point::FileOpen, 1, EACCES);
    ErrorLogAppend(2, u"second");
    EXPECT_TRUE(faults::Fired());
    faults::Disarm();
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(platform::LastError(), 99);
}

TEST_F(ErrorLog, EveryFaultEndsTheRecordSilently) {
    ErrorLogAppend(1, u"warm");  // the log location is fixed once per process
    auto run = [&] {
        std::error_code ec;
        fs::remove(path_, ec);
        platform::SetLastError(4321);
        ErrorLogAppend(55, u"faulty");
        EXPECT_EQ(platform::LastError(), 4321);
    };
    uint32_t faulted = SweepFaults(run, [&](uint32_t) {
        // Either no record, or a whole one (a failed clock read or close
        // does not stop it; a failed message conversion gives the short form).
        std::string log = Log();
        EXPECT_TRUE(log.empty() || std::regex_match(log, std::regex(RecordPattern("55", "(, ERRORINFO=faulty)?", true))))
            << log;
    });
    EXPECT_GT(faulted, 0u);
    EXPECT_TRUE(std::regex_match(Log(), std::regex(RecordPattern(55, ", ERRORINFO=faulty")))) << Log();
}

// ---- other executables ---------------------------------------------------

// Run by the tests below in a copy of this program under another name:
// ZAVIK_ERRLOG_CHILD=one writes one record, =threads has many threads write
// their first record at the same moment.
TEST(ErrorLogChild, Write) {
    const char* mode = std::getenv("ZAVIK_ERRLOG_CHILD");
    if (mode == nullptr) GTEST_SKIP() << "runs only as a child";
    if (std::string(mode) == "one") {
        ErrorLogAppend(11, u"from the child");
        return;
    }
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            ErrorLogAppend(static_cast<uint32_t>(100 + i), u"thread");
        });
    }
    for (auto& thread : threads) thread.join();
}

// Copies this program to `name` (a copy, not a link: /proc/self/exe would
// resolve a symbolic link) and runs the child test in it.
int RunChild(const std::string& name, const char* mode) {
    std::string dir = Sandbox::Get().TestDir();
    std::string exe = dir + "/" + name;
    fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
    fs::permissions(exe, fs::perms::owner_all);
    setenv("ZAVIK_ERRLOG_CHILD", mode, 1);
    std::string filter = "--gtest_filter=ErrorLogChild.Write";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ);
    unsetenv("ZAVIK_ERRLOG_CHILD");
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ErrorLog, EachExecutableHasItsOwnFolder) {
    ErrorLogAppend(10, u"from the parent");
    ASSERT_EQ(RunChild("zavik-other-program", "one"), 0);
    std::string childLog = Sandbox::Get().Path("var/lib/zavik/log/zavik-other-program/error.log");
    ASSERT_TRUE(FileExists(childLog));
    EXPECT_TRUE(std::regex_match(ReadFile(childLog), std::regex(RecordPattern(11, ", ERRORINFO=from the child"))));
    EXPECT_TRUE(std::regex_match(Log(), std::regex(RecordPattern(10, ", ERRORINFO=from the parent"))));

    // A name over 63 units is cut to its first 63.
    const std::string longName = "zavik-" + std::string(70, 'n');
    ASSERT_EQ(RunChild(longName, "one"), 0);
    EXPECT_TRUE(FileExists(Sandbox::Get().Path("var/lib/zavik/log/" + longName.substr(0, 63) + "/error.log")));
}

TEST_F(ErrorLog, ManyThreadsLoggingForTheFirstTime) {
    ASSERT_EQ(RunChild("zavik-threaded-program", "threads"), 0);
    std::string log = ReadFile(Sandbox::Get().Path("var/lib/zavik/log/zavik-threaded-program/error.log"));
    std::regex pattern(RecordPattern("(1[0-9][0-9])", ", ERRORINFO=thread"));
    std::vector<int> lines;
    size_t start = 0;
    for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string record = log.substr(start, end + 2 - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(record, m, pattern)) << record;
        lines.push_back(std::stoi(m[1]));
    }
    std::sort(lines.begin(), lines.end());
    std::vector<int> expected(16);
    for (int i = 0; i < 16; ++i) expected[static_cast<size_t>(i)] = 100 + i;
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(start, log.size());
}

}  // namespace
}  // namespace zavik::test
