/*
 * Checks how the three path lists are built from RdConf.ini, the machine's folders and the
 * sub-folders of the documents folders, without a driver. The fixture looks the folders up by
 * itself and a test writes the file or creates folders; then a builder runs and its entries are
 * compared in order with the expected ones. Order matters throughout, because configured entries
 * stand before fixed ones and the last key comes first. Two tests make platform calls fail one
 * after another to show that a builder then returns a shorter list. Folders and environment
 * variables that a test changes are put back when it ends.
 */
#include "pathpolicy/pathlist.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "machine_folders.h"
#include "platform/faults.h"
#include "rdconf_writer.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

// Reduces the entries to their paths in list order, so that a whole list can be compared with one
// EXPECT_EQ.
std::vector<std::u16string> Paths(const PathList& list) {
    std::vector<std::u16string> out;
    for (const PathEntry& entry : list) out.push_back(entry.path);
    return out;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // Copies the old value before setting the new one, because the pointer from getenv need not
    // stay valid after a change. `name` is kept as a pointer and must outlive the object; the
    // callers pass string literals.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        Set(name, value.c_str());
    }
    // A variable that was not set before is removed again rather than left behind as an empty one.
    ~ScopedEnv() { Set(name_, old_ ? old_->c_str() : nullptr); }

private:
    // The C runtime's copy and the process environment that Windows' own
    // calls read are kept alike.
    static void Set(const char* name, const char* value) {
#if defined(_WIN32)
        // _putenv_s removes a variable when given an empty string, whereas SetEnvironmentVariableA
        // does so for a null pointer, hence the two forms.
        _putenv_s(name, value != nullptr ? value : "");
        SetEnvironmentVariableA(name, value);
#else
        if (value != nullptr) setenv(name, value, 1);
        else unsetenv(name);
#endif
    }
    const char* name_;
    std::optional<std::string> old_;
};

// The path is cut to start at its first separator, and one without a separator stays whole. The
// last row shows that the cut comes before the sub-folder is joined: "C:" has nothing to cut and
// gives "C:/Sub", where cutting after the join would give "/Sub".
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
    for (const Case& c : cases) {
        EXPECT_EQ(DriverPath(Native(c.path), c.sub), Native(c.expected)) << Utf8(c.path);
    }
}


// Calls the builders directly and records in `made_` what a test creates, so that TearDown can
// remove just that.
class PathLists : public ::testing::Test {
protected:
    void SetUp() override {
        Sandbox::Get().ClearDebugOutput();
#if defined(_WIN32)
        const std::string documents = Sandbox::Get().TestDir() + "/Documents";
        fs::create_directories(documents);
        redirect_ = std::make_unique<DocumentsRedirect>(documents);
#endif
        // Has to follow the redirection above, which decides what the documents folder is on
        // Windows.
        folders_ = Folders::Get();
    }
    void TearDown() override {
        // Only what the test made: on Windows the public documents folder
        // is the machine's own.
        for (auto at = made_.rbegin(); at != made_.rend(); ++at) {
            // With an error code remove_all does not throw for a file system error, so one entry
            // that cannot be removed does not keep the others from being tried.
            std::error_code ec;
            fs::remove_all(*at, ec);
        }
#if defined(_WIN32)
        redirect_.reset();
#endif
    }
    // `name` below `base`, with a desktop.ini or without.
    void MakeFolder(const std::u16string& base, const std::string& name, bool desktopIni) {
        const std::string folder = Utf8(base) + "/" + name;
        // Recorded before it is created, so that TearDown also clears a folder whose creation
        // failed half-way.
        made_.push_back(folder);
        fs::create_directories(folder);
        if (desktopIni) WriteFile(folder + "/desktop.ini", "[.ShellClassInfo]\n");
    }
    void MakeFile(const std::u16string& base, const std::string& name) {
        made_.push_back(Utf8(base) + "/" + name);
        WriteFile(made_.back(), "x");
    }
    // Passing nullopt gives the list expected when the temporary folder adds no entry.
    std::vector<std::u16string> FixedNotRd(const std::optional<std::u16string>& temp) const {
        return folders_.FixedNotRd(temp);
    }
    std::vector<std::u16string> FixedRd() const { return folders_.FixedRd(); }
    Folders folders_;
    std::vector<std::string> made_;
    RdConfFile file_;
#if defined(_WIN32)
    std::unique_ptr<DocumentsRedirect> redirect_;
#endif
};

