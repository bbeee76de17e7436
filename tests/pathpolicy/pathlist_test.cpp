#include "pathpolicy/pathlist.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "platform/faults.h"
#include "rdconf_writer.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::u16string> Paths(const PathList& list) {
    std::vector<std::u16string> out;
    for (const PathEntry& entry : list) out.push_back(entry.path);
    return out;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DriverPath, Table) {
    struct Case {
        std::u16string path, sub, expected;
    };
    const Case cases[] = {
        {u"D:/data/docs", u"", u"/data/docs"},
        {u"/srv/share", u"", u"/srv/share"},
        {u"nosep", u"", u"nosep"},
        {u"", u"", u""},
        {u"C:/Users/bob/Documents", u"Work", u"/Users/bob/Documents/Work"},
        {u"C:", u"Sub", u"C:/Sub"},
    };
    for (const Case& c : cases) EXPECT_EQ(DriverPath(c.path, c.sub), c.expected) << Utf8(c.path);
}

class PathLists : public ::testing::Test {
protected:
    void SetUp() override {
        Sandbox::Get().ClearDebugOutput();
        root_ = U16(Sandbox::Get().root());
    }
    void TearDown() override {
        for (const char* dir : {"home/user/Documents", "srv/zavik/Public/Documents"}) {
            for (const auto& entry : fs::directory_iterator(Sandbox::Get().Path(dir))) fs::remove_all(entry.path());
        }
    }
    static void MakeFolder(const std::string& relative, bool desktopIni) {
        fs::create_directories(Sandbox::Get().Path(relative));
        if (desktopIni) WriteFile(Sandbox::Get().Path(relative + "/desktop.ini"), "[.ShellClassInfo]\n");
    }
    // The not-redirected list of the sandbox, with its temporary entry.
    std::vector<std::u16string> FixedNotRd(const std::optional<std::u16string>& temp) const {
        std::vector<std::u16string> out{u"smartdottempdoc"};
        if (temp) out.push_back(*temp);
        for (const char16_t* folder : {u"/srv/zavik/Public/Templates", u"/home/user/Templates",
                                       u"/srv/zavik/Public/Desktop"}) {
            out.push_back(root_ + folder);
        }
        out.push_back(u"/zavik/");
        out.push_back(root_ + u"/home/user/Desktop");
        return out;
    }
    std::u16string root_;
    RdConfFile file_;
};

TEST_F(PathLists, RedirectedListWithoutConfigHoldsTheFixedEntriesInReverse) {
    EXPECT_EQ(Paths(BuildRdList()),
              (std::vector<std::u16string>{u"/DODOR2010", root_ + u"/usr", root_ + u"/opt (x86)", root_ + u"/opt",
                                           root_ + u"/var/lib", root_ + u"/home"}));
    EXPECT_TRUE(BuildNotEncList().empty());
}

TEST_F(PathLists, ConfigEntriesComeFirstLastKeyFirst) {
    file_.Write({{"RD",
                  {{"r1", EncipherConfigValue("D:/first")},
                   {"r2", EncipherConfigValue("nosep")},
                   {"r3", EncipherConfigValue("C:/third/x")}}},
                 {"NOT_RD", {{"r1", EncipherConfigValue("E:/notrd")}}}});
    std::vector<std::u16string> rd = Paths(BuildRdList());
    ASSERT_EQ(rd.size(), 9u);
    EXPECT_EQ(std::vector<std::u16string>(rd.begin(), rd.begin() + 4),
              (std::vector<std::u16string>{u"/third/x", u"nosep", u"/first", u"/DODOR2010"}));
    EXPECT_EQ(rd.back(), root_ + u"/home");

    std::vector<std::u16string> notRd = Paths(BuildNotRdList());
    std::vector<std::u16string> expected{u"/notrd"};
    for (const std::u16string& path : FixedNotRd(root_ + u"/tmp")) expected.push_back(path);
    EXPECT_EQ(notRd, expected);
}

TEST_F(PathLists, FailedFolderLookupAddsNothing) {
    // Lookups in order: desktop, application data, program files (both
    // entries depend on it), Windows.
    const size_t full = Paths(BuildRdList()).size();
    const size_t missing[] = {1, 1, 2, 1};
    for (uint32_t n = 1;; ++n) {
        faults::Arm(faults::Point::KnownFolder, n, ENOENT);
        size_t size = Paths(BuildRdList()).size();
        bool fired = faults::Fired();
        faults::Disarm();
        if (!fired) {
            EXPECT_EQ(size, full);
            EXPECT_EQ(n, 5u);
            break;
        }
        ASSERT_LE(n, 4u);
        EXPECT_EQ(size, full - missing[n - 1]) << n;
    }
}

