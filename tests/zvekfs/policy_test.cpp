// What the port's commands make of the file system's policy: which new files
// are encrypted, which key a header finds, and the trust table.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/port.h"
#include "policy.h"

namespace zavik::test {
namespace {

using zvekfs::Policy;

void Put(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutText(std::vector<uint8_t>& out, const std::string& text) {
    for (char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
}

std::vector<uint8_t> PathCommand(uint32_t command, const std::string& path) {
    std::vector<uint8_t> m;
    Put(m, command);
    Put(m, static_cast<uint32_t>(path.size() * 2));
    PutText(m, path);
    return m;
}

std::vector<uint8_t> NotEncCommand(uint32_t type, const std::string& extension, const std::string& path) {
    std::vector<uint8_t> m;
    Put(m, kCmdInsertNotEncPath);
    Put(m, type);
    Put(m, static_cast<uint32_t>(extension.size() * 2));
    PutText(m, extension);
    m.resize(4 + 28, 0);
    Put(m, static_cast<uint32_t>(path.size() * 2));
    PutText(m, path);
    return m;
}

std::vector<uint8_t> Word(uint32_t command, uint32_t value) {
    std::vector<uint8_t> m;
    Put(m, command);
    Put(m, value);
    return m;
}

TEST(ZvekfsPolicy, PathListsDecideWhichNewFilesAreEncrypted) {
    Policy policy;
    policy.OnCommand(PathCommand(kCmdInsertRdPath, "/data/docs/"));
    policy.OnCommand(PathCommand(kCmdInsertNotRdPath, "/data/docs/public"));
    policy.OnCommand(NotEncCommand(0, "", "/data/docs/scratch"));
    policy.OnCommand(NotEncCommand(2, "tmp", "/data/docs/build"));
    policy.OnCommand(NotEncCommand(1, ".LOG", ""));
    struct Case {
        const char* path;
        bool encrypted;
    } cases[] = {
        {"/data/docs/a.doc", true},
        {"/data/docs/sub/b.xls", true},
        {"/data/docsx/a.doc", false},           // whole components only
        {"/data/other/a.doc", false},           // not redirected
        {"/data/docs/public/a.doc", false},     // not-redirected folder
        {"/data/docs/scratch/a.doc", false},    // not-encrypted folder (type 0)
        {"/data/docs/build/x.tmp", false},      // folder and extension (type 2)
        {"/data/docs/build/x.doc", true},
        {"/data/docs/x.tmp", true},             // type 2 is bound to its folder
        {"/data/docs/trace.log", false},        // extension anywhere, without case
        {"/data/docs/log", true},
    };
    // Off until a mode is set.
    EXPECT_FALSE(policy.EncryptNew("/data/docs/a.doc"));
    policy.OnCommand(Word(kCmdSetEnMode, 1));
    for (const Case& c : cases) EXPECT_EQ(policy.EncryptNew(c.path), c.encrypted) << c.path;
    policy.OnCommand(Word(kCmdSuspend, 0));
    EXPECT_FALSE(policy.ViewsOn());
    EXPECT_FALSE(policy.EncryptNew("/data/docs/a.doc"));
    policy.OnCommand(Word(kCmdResume, 0));
    EXPECT_TRUE(policy.EncryptNew("/data/docs/a.doc"));
    policy.OnCommand(Word(kCmdClearRdPath, 0));
    EXPECT_FALSE(policy.EncryptNew("/data/docs/a.doc"));
}

TEST(ZvekfsPolicy, HeaderFindsTheKeyByCheckValueAlgorithmAndLength) {
    Policy policy;
    const std::string bytes = "aes-128 key 16 b";
    std::vector<uint8_t> m;
    Put(m, kCmdInsertKey);
    Put(m, 3);  // AES
    Put(m, 1);  // encryption key
    Put(m, static_cast<uint32_t>(bytes.size()));
    m.insert(m.end(), bytes.begin(), bytes.end());
    policy.OnCommand(m);
    const uint32_t check = KeyCheckValue(reinterpret_cast<const uint8_t*>(bytes.data()), 16);
    EXPECT_NE(policy.KeyFor(check, 3, 16), nullptr);
    EXPECT_EQ(policy.KeyFor(check, 4, 16), nullptr);               // another algorithm
    EXPECT_EQ(policy.KeyFor(check, 3, 32), nullptr);               // another length
    EXPECT_EQ(policy.KeyFor(check ^ 1, 3, 16), nullptr);           // another key
    EXPECT_EQ(policy.KeyFor(check | 0x10000, 3, 16), nullptr);     // high half must be zero
    auto held = policy.KeyFor(check, 3, 16);
    policy.OnCommand(Word(kCmdDelAllKey, 0));
    EXPECT_EQ(policy.KeyFor(check, 3, 16), nullptr);
    // An open handle keeps its copy.
    EXPECT_EQ(std::string(held->bytes.begin(), held->bytes.end()), bytes);
}

TEST(ZvekfsPolicy, TrustFollowsTheProcessNotItsPid) {
    Policy policy;
    EXPECT_FALSE(policy.IsTrusted(getpid()));
    std::vector<uint8_t> m;
    Put(m, kCmdInsertProc);
    Put(m, static_cast<uint32_t>(getpid()));
    Put(m, 1);
    policy.OnCommand(m);
    EXPECT_TRUE(policy.IsTrusted(getpid()));
    // A thread id maps to its process.
    EXPECT_EQ(zvekfs::ThreadGroupOf(gettid()), getpid());
    // A process that is gone is not trusted, and neither is an unknown one.
    pid_t child = fork();
    if (child == 0) _exit(0);
    std::vector<uint8_t> c;
    Put(c, kCmdInsertProc);
    Put(c, static_cast<uint32_t>(child));
    Put(c, 1);
    policy.OnCommand(c);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(policy.IsTrusted(child));
}

}  // namespace
}  // namespace zavik::test
