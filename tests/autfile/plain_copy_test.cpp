// The plain copy that generation from an encrypted source makes: private
// from its first byte, wiped before its name goes, and a copy that a killed
// run left behind removed by the next run of the same user.
#if defined(_WIN32)
#include "support/win32/shell_folder.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <set>
#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "support/file_access.h"
#include "support/filecrypt_fixture.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

class PlainCopyTest : public FileOpsTest {
protected:
    // The copy folder starts empty: on Windows it is the machine's own.
    void SetUp() override {
        FileOpsTest::SetUp();
        std::error_code ec;
        fs::remove_all(FsPath(ETemp()), ec);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(FsPath(ETemp()), ec);
        FileOpsTest::TearDown();
    }
    std::string ETemp() const {
#if defined(_WIN32)
        return Utf8(ShellFolder(CSIDL_APPDATA)) + "/etemp";
#else
        return sandbox_->Path("home/user/.local/share/etemp");
#endif
    }
    void EncryptedDoc(const std::string& plain) {
        WriteFile(Path("doc"), plain);
        fs::permissions(FsPath(Path("doc")), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
        ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
    }
};

// The lock file held by another run of the same user: its own handle with
// a shared lock.
class OtherRun {
public:
    explicit OtherRun(const std::string& lock) {
#if defined(_WIN32)
        held_ = platform::FileOpen(U16(lock).c_str(), platform::kAccessRead, platform::kShareAll,
                                   platform::Disposition::OpenExisting, file_) &&
                platform::FileLock(file_, false, 0);
#else
        fd_ = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        held_ = fd_ >= 0 && flock(fd_, LOCK_SH) == 0;
#endif
    }
    ~OtherRun() {
#if defined(_WIN32)
        if (file_.IsOpen()) platform::FileClose(file_);
#else
        if (fd_ >= 0) close(fd_);
#endif
    }
    bool held() const { return held_; }

private:
    bool held_ = false;
#if defined(_WIN32)
    platform::File file_;
#else
    int fd_ = -1;
#endif
};

// The copy itself, not its temporary file or the lock file.
bool IsFinalCopyName(const std::string& name) {
    return name.rfind("tmp", 0) == 0 && name.find(".tmp") == name.size() - 4;
}

#if defined(_WIN32)
// Looks into the folder over and over and, for every plain copy that
// appears under its final name, notes whether only its owner may open it and
// keeps it open, sharing everything as another local program could.
class CopyWatcher {
public:
    explicit CopyWatcher(const std::string& folder) : folder_(folder) {
        thread_ = std::thread([this] { Run(); });
    }
    ~CopyWatcher() {
        Stop();
        for (HANDLE held : held_) CloseHandle(held);
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool watching() const { return true; }
    const std::vector<bool>& ownerOnly() const { return ownerOnly_; }
    const std::vector<HANDLE>& held() const { return held_; }

    // Everything a held copy holds now, read from its start.
    static std::string ReadAll(HANDLE held) {
        std::string seen;
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(held, start, nullptr, FILE_BEGIN)) return seen;
        char chunk[65536];
        DWORD n = 0;
        while (::ReadFile(held, chunk, sizeof chunk, &n, nullptr) && n > 0) seen.append(chunk, n);
        return seen;
    }

private:
    void Run() {
        const std::u16string pattern = U16(folder_ + "/tmp*");
        while (!stop_) {
            WIN32_FIND_DATAW found;
            HANDLE find = FindFirstFileW(reinterpret_cast<const wchar_t*>(pattern.c_str()), &found);
            if (find == INVALID_HANDLE_VALUE) continue;
            do {
                const std::string name = Utf8(reinterpret_cast<const char16_t*>(found.cFileName));
                if (!IsFinalCopyName(name) || seen_.count(name) != 0) continue;
                const std::string path = folder_ + "/" + name;
                HANDLE held = CreateFileW(reinterpret_cast<const wchar_t*>(U16(path).c_str()), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
                if (held == INVALID_HANDLE_VALUE) continue;  // again on the next look
                seen_.insert(name);
                ownerOnly_.push_back(IsOwnerOnly(path));
                held_.push_back(held);
            } while (FindNextFileW(find, &found));
            FindClose(find);
        }
    }

    std::string folder_;
    std::atomic<bool> stop_{false};
    std::set<std::string> seen_;
    std::vector<bool> ownerOnly_;
    std::vector<HANDLE> held_;
    std::thread thread_;
};
#else
// Watches the folder and, for every plain copy that appears under its final
// name, notes its permission bits and keeps it open, as another local
// program could.
class CopyWatcher {
public:
    explicit CopyWatcher(const std::string& folder) : folder_(folder) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        watching_ = fd_ >= 0 && inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
        thread_ = std::thread([this] { Run(); });
    }
    ~CopyWatcher() {
        Stop();
        for (int held : held_) close(held);
        if (fd_ >= 0) close(fd_);
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool watching() const { return watching_; }
    // Owner-only is mode 0600.
    std::vector<bool> ownerOnly() const {
        std::vector<bool> out;
        for (unsigned mode : modes_) out.push_back(mode == 0600u);
        return out;
    }
    const std::vector<int>& held() const { return held_; }

    // Everything a held copy holds now, read from its start.
    static std::string ReadAll(int held) {
        std::string seen;
        char chunk[65536];
        ssize_t n;
        lseek(held, 0, SEEK_SET);
        while ((n = read(held, chunk, sizeof chunk)) > 0) seen.append(chunk, static_cast<size_t>(n));
        return seen;
    }

private:
    void Run() {
        alignas(struct inotify_event) char buffer[4096];
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            ssize_t n = read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                auto* event = reinterpret_cast<struct inotify_event*>(buffer + at);
                std::string name = event->len ? event->name : "";
                at += sizeof(struct inotify_event) + event->len;
                if (!IsFinalCopyName(name)) continue;
                int held = open((folder_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
                if (held < 0) continue;
                struct stat st;
                if (fstat(held, &st) == 0) modes_.push_back(st.st_mode & 07777);
                held_.push_back(held);
            }
        }
    }

    std::string folder_;
    int fd_ = -1;
    bool watching_ = false;
    std::atomic<bool> stop_{false};
    std::vector<unsigned> modes_;
    std::vector<int> held_;
    std::thread thread_;
};

#endif

TEST_F(PlainCopyTest, CopyIsPrivateFromTheStartAndWipedForThoseHoldingIt) {
    const std::string plain = PatternBytes(24 * 1024 * 1024, 31);
    EncryptedDoc(plain);
    fs::create_directories(FsPath(ETemp()));
    CopyWatcher watcher(ETemp());
    ASSERT_TRUE(watcher.watching());
    ASSERT_EQ(VeskGenAutFileW(WPath("doc").c_str(), WPath("aut").c_str()), VESK_OK);
    watcher.Stop();
    ASSERT_FALSE(watcher.held().empty()) << "the copy was never seen";
    for (bool ownerOnly : watcher.ownerOnly()) EXPECT_TRUE(ownerOnly);
    // What a reader that held the copy open sees once it is gone: zeros.
    for (auto held : watcher.held()) {
        const std::string seen = CopyWatcher::ReadAll(held);
        EXPECT_EQ(seen.size(), plain.size());
        EXPECT_EQ(seen.find_first_not_of('\0'), std::string::npos) << "the plain content outlived the copy";
    }
}

TEST_F(PlainCopyTest, CopiesOfAKilledRunAreRemovedByTheNextRun) {
    EncryptedDoc(PatternBytes(5000, 33));
    fs::create_directories(ETemp());
    const std::vector<std::string> leftovers = {"tmp2026122317312345.tmp", "tmp20261223173123.tmp.tmp",
                                                "tmp2026122317311.tmp.1.tmp"};
    auto plantLeftovers = [&] {
        for (const std::string& name : leftovers) WriteFile(ETemp() + "/" + name, std::string("plain text"));
        WriteFile(ETemp() + "/notes.txt", std::string("not a copy"));
    };

    // While another run holds the folder, its copy may be one of these.
    plantLeftovers();
    {
        WriteFile(ETemp() + "/lock", std::string());
        OtherRun other(ETemp() + "/lock");
        ASSERT_TRUE(other.held());
        ASSERT_EQ(VeskGenAutFileW(WPath("doc").c_str(), WPath("aut").c_str()), VESK_OK);
    }
    for (const std::string& name : leftovers) EXPECT_TRUE(FileExists(ETemp() + "/" + name)) << name;
    fs::remove(Path("aut"));

    // No other run: they were left by a killed one.
    ASSERT_EQ(VeskGenAutFileW(WPath("doc").c_str(), WPath("aut").c_str()), VESK_OK);
    EXPECT_EQ(ListNames(ETemp()), (std::vector<std::string>{"lock", "notes.txt"}));
}

}  // namespace
}  // namespace zavik::test