// The fixed entries alone are expected here, and the not-encrypted list, which has none, must be
// empty.
TEST_F(PathLists, RedirectedListWithoutConfigHoldsTheFixedEntriesInReverse) {
    EXPECT_EQ(Paths(BuildRdList()), FixedRd());
    EXPECT_TRUE(BuildNotEncList().empty());
}

// Both sections use the key r1, which shows that a list takes values from its own section alone.
// "nosep" has no separator and stays as it is, while the other values lose their drive.
TEST_F(PathLists, ConfigEntriesComeFirstLastKeyFirst) {
    file_.Write({{"RD",
                  {{"r1", EncipherConfigValue(Native("D:/first"))},
                   {"r2", EncipherConfigValue("nosep")},
                   {"r3", EncipherConfigValue(Native("C:/third/x"))}}},
                 {"NOT_RD", {{"r1", EncipherConfigValue(Native("E:/notrd"))}}}});
    std::vector<std::u16string> rd = Paths(BuildRdList());
    // Three configured and six fixed entries make 9. The assertion comes first because the range
    // below takes four entries.
    ASSERT_EQ(rd.size(), 9u);
    EXPECT_EQ(std::vector<std::u16string>(rd.begin(), rd.begin() + 4),
              (std::vector<std::u16string>{Native(u"/third/x"), u"nosep", Native(u"/first"), Native(u"/DODOR2010")}));
    EXPECT_EQ(rd.back(), Driver(folders_.profiles));

    std::vector<std::u16string> notRd = Paths(BuildNotRdList());
    std::vector<std::u16string> expected{Native(u"/notrd")};
    for (const std::u16string& path : FixedNotRd(Driver(folders_.temp))) expected.push_back(path);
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
            // Run 5 is the first without a failure, which fixes the number of lookups at four. A
            // builder with one more lookup needs this number, the bound below and `missing`
            // changed together.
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
    // Sub-folders with a desktop.ini, together with the configured entries below, let the failures
    // also strike while folders and the file are read, not just in the folder lookups.
    MakeFolder(folders_.documents, "Alpha", true);
    MakeFolder(folders_.publicDocuments, "Shared", true);
    file_.Write({{"RD", {{"r", EncipherConfigValue(Native("D:/rd"))}}},
                 {"NOT_RD", {{"n", EncipherConfigValue(Native("D:/notrd"))}}}});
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
            // Checks that `got` is `full` with gaps by searching onward from the last match. With
            // a full list a, b, c the result a, c passes, while c, a fails because no a follows c.
            auto at = full.begin();
            for (const std::u16string& path : got) {
                at = std::find(at, full.end(), path);
                ASSERT_NE(at, full.end()) << "fault " << n << " gave " << Utf8(path);
                // Steps past the match, so that an entry returned twice cannot match the same
                // place again.
                ++at;
            }
        }
    }
}

#if !defined(_WIN32)
// Windows' program files folder cannot be moved: there the fixed lists show
// the twin of the real folder (cut at the space in a 32-bit program, given
// " (x86)" in a 64-bit one).
TEST_F(PathLists, ProgramFilesTwin) {
    // A program files folder below ".../Program Files (x86)" has as twin the
    // path cut at its last space.
    std::string other = Sandbox::Get().TestDir() + "/Program Files (x86)";
    for (const char* dir : {"/opt", "/usr", "/var/lib"}) fs::create_directories(other + dir);
    // Moves the folders below the new root until the end of the test, when the old value returns.
    ScopedEnv env("ZAVIK_ROOT", other);
    std::vector<std::u16string> rd = Paths(BuildRdList());
    std::u16string programFiles = U16(other + "/opt");
    auto at = std::find(rd.begin(), rd.end(), programFiles);
    ASSERT_NE(at, rd.end());
    ASSERT_NE(at, rd.begin());
    // The last space in ".../Program Files (x86)/opt" stands before "(x86)", so the twin is
    // ".../Program Files" and loses "/opt" as well.
    std::u16string expectedTwin = programFiles.substr(0, programFiles.rfind(u' '));
    // The twin stands directly before the folder itself; the assertion that `at` is not the
    // beginning makes `at - 1` valid.
    EXPECT_EQ(*(at - 1), expectedTwin);
}
#endif

