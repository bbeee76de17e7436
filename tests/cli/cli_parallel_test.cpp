// vesk working on several files at once (-j): what it prints, its summary
// and exit status, and Ctrl-C, are those of a run on one worker.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <set>

#include "cli_stack.h"

namespace zavik::test {
namespace {

void Put(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, bytes);
}

// Run times differ from run to run; everything else must not.
std::string WithoutTimes(std::string text) {
    text = std::regex_replace(text, std::regex(R"(in [0-9]+\.[0-9]+ s)"), "in T s");
    return std::regex_replace(text, std::regex(R"("seconds":[0-9.e+-]+)"), "\"seconds\":T");
}

constexpr size_t kSecretLevelOffset = 220;  // inside the header, under its CRC

bool LooksEncrypted(const std::string& path) {
    std::string bytes = ReadFile(path);
    static const std::string magic("\x88\x98\x61\xD3\xBD\x93\x48\xC2", 8);
    return bytes.size() >= 4096 && bytes.compare(64, magic.size(), magic) == 0;
}

// A tree whose first file takes many times longer than the rest, so that
// with several workers the later files finish first: the output must still
// follow the walk.
TEST_F(CliStack, OutputFollowsTheWalkWhateverOrderFilesFinishIn) {
    const std::string dir = Sandbox::Get().TestDir();
    Put(dir + "/a/00-slow.bin", PatternBytes((2 << 20) - 4096, 1));  // just under the size that runs alone
    for (int i = 0; i < 24; ++i) Put(dir + "/a/f" + std::to_string(100 + i) + ".txt", PatternBytes(300 + i, i));
    Put(dir + "/b/plain.txt", "plain");
    const std::string copy = Sandbox::Get().TestDir();
    std::filesystem::copy(dir, copy, std::filesystem::copy_options::recursive);

    VeskRun one = Vesk({"encrypt", "-j", "1", "-r", copy});
    VeskRun many = Vesk({"encrypt", "-j", "6", "-r", dir});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    ASSERT_EQ(many.exitCode, 0) << many.err;
    std::string expected = WithoutTimes(one.out);
    for (size_t at; (at = expected.find(copy)) != std::string::npos;) expected.replace(at, copy.size(), dir);
    EXPECT_EQ(WithoutTimes(many.out), expected);

    // The read-only commands: byte for byte the same, text and JSON.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info", "-r", dir},
                                                 {"--json", "info", "-r", dir},
                                                 {"-v", "verify", dir},
                                                 {"--json", "verify", dir},
                                                 {"inventory", dir},
                                                 {"status", "-r", dir},
                                                 {"--json", "status", "-r", dir}}) {
        // The folder comes last; the option goes before it.
        std::vector<std::string> a1 = args, a8 = args;
        a1.insert(a1.end() - 1, {"-j", "1"});
        a8.insert(a8.end() - 1, {"-j", "8"});
        VeskRun r1 = Vesk(a1), r8 = Vesk(a8);
        SCOPED_TRACE(args[0] + " " + args[1]);
        EXPECT_EQ(r8.exitCode, r1.exitCode);
        EXPECT_EQ(WithoutTimes(r8.out), WithoutTimes(r1.out));
        EXPECT_EQ(r8.err, r1.err);
    }
}

// Failures among many files: each is printed, in walk order, the summary
// counts them, and the exit status is their class, as with one worker.
TEST_F(CliStack, FailuresAmongManyFilesAreCountedAndClassed) {
    const std::string dir = Sandbox::Get().TestDir();
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
        names.push_back(dir + "/f" + std::to_string(10 + i) + ".txt");
        Put(names.back(), PatternBytes(1000 + 37 * i, i));
    }
    ASSERT_EQ(Vesk({"-q", "encrypt", "-r", dir}).exitCode, 0);
    const std::set<int> damaged = {4, 16, 17, 29};
    for (int i : damaged) {
        std::string bytes = ReadFile(names[i]);
        bytes[kSecretLevelOffset] ^= 0x5A;
        WriteFile(names[i], bytes);
    }
    const std::string copy = Sandbox::Get().TestDir();
    std::filesystem::copy(dir, copy, std::filesystem::copy_options::recursive);

    VeskRun one = Vesk({"decrypt", "-j", "1", "-r", copy});
    VeskRun many = Vesk({"decrypt", "-j", "8", "-r", dir});
    EXPECT_EQ(many.exitCode, 5) << many.err;  // every failure is a damaged header
    EXPECT_EQ(many.exitCode, one.exitCode);
    EXPECT_NE(many.out.find("decrypted 26 file(s)"), std::string::npos) << many.out;
    EXPECT_NE(many.out.find(", 4 failed"), std::string::npos) << many.out;
    std::string expectedErr = one.err;
    for (size_t at; (at = expectedErr.find(copy)) != std::string::npos;) expectedErr.replace(at, copy.size(), dir);
    EXPECT_EQ(many.err, expectedErr);
    size_t last = 0;
    for (int i : damaged) {
        size_t at = many.err.find("decrypt " + names[i] + ":");
        ASSERT_NE(at, std::string::npos) << many.err;
        EXPECT_GE(at, last) << "failures out of walk order";
        last = at;
    }
    for (int i = 0; i < 30; ++i) EXPECT_EQ(LooksEncrypted(names[i]), damaged.count(i) == 1) << names[i];

    auto lines = JsonLines(Vesk({"--json", "decrypt", "-j", "8", "-r", dir}).out);
    EXPECT_EQ(Summary(lines)["failed"], 4);
    EXPECT_EQ(Summary(lines)["skipped"], 26);
}

