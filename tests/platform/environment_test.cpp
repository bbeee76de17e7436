// Which environment the library believes: none of it in a process whose real
// and effective ids differ, and as root only a relocation root that root
// alone controls.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "support/sandbox.h"
#include "vesk.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;
using namespace zavik::platform;

#define REQUIRE_ROOT() \
    do { \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root"; \
    } while (0)

uid_t Nobody() {
    const passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

std::string FolderPath(platform::Folder which) {
    std::u16string path;
    if (!KnownFolder(which, false, path)) return "<none>";
    return Utf8(path);
}

class ScopedRoot {
public:
    explicit ScopedRoot(const std::string& value) : old_(std::getenv("ZAVIK_ROOT")) {
        setenv("ZAVIK_ROOT", value.c_str(), 1);
    }
    ~ScopedRoot() { setenv("ZAVIK_ROOT", old_.c_str(), 1); }

private:
    std::string old_;
};

// Runs `check` in a forked child after `become`; the child's exit status
// says which check failed (0: all held).
int InChild(const std::function<bool()>& become, const std::function<int()>& check) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!become()) ::_exit(100);
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// A set-user-ID or set-group-ID program, or one that changed only its
// effective ids, uses the machine's real locations and the account's own
// folders, and sends no debug output wherever the environment says.
TEST(Environment, ProcessWhoseIdsDifferBelievesNoneOfIt) {
    REQUIRE_ROOT();
    Sandbox& box = Sandbox::Get();
    const std::string home = ::getpwuid(0)->pw_dir;
    struct Case {
        const char* name;
        std::function<bool()> become;
    } cases[] = {
        {"real uid nobody, effective root", [] { return ::setresuid(Nobody(), 0, 0) == 0; }},
        {"real gid nogroup, effective root", [] { return ::setresgid(Nobody(), 0, 0) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        box.ClearDebugOutput();
        int failed = InChild(c.become, [&] {
            if (FolderPath(platform::Folder::System) != "/etc/zavik") return 1;
            if (RootPath() != "") return 2;
            if (FolderPath(platform::Folder::Temp) != "/tmp/") return 3;
            if (FolderPath(platform::Folder::AppData) != home + "/.local/share") return 4;
            if (FolderPath(platform::Folder::Documents).rfind(box.root(), 0) == 0) return 5;
            DebugOutputA("must go nowhere\n");
            return 0;
        });
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(box.ReadDebugOutput(), "");
    }
    // The same process with equal ids believes its sandbox.
    EXPECT_EQ(FolderPath(platform::Folder::System), box.root() + "/etc/zavik");
}

// As root, a relocation root that someone else controls is refused with one
// trace line, and the real locations are used; one that root alone
// controls is used by its resolved name.
TEST(Environment, RootUsesOnlyARootThatRootAloneControls) {
    REQUIRE_ROOT();
    Sandbox& box = Sandbox::Get();
    const std::string base = box.TestDir();
    auto folder = [&](const std::string& rel, mode_t mode, uid_t owner) {
        const std::string path = base + "/" + rel;
        fs::create_directories(path);
        ::chmod(path.c_str(), mode);
        EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
        return path;
    };
    const std::string good = folder("good", 0755, 0);
    const std::string theirs = folder("theirs", 0755, Nobody());
    const std::string open = folder("open", 0777, 0);
    const std::string sticky = folder("sticky", 01777, 0);
    const std::string above = folder("above", 0755, Nobody());
    const std::string below = folder("above/mine", 0755, 0);
    const std::string inSticky = folder("sticky/mine", 0755, 0);
    fs::create_directory_symlink(good, base + "/link");

    struct Case {
        std::string root;
        std::optional<std::string> used;  // none: refused
        std::string why;
    } cases[] = {
        {good, good, ""},
        {good + "/", good, ""},
        {base + "/link", good, ""},
        {inSticky, inSticky, ""},
        {theirs, std::nullopt, theirs + " is not owned by root"},
        {open, std::nullopt, open + " is writable by group or others"},
        {sticky, std::nullopt, sticky + " is writable by group or others"},
        {below, std::nullopt, above + " is not owned by root"},
        {base + "/missing", std::nullopt, "cannot be resolved"},
        {"relative/root", std::nullopt, "cannot be resolved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        box.ClearDebugOutput();
        ScopedRoot scoped(c.root);
        const std::string system = FolderPath(platform::Folder::System);
        FolderPath(platform::Folder::CommonAppData);
        const std::string trace = box.ReadDebugOutput();
        if (c.used) {
            EXPECT_EQ(system, *c.used + "/etc/zavik");
            EXPECT_EQ(trace, "");
        } else {
            EXPECT_EQ(system, "/etc/zavik");
            EXPECT_EQ(RootPath(), "");
            EXPECT_NE(trace.find("ZavikCore--> ZAVIK_ROOT ignored: "), std::string::npos) << trace;
            EXPECT_NE(trace.find(c.why), std::string::npos) << trace;
            size_t records = 0;
            for (size_t at = trace.find("ZAVIK_ROOT ignored"); at != std::string::npos;
                 at = trace.find("ZAVIK_ROOT ignored", at + 1)) {
                ++records;
            }
            EXPECT_EQ(records, 1u) << "one line, however often the root is asked for";
        }
    }
}

// The attack itself: a service record under a root someone else owns names
// his program. Root starting the driver must not run it.
TEST(Environment, RootDoesNotStartAServiceFromAnotherUsersRoot) {
    REQUIRE_ROOT();
    Sandbox& box = Sandbox::Get();
    const std::string root = box.TestDir() + "/theirs";
    const std::string marker = root + "/ran";
    const std::string program = root + "/evil.sh";
    const std::string service = NativeIs64Bit() ? "Zavik64" : "Zavik";
    fs::create_directories(root + "/etc/zavik/services/" + service);
    fs::create_directories(root + "/run/zavik");
    WriteFile(program, "#!/bin/sh\ntouch " + marker + "\n");
    ::chmod(program.c_str(), 0755);
    WriteFile(root + "/etc/zavik/services/" + service + "/values",
              "Type=REG_DWORD:2\nStart=REG_DWORD:0\nErrorControl=REG_DWORD:0\nImagePath=REG_EXPAND_SZ:" + program +
                  "\n");
    for (const std::string& path : {root, root + "/etc", root + "/etc/zavik", root + "/etc/zavik/services"}) {
        ASSERT_EQ(::chown(path.c_str(), Nobody(), static_cast<gid_t>(-1)), 0);
    }
    if (fs::exists("/etc/zavik/services/" + service)) GTEST_SKIP() << "this machine has the service installed";
    ScopedRoot scoped(root);
    EXPECT_EQ(VeskStart(), static_cast<ResultCode>(VESK_E_OPEN_SERVICE));
    ::usleep(200 * 1000);
    EXPECT_FALSE(FileExists(marker));
}

// As root the debug-output file is appended to only when it is root's own
// regular file with no other name, and never through a link.
TEST(Environment, RootWritesDebugOutputOnlyToItsOwnFile) {
    REQUIRE_ROOT();
    const std::string dir = Sandbox::Get().TestDir();
    const std::string victim = dir + "/victim";
    WriteFile(victim, "precious\n");
    const std::string link = dir + "/link";
    fs::create_symlink(victim, link);
    const std::string hard = dir + "/hard";
    fs::create_hard_link(victim, hard);
    const std::string theirs = dir + "/theirs";
    WriteFile(theirs, "");
    ASSERT_EQ(::chown(theirs.c_str(), Nobody(), static_cast<gid_t>(-1)), 0);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string fresh = dir + "/fresh";

    const char* old = std::getenv("ZAVIK_DEBUG_OUTPUT");
    const std::string saved = old != nullptr ? old : "";
    for (const std::string& sink : {link, hard, theirs, fifo}) {
        SCOPED_TRACE(sink);
        // In a child with an alarm: a sink that blocks fails instead of hanging.
        int failed = InChild([] { return true; }, [&] {
            ::alarm(5);
            setenv("ZAVIK_DEBUG_OUTPUT", sink.c_str(), 1);
            DebugOutputA("planted record\n");
            return 0;
        });
        EXPECT_EQ(failed, 0);
    }
    EXPECT_EQ(ReadFile(victim), "precious\n");
    EXPECT_EQ(ReadFile(theirs), "");
    setenv("ZAVIK_DEBUG_OUTPUT", fresh.c_str(), 1);
    DebugOutputA("own record\n");
    setenv("ZAVIK_DEBUG_OUTPUT", saved.c_str(), 1);
    EXPECT_EQ(ReadFile(fresh), "own record\n");
}

}  // namespace
}  // namespace zavik::test
