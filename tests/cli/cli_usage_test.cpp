// vesk without a development stack: argument handling, exit statuses, result
// texts, and a driver that is not there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cli_process.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

// Covers what vesk does when no stack serves it: argument errors, help, the texts for result
// codes, a driver that cannot be reached, and files that are plain or missing. Each test runs vesk
// with a chosen environment and compares exit status, stdout and stderr. Only the service test
// brings up a driver, inside its own temporary root, and its steps build on each other.
class CliUsage : public ::testing::Test {
protected:
    void SetUp() override { Sandbox::Get(); }
};

// Argument errors must exit with 2, which keeps them apart from failed work (1) and a missing
// driver (3). Help exits with 0 even where the command has required options, as for "driver key
// add --help".
TEST_F(CliUsage, ExitStatusOfArgumentErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    const Case cases[] = {
        {{}, 2},                                        // a command is required
        {{"no-such-command"}, 2},
        {{"info"}, 2},                                  // FILE missing
        {{"encrypt", "--no-such-flag", "x"}, 2},
        {{"errtext", "12x"}, 2},                        // not a number
        {{"errtext", "-5"}, 2},
        {{"encrypt", "-o", "dst", "a", "b"}, 2},        // -o takes one source
        {{"driver"}, 2},                                // driver needs a subcommand
        {{"driver", "key", "add", "--type", "1", "--alg", "aes"}, 2},  // no key source
        {{"--help"}, 0},
        {{"encrypt", "--help"}, 0},
        {{"driver", "key", "add", "--help"}, 0},
    };
    for (const auto& c : cases) {
        VeskRun run = RunVesk(c.args);
        // Builds the command line just for the failure message, since the loop would otherwise not
        // show which row failed.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(run.exitCode, c.exitCode) << "vesk " << joined << "\n" << run.out << run.err;
    }
}