// Ctrl-C with several workers: the files in progress finish, no more start,
// and what is done is the start of the walk: whole files, nothing temporary.
TEST_F(CliStack, InterruptWithWorkersLeavesAPrefixDone) {
    const std::string dir = Sandbox::Get().TestDir();
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
        names.push_back(dir + "/f" + std::to_string(1000 + i) + ".txt");
        Put(names.back(), PatternBytes(20000, i));
    }
    VeskRun run = RunVeskSignalled(
        {"encrypt", "-j", "4", "-r", dir}, env_, [&] { return LooksEncrypted(names[2]); }, SIGINT);
    ASSERT_EQ(run.exitCode, 130) << run.out << run.err;
    size_t done = 0;
    while (done < names.size() && LooksEncrypted(names[done])) ++done;
    for (size_t i = done; i < names.size(); ++i)
        EXPECT_EQ(ReadFile(names[i]), PatternBytes(20000, int(i))) << names[i] << " touched after the stop";
    ASSERT_LT(done, names.size()) << "the run ended before the signal";
    EXPECT_NE(run.err.find("encrypt interrupted: " + std::to_string(done) + " of 400 file(s) done; " + names[done]),
              std::string::npos)
        << run.err;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    // Every file reported done decrypts to what it was.
    ASSERT_EQ(Vesk({"-q", "decrypt", "-r", dir}).exitCode, 0);
    for (size_t i = 0; i < done; ++i) EXPECT_EQ(ReadFile(names[i]), PatternBytes(20000, int(i))) << names[i];
}

// verify asks the driver about each check value once per run: files whose
// key is gone are each reported, those whose key is there pass, whatever
// order the workers meet them in.
TEST_F(CliStack, VerifyNamesEveryFileWhoseKeyIsGone) {
    const std::string dir = Sandbox::Get().TestDir();
    std::vector<std::string> aes, sm4, all;
    for (int i = 0; i < 24; ++i) {
        const std::string name = dir + "/f" + std::to_string(10 + i) + ".txt";
        Put(name, PatternBytes(500 + i, i));
        (i % 3 == 1 ? sm4 : aes).push_back(name);
        all.push_back(name);
    }
    auto encrypt = [&](const std::string& alg, const std::vector<std::string>& files) {
        std::vector<std::string> args = {"-q", "encrypt", "--alg", alg};
        args.insert(args.end(), files.begin(), files.end());
        return Vesk(args).exitCode;
    };
    ASSERT_EQ(encrypt("sm4", sm4), 0);
    ASSERT_EQ(encrypt("aes", aes), 0);
    // Only the AES key back in the driver: loading it again makes it current.
    ASSERT_EQ(Vesk({"-q", "driver", "key", "clear"}).exitCode, 0);
    Put(dir + "/other/x.txt", "x");
    ASSERT_EQ(Vesk({"-q", "encrypt", "--alg", "aes", dir + "/other/x.txt"}).exitCode, 0);

    VeskRun one = Vesk({"verify", "-j", "1", dir});
    VeskRun many = Vesk({"verify", "-j", "8", dir});
    EXPECT_EQ(many.exitCode, 1);
    EXPECT_EQ(many.out, one.out);
    for (const std::string& name : sm4)
        EXPECT_NE(many.out.find(name + ": the driver holds no key with check value"), std::string::npos) << name;
    for (const std::string& name : aes) EXPECT_EQ(many.out.find(name + ":"), std::string::npos) << many.out;
    EXPECT_NE(many.out.find("verified 25 file(s): 17 ok, 8 with problems"), std::string::npos) << many.out;
}

}  // namespace
}  // namespace zavik::test
