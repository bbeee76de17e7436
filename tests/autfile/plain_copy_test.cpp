// The plain copy that generation from an encrypted source makes: private
// from its first byte, wiped before its name goes, and a copy that a killed
// run left behind removed by the next run of the same user.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/filecrypt_fixture.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

class PlainCopyTest : public FileOpsTest {
protected:
    std::string ETemp() const { return sandbox_->Path("home/user/.local/share/etemp"); }
    void EncryptedDoc(const std::string& plain) {
        WriteFile(Path("doc"), plain);
        ASSERT_EQ(chmod(Path("doc").c_str(), 0644), 0);
        ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
    }
};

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
    const std::vector<unsigned>& modes() const { return modes_; }
    const std::vector<int>& held() const { return held_; }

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
                // The copy itself, not its temporary file or the lock file.
                if (name.rfind("tmp", 0) != 0 || name.find(".tmp") != name.size() - 4) continue;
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

TEST_F(PlainCopyTest, CopyIsPrivateFromTheStartAndWipedForThoseHoldingIt) {
    const std::string plain = PatternBytes(24 * 1024 * 1024, 31);
    EncryptedDoc(plain);
    fs::create_directories(ETemp());
    CopyWatcher watcher(ETemp());
    ASSERT_TRUE(watcher.watching());
    ASSERT_EQ(VeskGenAutFileW(WPath("doc").c_str(), WPath("aut").c_str()), VESK_OK);
    watcher.Stop();
    ASSERT_FALSE(watcher.held().empty()) << "the copy was never seen";
    for (unsigned mode : watcher.modes()) EXPECT_EQ(mode, 0600u);
    // What a reader that held the copy open sees once it is gone: zeros.
    for (int held : watcher.held()) {
        std::string seen;
        char chunk[65536];
        ssize_t n;
        lseek(held, 0, SEEK_SET);
        while ((n = read(held, chunk, sizeof chunk)) > 0) seen.append(chunk, static_cast<size_t>(n));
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
        int other = open((ETemp() + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(flock(other, LOCK_SH), 0);
        ASSERT_EQ(VeskGenAutFileW(WPath("doc").c_str(), WPath("aut").c_str()), VESK_OK);
        close(other);
    }
    for (const std::string& name : leftovers) EXPECT_TRUE(FileExists(ETemp() + "/" + name)) << name;
    fs::remove(Path("aut"));

    // No other run: they were left by a killed one.
    ASSERT_EQ(VeskGenAutFileW(WPath("doc").c_str(), WPath("aut").c_str()), VESK_OK);
    EXPECT_EQ(ListNames(ETemp()), (std::vector<std::string>{"lock", "notes.txt"}));
}

}  // namespace
}  // namespace zavik::test