// Beta has no desktop.ini and note.txt is no folder, so neither is listed. The user's documents
// folder holds a desktop.ini of its own and is listed before its sub-folder Alpha, while of the
// public one just the sub-folder Shared is expected.
TEST_F(PathLists, DocumentsSubFoldersNeedDesktopIni) {
    MakeFolder(folders_.documents, "Alpha", true);
    MakeFolder(folders_.documents, "Beta", false);
    MakeFile(folders_.documents, "note.txt");
    MakeFile(folders_.documents, "desktop.ini");
    MakeFolder(folders_.publicDocuments, "Shared", true);

    std::vector<std::u16string> expected = FixedNotRd(Driver(folders_.temp));
    expected.push_back(Driver(folders_.publicDocuments + Native(u"/Shared")));
    expected.push_back(Driver(folders_.documents));
    expected.push_back(Driver(folders_.documents + Native(u"/Alpha")));
    EXPECT_EQ(Paths(BuildNotRdList()), expected);

    // The debug output names Beta too, although it is not listed, but no plain file.
    std::string output = Sandbox::Get().ReadDebugOutput();
    for (const char* name : {"Alpha", "Beta", "Shared"}) EXPECT_NE(output.find(name), std::string::npos) << name;
    EXPECT_EQ(output.find("note.txt"), std::string::npos);
}

// An empty name asks about the folder itself, so it gives false for the test folder and true for
// Alpha. A name of 300 units, longer than a folder name can be, must give false instead of
// failing.
TEST_F(PathLists, HasDesktopIni) {
    const std::u16string folder = Native(U16(Sandbox::Get().TestDir()));
    MakeFolder(folder, "Alpha", true);
    MakeFolder(folder, "Beta", false);
    EXPECT_TRUE(HasDesktopIni(folder, u"Alpha"));
    EXPECT_FALSE(HasDesktopIni(folder, u"Beta"));
    EXPECT_FALSE(HasDesktopIni(folder, u""));
    EXPECT_FALSE(HasDesktopIni(folder, std::u16string(300, u'a')));
    EXPECT_TRUE(HasDesktopIni(folder + Native(u"/Alpha"), u""));
}

// A temporary folder directly below the root, or the root itself, adds no entry; a deeper one
// does, without its trailing separator. The sandbox root must therefore lie at least two levels
// deep for the expected entries to hold.
TEST_F(PathLists, TemporaryFolderNeedsTwoLevels) {
    struct Case {
        std::string folder;
        std::optional<std::u16string> entry;
    };
    const std::string root = Native(Sandbox::Get().root());
#if defined(_WIN32)
    // GetTempPath takes TMP first.
    const char* variable = "TMP";
    const std::string windows = Utf8(folders_.windows);
    const Case cases[] = {
        {windows.substr(0, 3), std::nullopt},
        {windows, std::nullopt},
        {root, Driver(U16(root))},
        {root + "\\", Driver(U16(root))},
    };
#else
    const char* variable = "TMPDIR";
    const Case cases[] = {
        {"/", std::nullopt},
        {"/tmp", std::nullopt},
        {root, U16(root)},
        {root + "/tmp/", U16(root) + u"/tmp"},
    };
#endif
    // The variable is set anew in every pass and restored at its end, so no case sees the value of
    // the one before.
    for (const Case& c : cases) {
        ScopedEnv env(variable, c.folder);
        EXPECT_EQ(Paths(BuildNotRdList()), FixedNotRd(c.entry)) << c.folder;
    }
}

TEST_F(PathLists, NotEncryptedEntries) {
    file_.Write({{"NOT_ENC",
                  {{"k1", EncipherConfigValue(Native("2|D:/docs/x|abcdefghijkl"))},
                   {"k2", ""},
                   {"k3", EncipherConfigValue("3|mp4")},
                   {"k4", EncipherConfigValue("0|plain")}}}});
    NotEncList list = BuildNotEncList();
    struct Expected {
        int32_t type;
        std::u16string extension, path;
    };
    // Last key first: "plain" stays whole without a separator, type 3 has an extension and no
    // path, the empty value gives type 0, and the 12-unit extension of k1 is cut to 10.
    const std::vector<Expected> expected{
        {0, u"", u"plain"}, {3, u"mp4", u""}, {0, u"", u""}, {2, u"abcdefghij", Native(u"/docs/x")}};
    std::vector<Expected> got;
    for (const NotEncEntry& entry : list) got.push_back({entry.type, entry.extension, entry.path});
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, expected[i].type) << i;
        EXPECT_EQ(got[i].extension, expected[i].extension) << i;
        EXPECT_EQ(got[i].path, expected[i].path) << i;
    }
    // The front entry is "plain", whose 5 units are 10 bytes without a terminator.
    EXPECT_EQ(list.front().PathBytes(), 10u);
}

}  // namespace
}  // namespace zavik::test