// Whatever platform call fails, a builder only loses entries: what it
// returns is the full list with some entries left out, in the same order.
TEST_F(PathLists, AnyFailedCallOnlyDropsEntries) {
    MakeFolder("home/user/Documents/Alpha", true);
    MakeFolder("srv/zavik/Public/Documents/Shared", true);
    file_.Write({{"RD", {{"r", EncipherConfigValue("D:/rd")}}}, {"NOT_RD", {{"n", EncipherConfigValue("D:/notrd")}}}});
    for (auto build : {BuildRdList, BuildNotRdList}) {
        const std::vector<std::u16string> full = Paths(build());
        for (uint32_t n = 1;; ++n) {
            faults::Arm(faults::Point::Any, n, EIO);
            std::vector<std::u16string> got = Paths(build());
            bool fired = faults::Fired();
            faults::Disarm();
            if (!fired) {
                EXPECT_EQ(got, full);
                EXPECT_GT(n, 4u);  // at least the folder lookups failed in turn
                break;
            }
            auto at = full.begin();
            for (const std::u16string& path : got) {
                at = std::find(at, full.end(), path);
                ASSERT_NE(at, full.end()) << "fault " << n << " gave " << Utf8(path);
                ++at;
            }
        }
    }
}

TEST_F(PathLists, ProgramFilesTwin) {
    // A program files folder below ".../Program Files (x86)" has as twin the
    // path cut at its last space.
    std::string other = Sandbox::Get().TestDir() + "/Program Files (x86)";
    for (const char* dir : {"/opt", "/usr", "/var/lib"}) fs::create_directories(other + dir);
    ScopedEnv env("ZAVIK_ROOT", other);
    std::vector<std::u16string> rd = Paths(BuildRdList());
    std::u16string programFiles = U16(other + "/opt");
    auto at = std::find(rd.begin(), rd.end(), programFiles);
    ASSERT_NE(at, rd.end());
    ASSERT_NE(at, rd.begin());
    std::u16string expectedTwin = programFiles.substr(0, programFiles.rfind(u' '));
    EXPECT_EQ(*(at - 1), expectedTwin);
}

TEST_F(PathLists, DocumentsSubFoldersNeedDesktopIni) {
    MakeFolder("home/user/Documents/Alpha", true);
    MakeFolder("home/user/Documents/Beta", false);
    WriteFile(Sandbox::Get().Path("home/user/Documents/note.txt"), "x");
    WriteFile(Sandbox::Get().Path("home/user/Documents/desktop.ini"), "x");
    MakeFolder("srv/zavik/Public/Documents/Shared", true);

    std::vector<std::u16string> expected = FixedNotRd(root_ + u"/tmp");
    expected.push_back(root_ + u"/srv/zavik/Public/Documents/Shared");
    expected.push_back(root_ + u"/home/user/Documents");
    expected.push_back(root_ + u"/home/user/Documents/Alpha");
    EXPECT_EQ(Paths(BuildNotRdList()), expected);

    std::string output = Sandbox::Get().ReadDebugOutput();
    for (const char* name : {"Alpha", "Beta", "Shared"}) EXPECT_NE(output.find(name), std::string::npos) << name;
    EXPECT_EQ(output.find("note.txt"), std::string::npos);
}

TEST_F(PathLists, HasDesktopIni) {
    MakeFolder("home/user/Documents/Alpha", true);
    MakeFolder("home/user/Documents/Beta", false);
    std::u16string documents = root_ + u"/home/user/Documents";
    EXPECT_TRUE(HasDesktopIni(documents, u"Alpha"));
    EXPECT_FALSE(HasDesktopIni(documents, u"Beta"));
    EXPECT_FALSE(HasDesktopIni(documents, u""));
    EXPECT_FALSE(HasDesktopIni(documents, std::u16string(300, u'a')));
    EXPECT_TRUE(HasDesktopIni(documents + u"/Alpha", u""));
}

TEST_F(PathLists, TemporaryFolderNeedsTwoLevels) {
    struct Case {
        std::string tmpdir;
        std::optional<std::u16string> entry;
    };
    const Case cases[] = {
        {"/", std::nullopt},
        {"/tmp", std::nullopt},
        {Sandbox::Get().root(), root_},
        {Sandbox::Get().root() + "/tmp/", root_ + u"/tmp"},
    };
    for (const Case& c : cases) {
        ScopedEnv env("TMPDIR", c.tmpdir);
        EXPECT_EQ(Paths(BuildNotRdList()), FixedNotRd(c.entry)) << c.tmpdir;
    }
}

TEST_F(PathLists, NotEncryptedEntries) {
    file_.Write({{"NOT_ENC",
                  {{"k1", EncipherConfigValue("2|D:/docs/x|abcdefghijkl")},
                   {"k2", ""},
                   {"k3", EncipherConfigValue("3|mp4")},
                   {"k4", EncipherConfigValue("0|plain")}}}});
    NotEncList list = BuildNotEncList();
    struct Expected {
        int32_t type;
        std::u16string extension, path;
    };
    const std::vector<Expected> expected{
        {0, u"", u"plain"}, {3, u"mp4", u""}, {0, u"", u""}, {2, u"abcdefghij", u"/docs/x"}};
    std::vector<Expected> got;
    for (const NotEncEntry& entry : list) got.push_back({entry.type, entry.extension, entry.path});
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, expected[i].type) << i;
        EXPECT_EQ(got[i].extension, expected[i].extension) << i;
        EXPECT_EQ(got[i].path, expected[i].path) << i;
    }
    EXPECT_EQ(list.front().PathBytes(), 10u);
}

}  // namespace
}  // namespace zavik::test