TEST_F(CliUsage, HelpTextsCarryExitStatusSection) {
    for (const char* cmd : {"info", "verify", "encrypt", "decrypt", "authfile", "dev"}) {
        VeskRun run = RunVesk({cmd, "--help"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_NE(run.out.find("EXIT STATUS"), std::string::npos) << cmd;
        EXPECT_NE(run.out.find("DESCRIPTION"), std::string::npos) << cmd;
    }
}

// Known and unknown codes are mixed in one call: the unknown one still gets a full JSON line but
// turns the exit status to 1.
TEST_F(CliUsage, ErrtextGivesLibraryTextAndMeaning) {
    // An unlisted code gets the library's generic text, and exit status 1.
    VeskRun run = RunVesk({"--json", "errtext", "0", "1070", "1009", "0x424"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) {
        EXPECT_TRUE(line.contains("code") && line.contains("text") && line.contains("meaning")) << line;
    }
    EXPECT_EQ(lines[0]["text"], "成功");
    EXPECT_EQ(lines[1]["text"], "Wrong tray userinfo");
    EXPECT_EQ(lines[2]["text"], "未知错误");  // between listed codes
    EXPECT_EQ(lines[2]["known"], false);
    EXPECT_EQ(lines[3]["known"], true);
    // 0x424 is 4 * 256 + 2 * 16 + 4 = 1060, so the answer shows the decimal code whichever way it
    // was typed.
    EXPECT_EQ(lines[3]["code"], 1060);        // hex input
    EXPECT_EQ(lines[3]["text"], "打开文件失败");

    // Text output speaks the locale's language; JSON above keeps both.
    run = RunVesk({"errtext", "1048"}, {{"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "1048 you are not the author of this file\n");
    // LC_ALL and LC_MESSAGES are emptied because both take precedence over LANG; a value inherited
    // from the machine would otherwise decide the language.
    run = RunVesk({"errtext", "1048"}, {{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}});
    EXPECT_EQ(run.out, "1048 当前用户非该加密文件作者\n");
    // LANG says English here, but LC_MESSAGES outranks it and wins. Any zh locale selects the same
    // text, so zh_TW prints what zh_CN does.
    run = RunVesk({"errtext", "1048"}, {{"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}, {"LC_MESSAGES", "zh_TW.UTF-8"}});
    EXPECT_EQ(run.out, "1048 当前用户非该加密文件作者\n");
    run = RunVesk({"errtext", "4242"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("4242: not a known result code"), std::string::npos) << run.err;
}

// With an empty folder as root, no driver can be listening on POSIX systems. Reading, changing and
// user commands must then all end with status 3 and the same 1010 message.
TEST_F(CliUsage, MissingDriverIsAFailureWithCodeAndText) {
    std::string empty = Sandbox::Get().TestDir();
    std::map<std::string, std::string> env{{"ZAVIK_ROOT", empty}};
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"driver", "status"}, {"driver", "mode"}, {"driver", "key", "clear"}, {"driver", "user", "get"}}) {
        VeskRun run = RunVesk(args, env);
        SKIP_IF_LACKS_EXPORT(run);
        // Which socket was tried, under which root, and how to start a stack.
        EXPECT_EQ(run.exitCode, 3) << args[1];
        EXPECT_NE(run.err.find("1010 cannot connect to the driver port"), std::string::npos) << run.err;
#ifdef _WIN32
        // The pipe is machine-wide there; the root plays no part.
        EXPECT_NE(run.err.find("the driver pipe \\\\.\\pipe\\ZvekPort"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("start the development stack with: vesk dev up"), std::string::npos) << run.err;
#else
        EXPECT_NE(run.err.find(empty + "/run/zavik/ZvekPort (ZAVIK_ROOT=" + empty + ")"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("eval \"$(vesk dev up)\""), std::string::npos) << run.err;
#endif
    }
    VeskRun run = RunVesk({"--json", "driver", "value"}, env);
    EXPECT_EQ(run.exitCode, 3);
    auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["result"], 1010);
    // The code appears twice, as the plain result and inside the error object, and both have to
    // agree.
    EXPECT_EQ(lines[0]["error"]["code"], 1010);
}

// Walks the service through its life in one root, from install to a second uninstall that has
// nothing left to remove.
TEST_F(CliUsage, DriverServiceInstallStartUninstall) {
    // The service image is the reference driver, linked beside vesk by its build.
    if (access((std::string(ZAVIK_BINARY_DIR) + "/tools/vesk/Zavik64.sys").c_str(), X_OK) != 0)
        GTEST_SKIP() << "no service image beside vesk";
    std::string root = Sandbox::Get().TestDir();
    // The sandbox root starts without these folders, so they are made before the first command
    // that may need them.
    std::filesystem::create_directories(root + "/etc/zavik");
    std::filesystem::create_directories(root + "/run/zavik");
    std::map<std::string, std::string> env{{"ZAVIK_ROOT", root}};
    struct Step {
        std::vector<std::string> args;
        int exitCode;
        const char* output;  // expected in stdout + stderr
    };
    // Each row relies on the state left by the one before. Status answers after start, then gives
    // 1010 after uninstall, which shows that uninstall also ends the running driver; the repeated
    // uninstall then fails with 1003.
    const Step steps[] = {
        {{"driver", "install"}, 0, "install: ok"},
        {{"driver", "install"}, 0, "install: ok"},  // installed already: still success
        {{"driver", "start"}, 0, "start: ok"},
        {{"driver", "status"}, 0, "status: "},
        {{"driver", "uninstall"}, 0, "uninstall: ok"},
        {{"driver", "status"}, 3, "1010"},
        {{"driver", "uninstall"}, 1, "1003 failed to open the service"},
    };
    for (const auto& step : steps) {
        VeskRun run = RunVesk(step.args, env);
        SKIP_IF_LACKS_EXPORT(run);
        EXPECT_EQ(run.exitCode, step.exitCode) << step.args[1] << "\n" << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(step.output), std::string::npos) << run.out << run.err;
        // The started driver needs a moment before it answers on its port.
        if (step.args[1] == "start") {
            // Polls with a harmless read, 100 times 20 ms at most plus the run time of vesk. If
            // the driver never answers, the loop simply ends and the status row that follows
            // fails.
            for (int i = 0; i < 100 && RunVesk({"driver", "value"}, env).exitCode != 0; ++i) usleep(20000);
        }
    }
}

// A missing file among the arguments turns the exit status to 1 but must not suppress the answer
// for the other file. Neither file is changed by being looked at.
TEST_F(CliUsage, InfoOnPlainAndMissingFiles) {
    std::string dir = Sandbox::Get().TestDir();
    WriteFile(dir + "/plain.txt", "hello");
    VeskRun run = RunVesk({"--json", "info", dir + "/plain.txt", dir + "/missing.txt"});
    SKIP_IF_LACKS_EXPORT(run);
    EXPECT_EQ(run.exitCode, 1);
    auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["encrypted"], false);
    EXPECT_EQ(lines[0]["fileType"], 0);
    EXPECT_FALSE(lines[0].contains("header"));
    EXPECT_EQ(lines[1]["status"], "failed");
    EXPECT_EQ(lines[1]["error"]["reason"], "no such file or folder");
    EXPECT_EQ(ReadFile(dir + "/plain.txt"), "hello");
}

}  // namespace
}  // namespace zavik::test
