/*
 * Checks where the known folders resolve to, given ZAVIK_ROOT, the XDG variables, TMPDIR and a
 * user-dirs.dirs file. The tests change the environment through ScopedEnv, look folders up with
 * Folder8 and compare the resulting paths. A change must show in the very next lookup, so these
 * results cannot be cached between calls. The last test covers the executable path and injected
 * failures, and needs /proc.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;

// Sets an environment variable for one scope (unset when value is null).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copies the old value before changing it, since getenv's pointer may not outlive the
        // change. A variable that was unset leaves old_ empty, which differs from one set to an
        // empty string.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Objects in one scope are destroyed in reverse order, so nested changes to the same variable
    // unwind correctly.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

// A failed lookup is recorded with the folder's number, but the test carries on with whatever the
// path holds.
std::string Folder8(Folder folder, bool create = false) {
    std::u16string path;
    EXPECT_TRUE(KnownFolder(folder, create, path)) << static_cast<int>(folder);
    return Utf8(path);
}

class Folders : public ::testing::Test {
protected:
    void SetUp() override { Sandbox::Get(); }
};

TEST_F(Folders, MachineWideFoldersLiveBelowTheRoot) {
    const std::string root = Sandbox::Get().root();
    struct Case {
        Folder folder;
        std::string path;
    } cases[] = {
        {Folder::System, root + "/etc/zavik"},
        {Folder::System32Bit, root + "/etc/zavik"},
        {Folder::CommonAppData, root + "/var/lib"},
        {Folder::Windows, root + "/usr"},
        {Folder::ProgramFiles, root + "/opt"},
        {Folder::PublicDesktop, root + "/srv/zavik/Public/Desktop"},
        {Folder::PublicDocuments, root + "/srv/zavik/Public/Documents"},
        {Folder::PublicTemplates, root + "/srv/zavik/Public/Templates"},
        {Folder::AppData, root + "/home/user/.local/share"},
        {Folder::Temp, root + "/tmp/"},  // with its trailing separator
    };
    for (const Case& c : cases) EXPECT_EQ(Folder8(c.folder), c.path) << static_cast<int>(c.folder);
    EXPECT_EQ(RootPath(), root);
    {
        // Trailing slashes are dropped from the root, so joined paths do not contain double ones.
        ScopedEnv slash("ZAVIK_ROOT", (root + "//").c_str());
        EXPECT_EQ(RootPath(), root);
    }
    {
        // With no root set the prefix is empty and paths start at the real "/".
        ScopedEnv none("ZAVIK_ROOT", nullptr);
        EXPECT_EQ(RootPath(), "");
        EXPECT_EQ(Folder8(Folder::System), "/etc/zavik");
    }
}

TEST_F(Folders, PerUserFolders) {
    const std::string root = Sandbox::Get().root();
    const std::string home = root + "/home/user";
    // This folder starts without a user-dirs.dirs, so the first lookups see the defaults and the
    // later ones see the file written below.
    const std::string config = Sandbox::Get().TestDir();
    ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
    // Without user-dirs.dirs: the usual names below HOME.
    EXPECT_EQ(Folder8(Folder::Desktop), home + "/Desktop");
    EXPECT_EQ(Folder8(Folder::Documents), home + "/Documents");
    EXPECT_EQ(Folder8(Folder::Templates), home + "/Templates");

    // Three kinds of value: one below $HOME, which is expanded; an absolute one, which loses its
    // trailing slash; and $HOMEX, which must not be taken for $HOME followed by "X", so the
    // default stays.
    WriteFile(config + "/user-dirs.dirs",
              "# written by xdg-user-dirs-update\n"
              "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
              "XDG_DOCUMENTS_DIR=\"/data/docs/\"\n"
              "XDG_TEMPLATES_DIR=\"$HOMEX/elsewhere\"\n");
    EXPECT_EQ(Folder8(Folder::Desktop), home + "/Schreibtisch");
    EXPECT_EQ(Folder8(Folder::Documents), "/data/docs");
    EXPECT_EQ(Folder8(Folder::Templates), home + "/Templates");  // not a $HOME value

    // A relative path is not accepted here, so the lookup falls back to the default below HOME.
    ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(Folder8(Folder::AppData), home + "/.local/share");
    // The fallback is the plain "/tmp/", without the sandbox root in front.
    ScopedEnv tmp("TMPDIR", nullptr);
    EXPECT_EQ(Folder8(Folder::Temp), "/tmp/");
}

TEST_F(Folders, CreateMakesTheWholePath) {
    const std::string base = Sandbox::Get().TestDir() + "/a/b";
    ScopedEnv data("XDG_DATA_HOME", (base + "/share").c_str());
    std::u16string path;
    // Without the create flag the path is worked out but nothing is made on disk, not even the
    // parents.
    ASSERT_TRUE(KnownFolder(Folder::AppData, false, path));
    EXPECT_FALSE(FileExists(base));
    ASSERT_TRUE(KnownFolder(Folder::AppData, true, path));
    EXPECT_TRUE(std::filesystem::is_directory(base + "/share"));
}

TEST_F(Folders, ExecutableAndSystem) {
    std::u16string exe;
    ASSERT_TRUE(ExecutablePath(exe));
    EXPECT_EQ(Utf8(exe), std::filesystem::read_symlink("/proc/self/exe").string());
    // Ties the test to the name of its binary: renaming the build target makes this fail.
    EXPECT_EQ(Utf8(exe).substr(Utf8(exe).rfind('/') + 1), "test_platform");
    EXPECT_EQ(NativeIs64Bit(), sizeof(void*) == 8);  // the test build is native
    EXPECT_FALSE(IsWow64Process());

    faults::Arm(faults::Point::ExePath, 1, EACCES);
    EXPECT_FALSE(ExecutablePath(exe));
    // Replaces the earlier fault, which has already fired on ExecutablePath.
    faults::Arm(faults::Point::KnownFolder, 1, EACCES);
    EXPECT_FALSE(KnownFolder(Folder::System, false, exe));
    EXPECT_EQ(LastError(), EACCES);
    faults::Disarm();
}

}  // namespace
}  // namespace zavik::test
