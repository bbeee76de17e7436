// How often an export reads ZavikDeploy.ini: at most once per call, however
// many texts it converts or ciphers it sets up, and not at all while the
// file is unchanged since an earlier read; a changed file is read at the
// next call. The opens are counted by the kernel (inotify), so the count
// does not depend on how the reader is built.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/filecrypt_fixture.h"

namespace zavik::test {
namespace {

class OpenCounter {
public:
    explicit OpenCounter(const std::string& path) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) watch_ = inotify_add_watch(fd_, path.c_str(), IN_OPEN);
    }
    ~OpenCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0 && watch_ >= 0; }
    // Opens since the last call.
    unsigned Take() {
        unsigned opens = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN) ++opens;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

private:
    int fd_ = -1;
    int watch_ = -1;
};

class SettingsReads : public FileOpsTest {
protected:
    std::string DeployPath() const { return sandbox_->Path("etc/zavik/ZavikDeploy.ini"); }
    std::string A(const std::string& name) const { return Path(name); }
};

TEST_F(SettingsReads, EveryExportCallReadsTheSettingsAtMostOnce) {
    const std::string plain = PatternBytes(10000, 7);
    WriteFile(Path("doc.txt"), plain);
    ASSERT_EQ(VeskEncryptFileW(reinterpret_cast<const wchar16*>(WPath("doc.txt").c_str()),
                               reinterpret_cast<const wchar16*>(WPath("doc.enc").c_str())),
              VESK_OK);
    OpenCounter opens(DeployPath());
    ASSERT_TRUE(opens.ok());

    struct Case {
        const char* what;
        std::function<ResultCode()> call;
    };
    const std::string enc = A("doc.enc"), copy = A("copy.enc"), back = A("back.txt"),
                      missing = A("missing.enc"), inplace = A("inplace.txt");
    WriteFile(inplace, plain);
    const Case cases[] = {
        {"header info, A form (converts the path)",
         [&] {
             EnFileInfoEx info;
             return VeskGetEnFileInfoExA(enc.c_str(), &info);
         }},
        {"header info of a missing file, A form",
         [&] {
             EnFileInfoEx info;
             return VeskGetEnFileInfoExA(missing.c_str(), &info) == VESK_E_FILE_OPEN ? ResultCode(VESK_OK) : ResultCode(1);
         }},
        {"access decision, A form", [&] { return VeskFileCanAccessA(enc.c_str(), 0); }},
        {"encryption to a new name, A form (two paths and the cipher's IV)",
         [&] { return VeskEncryptFileA(A("doc.txt").c_str(), copy.c_str()); }},
        {"encryption in place, A form", [&] { return VeskEncryptFileA(inplace.c_str(), inplace.c_str()); }},
        {"decryption to a new name, A form", [&] { return VeskDecryptFileA(copy.c_str(), back.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        opens.Take();
        EXPECT_EQ(c.call(), VESK_OK);
        EXPECT_LE(opens.Take(), 1u) << "opens of ZavikDeploy.ini in one call";
    }
    EXPECT_EQ(ReadFile(back), plain);
}

// A changed file counts at the next call. A GBK-named file opens by its GBK
// name only while the page is 936.
TEST_F(SettingsReads, AChangedFileTakesEffectAtTheNextCall) {
    const std::string utf8Name = Path("\xE5\xAF\x86.txt");  // 密
    const std::string gbkName = Path("\xC3\xDC.txt");
    WriteFile(utf8Name, "plain");
    std::string ini = Sandbox::kDefaultDeployIni;
    const std::string utf8Page = "AnsiCodePage=65001";
    ASSERT_NE(ini.find(utf8Page), std::string::npos);
    std::string gbkIni = ini;
    gbkIni.replace(gbkIni.find(utf8Page), utf8Page.size(), "AnsiCodePage=936");

    sandbox_->WriteDeploySettings(gbkIni);
    EXPECT_EQ(VeskFileCanAccessA(gbkName.c_str(), 0), VESK_OK);  // plain file: open to all
    sandbox_->WriteDeploySettings(ini);
    EXPECT_EQ(VeskFileCanAccessA(gbkName.c_str(), 0), VESK_E_FILE_OPEN);
    sandbox_->WriteDeploySettings(gbkIni);
    EXPECT_EQ(VeskFileCanAccessA(gbkName.c_str(), 0), VESK_OK);
}

// The same settings text with the code page 936 or 65001, of one length, so
// that a rewrite in place keeps the file's size.
std::string PageIni(bool gbk) {
    std::string ini = Sandbox::kDefaultDeployIni;
    const std::string utf8Page = "AnsiCodePage=65001";
    ini.replace(ini.find(utf8Page), utf8Page.size(), gbk ? "AnsiCodePage=936  " : utf8Page);
    return ini;
}

class SettingsKept : public SettingsReads {
protected:
    void SetUp() override {
        SettingsReads::SetUp();
        gbkName_ = Path("\xC3\xDC.txt");  // 密 in GBK
        WriteFile(Path("\xE5\xAF\x86.txt"), "plain");
    }
    void TearDown() override {
        platform::SetSettingsSettledForTesting(-1);
        sandbox_->DefaultDeploy();
        SettingsReads::TearDown();
    }
    // Whether the GBK name opens, which only the code page 936 allows.
    bool Page936() { return VeskFileCanAccessA(gbkName_.c_str(), 0) == VESK_OK; }
    std::string gbkName_;
};

// A file rewritten in place with the same size within the same tick of the
// file system's clock keeps its stamp: a read of a file that fresh is never
// kept, so each rewrite is seen at the next call.
TEST_F(SettingsKept, AFreshlyWrittenFileIsReadAtEveryCall) {
    sandbox_->WriteDeploySettings(PageIni(false));
    OpenCounter opens(DeployPath());
    ASSERT_TRUE(opens.ok());
    for (bool gbk : {true, false, true, false}) {
        sandbox_->WriteDeploySettings(PageIni(gbk));
        opens.Take();
        // The kernel merges like events that wait unread: take each alone.
        for (int call = 0; call < 2; ++call) {
            EXPECT_EQ(Page936(), gbk);
            EXPECT_EQ(opens.Take(), 1u) << "a fresh file is read at each call";
        }
    }
}

// Once the file has settled, calls take the kept values without opening it,
// and any change to it (in place, or a new file moved over it) is read at
// the next call.
TEST_F(SettingsKept, AnUnchangedFileIsNotReadAgain) {
    platform::SetSettingsSettledForTesting(0);
    sandbox_->WriteDeploySettings(PageIni(false));
    OpenCounter opens(DeployPath());
    ASSERT_TRUE(opens.ok());
    EXPECT_FALSE(Page936());
    EXPECT_EQ(opens.Take(), 1u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(Page936());
        EXPECT_EQ(opens.Take(), 0u) << "an unchanged file is not reopened";
    }

    // The clock of the file times must move on for an in-place change to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sandbox_->WriteDeploySettings(PageIni(true));
    EXPECT_TRUE(Page936());
    EXPECT_EQ(opens.Take(), 1u);
    EXPECT_TRUE(Page936());
    EXPECT_EQ(opens.Take(), 0u);

    // A new file moved into place: another file, whatever its times.
    const std::string next = Path("next.ini");
    WriteFile(next, PageIni(false));
    ASSERT_EQ(std::rename(next.c_str(), DeployPath().c_str()), 0);
    OpenCounter moved(DeployPath());
    ASSERT_TRUE(moved.ok());
    EXPECT_FALSE(Page936());
    EXPECT_EQ(moved.Take(), 1u);

    // A file that is gone gives the defaults at the next call.
    sandbox_->WriteDeploySettings(PageIni(true));
    EXPECT_TRUE(Page936());
    std::remove(DeployPath().c_str());
    EXPECT_FALSE(Page936()) << "no file: the default page";
}

}  // namespace
}  // namespace zavik::test
