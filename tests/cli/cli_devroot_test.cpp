// `vesk dev up` adopts only a root that no other user owns or can write:
// whoever controls it would choose the stack's settings and keys.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cli_process.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

// Cases that need another user's files need root (a run as root checks
// that no test skipped for want of it).
#define REQUIRE_ROOT() \
    do { \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder"; \
    } while (0)

uid_t Nobody() {
    const passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

class DevRoot : public ::testing::Test {
protected:
    void SetUp() override { dir_ = Sandbox::Get().TestDir(); }

    // Runs `dev up` on `root` and expects a refusal naming `culprit`, with
    // nothing written into the root.
    void ExpectRefused(const std::string& root, const std::string& culprit, const std::string& why) {
        const auto before = ListNames(root);
        VeskRun up = RunVesk({"dev", "up", "--root", root});
        EXPECT_EQ(up.exitCode, 1) << up.out << up.err;
        EXPECT_NE(up.err.find(culprit + " " + why), std::string::npos) << up.err;
        EXPECT_EQ(up.out.find("export ZAVIK_ROOT"), std::string::npos) << up.out;
        EXPECT_EQ(ListNames(root), before) << "nothing may be written into a refused root";
    }

    std::string dir_;
};

TEST_F(DevRoot, RootWritableByOthersIsRefused) {
    const std::string root = dir_ + "/open";
    fs::create_directory(root);
    ::chmod(root.c_str(), 0777);
    ExpectRefused(root, root, "is writable by group or others");
}

TEST_F(DevRoot, RootOfAnotherUserIsRefused) {
    REQUIRE_ROOT();
    const std::string root = dir_ + "/theirs";
    fs::create_directory(root);
    ::chmod(root.c_str(), 0755);
    ASSERT_EQ(::chown(root.c_str(), Nobody(), static_cast<gid_t>(-1)), 0);
    ExpectRefused(root, root, "belongs to uid " + std::to_string(Nobody()));
}

// The root is ours, but the folder above it is not: its owner could swap it.
TEST_F(DevRoot, RootBelowAnotherUsersFolderIsRefused) {
    REQUIRE_ROOT();
    const std::string parent = dir_ + "/theirs";
    const std::string root = parent + "/mine";
    fs::create_directories(root);
    ::chmod(parent.c_str(), 0755);
    ::chmod(root.c_str(), 0700);
    ASSERT_EQ(::chown(parent.c_str(), Nobody(), static_cast<gid_t>(-1)), 0);
    ExpectRefused(root, parent, "belongs to uid " + std::to_string(Nobody()));
}

// Settings planted by someone else while the root was open are not used.
TEST_F(DevRoot, PlantedSettingsAreRefused) {
    REQUIRE_ROOT();
    const std::string root = dir_ + "/planted";
    fs::create_directories(root + "/etc/zavik");
    ::chmod(root.c_str(), 0700);
    const std::string deploy = root + "/etc/zavik/ZavikDeploy.ini";
    WriteFile(deploy, "[Deployment]\nAesIv=00000000000000000000000000000000\n");
    ASSERT_EQ(::chown(deploy.c_str(), Nobody(), static_cast<gid_t>(-1)), 0);
    ExpectRefused(root, deploy, "is not ours alone");
}

// Without HOME the default root is the account's own home, never a folder
// that every user shares.
TEST_F(DevRoot, DefaultRootWithoutHomeIsNotShared) {
    // ZAVIK_ROOT unset too: 'dev status' would act on the stack it names.
    VeskRun status = RunVesk({"--json", "dev", "status"}, {{"HOME", ""}, {"XDG_STATE_HOME", ""}, {"ZAVIK_ROOT", ""}});
    auto lines = JsonLines(status.out);
    ASSERT_EQ(lines.size(), 1u) << status.out << status.err;
    const std::string root = lines[0]["root"];
    EXPECT_NE(root.rfind("/tmp", 0), 0u) << root;
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(root.rfind(std::string(pw->pw_dir) + "/.local/state/zavik/dev", 0), 0u) << root;
}

}  // namespace
}  // namespace zavik::test
