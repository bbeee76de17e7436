// How often an export reads ZavikDeploy.ini: once per call, however many
// texts it converts or ciphers it sets up. The opens are counted by the
// kernel (inotify), so the count does not depend on how the reader is built.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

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

TEST_F(SettingsReads, EveryExportCallReadsTheSettingsOnce) {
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
        EXPECT_EQ(opens.Take(), 1u) << "opens of ZavikDeploy.ini in one call";
    }
    EXPECT_EQ(ReadFile(back), plain);
}

// The settings are not kept between calls: a changed file counts at the next
// one. A GBK-named file opens by its GBK name only while the page is 936.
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

}  // namespace
}  // namespace zavik::test
