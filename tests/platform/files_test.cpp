/*
 * Exercises the platform layer's file, folder and path calls on real files in a test folder. The
 * tests build names with the fixture, make a platform call, then check its return value and often
 * LastError, reading the result back through separate support helpers such as ReadFile and
 * FileExists. Checks of permission bits, pipes and invalid UTF-16 are compiled only outside
 * Windows. The last test also uses the shared fault state, which it disarms at its end.
 */
#include <gtest/gtest.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/platform.h"
#include "support/file_access.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;
namespace fs = std::filesystem;

// Holds one folder for the length of a test. P names an entry in it for the support helpers and W
// gives the same path in UTF-16 for the platform calls, so both sides refer to the same file.
class Files : public ::testing::Test {
protected:
    void SetUp() override { dir_ = Sandbox::Get().TestDir(); }
    std::string P(const std::string& name) const { return dir_ + "/" + name; }
    std::u16string W(const std::string& name) const { return U16(P(name)); }
#if !defined(_WIN32)
    // Returns the permission bits without the file type. If stat fails, the failure is recorded
    // and the zeroed struct makes the result 0.
    static uint32_t Mode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 0777;
    }
#endif
    // A symbolic link; Windows may refuse to make one (a privilege).
    static bool MakeLink(const std::string& target, const std::string& link) {
        // The error_code overload turns a refusal into a false return where the other overload
        // would throw.
        std::error_code ec;
        fs::create_symlink(fs::path(U16(target)), fs::path(U16(link)), ec);
        return !ec;
    }
    std::string dir_;
};

TEST_F(Files, Dispositions) {
    WriteFile(P("existing"), "old content");
    // One row per disposition, with and without a file already there. For example, CreateAlways on
    // "old content" opens and leaves an empty file, while CreateNew on it fails and leaves the
    // text alone.
    struct Case {
        Disposition disposition;
        bool existing;
        bool opens;
        std::string contentAfterOpen;  // "-" when the file must not exist
    } cases[] = {
        {Disposition::OpenExisting, true, true, "old content"},
        {Disposition::OpenExisting, false, false, "-"},
        {Disposition::OpenAlways, true, true, "old content"},
        {Disposition::OpenAlways, false, true, ""},
        {Disposition::CreateAlways, true, true, ""},
        {Disposition::CreateAlways, false, true, ""},
        {Disposition::CreateNew, true, false, "old content"},
        {Disposition::CreateNew, false, true, ""},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        std::string name = "f";
        // A fresh name for each row, f0 to f7, so that no row finds a file left by another.
        name += std::to_string(i++);
        if (c.existing) WriteFile(P(name), "old content");
        File file;
        // The content is read back below while this handle is still open, which is why reading is
        // shared.
        EXPECT_EQ(FileOpen(W(name).c_str(), kAccessReadWrite, kShareRead, c.disposition, file), c.opens);
        EXPECT_EQ(file.IsOpen(), c.opens);
        if (!c.opens) {
            // Only two rows get here: CreateNew on a present file, and OpenExisting on a missing
            // one.
            EXPECT_EQ(LastError(), c.existing ? kErrorFileExists : kErrNoSuchFile);
        }
        if (c.contentAfterOpen == "-") {
            EXPECT_FALSE(FileExists(P(name)));
        } else {
            EXPECT_EQ(ReadFile(P(name)), c.contentAfterOpen);
        }
    }
}

TEST_F(Files, ReadWriteSeekSize) {
    File file;
    ASSERT_TRUE(FileOpen(W("data").c_str(), kAccessReadWrite, kShareNone, Disposition::CreateNew, file));
    std::string content = PatternBytes(300000, 7);
    ASSERT_TRUE(FileWrite(file, content.data(), static_cast<uint32_t>(content.size())));
    uint64_t size = 0;
    ASSERT_TRUE(FileSize(file, &size));
    EXPECT_EQ(size, content.size());
    // 300000 - 299990 leaves 10 bytes, so the 64-byte read that follows succeeds with a count of
    // 10.
    ASSERT_TRUE(FileSeek(file, 299990));
    char buffer[64];
    uint32_t got = 0;
    ASSERT_TRUE(FileRead(file, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 10u);  // short only at end of file
    EXPECT_EQ(std::string(buffer, got), content.substr(299990));
    // Reading at the end of the file is a success with a count of zero, so callers must look at
    // the count to detect the end.
    ASSERT_TRUE(FileRead(file, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0u);
    ASSERT_TRUE(FileFlush(file));
    ASSERT_TRUE(FileClose(file));
    EXPECT_FALSE(file.IsOpen());
    // The first close emptied the object, so a second one reports failure.
    EXPECT_FALSE(FileClose(file));
    EXPECT_EQ(ReadFile(P("data")), content);
}

#if !defined(_WIN32)
// Windows opens only disk files, whose reads are never short before the end.
TEST_F(Files, ReadFillsTheBufferFromAPipe) {
    // A pipe delivers in pieces; FileRead keeps reading until full or EOF.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    File reader;
    // The File takes over the read end; the test itself closes only the write end.
    reader.Adopt(fds[0]);
    // Sends 16 bytes in four pieces with pauses between them. The first 12-byte read has to join
    // three pieces; the second gets the last 4 and returns only because the writer closes its end.
    // Without that close it would keep waiting.
    std::thread writer([fd = fds[1]] {
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(::write(fd, "abcd", 4), 4);
            ::usleep(2000);
        }
        ::close(fd);
    });
    char buffer[32];
    uint32_t got = 0;
    ASSERT_TRUE(FileRead(reader, buffer, 12, &got));
    EXPECT_EQ(std::string(buffer, got), "abcdabcdabcd");
    ASSERT_TRUE(FileRead(reader, buffer, 12, &got));
    EXPECT_EQ(std::string(buffer, got), "abcd");
    writer.join();
}
#endif

TEST_F(Files, PermissionsAndAppend) {
#if !defined(_WIN32)
    // A known umask makes the default mode predictable: 0666 without 022 is 0644. It belongs to
    // the whole process, so the old value is put back once both files exist.
    mode_t old = ::umask(022);
#endif
    File a, b;
    ASSERT_TRUE(FileOpen(W("owner").c_str(), kAccessWrite, kShareNone, Disposition::CreateNew, a, kOpenOwnerOnly));
    ASSERT_TRUE(FileOpen(W("normal").c_str(), kAccessWrite, kShareNone, Disposition::CreateNew, b));
#if !defined(_WIN32)
    ::umask(old);
    EXPECT_EQ(Mode(P("owner")), 0600u);
    EXPECT_EQ(Mode(P("normal")), 0644u);
    uint32_t mode = 0;
    // Changes and reads the mode through the open handle, not through the path.
    ASSERT_TRUE(FileSetMode(b, 0640));
    ASSERT_TRUE(FileGetMode(b, &mode));
    EXPECT_EQ(mode, 0640u);
#endif
    EXPECT_TRUE(IsOwnerOnly(P("owner")));

    WriteFile(P("log"), "one\n");
    File log;
    ASSERT_TRUE(FileOpen(W("log").c_str(), kAccessWrite, kShareAll, Disposition::OpenAlways, log, kOpenAppend));
    // Append mode must override this seek. Without it, "two\n" would land on top of "one\n", which
    // has the same length, and only "two\n" would remain.
    ASSERT_TRUE(FileSeek(log, 0));
    ASSERT_TRUE(FileWrite(log, "two\n", 4));
    EXPECT_EQ(ReadFile(P("log")), "one\ntwo\n");
}

TEST_F(Files, NoFollowRefusesASymlink) {
    WriteFile(P("target"), "keep");
    if (!MakeLink(P("target"), P("link"))) GTEST_SKIP() << "no symbolic links here";
    File file;
    // CreateAlways empties a file it opens, so the intact "keep" below shows that the target was
    // never opened through the link.
    EXPECT_FALSE(FileOpen(W("link").c_str(), kAccessReadWrite, kShareNone, Disposition::CreateAlways, file,
                          kOpenNoFollow));
    EXPECT_EQ(LastError(), kErrLinkRefused);
    EXPECT_EQ(ReadFile(P("target")), "keep");
    // A dangling link is not followed into creating its target either.
    ASSERT_TRUE(MakeLink(P("nowhere"), P("dangling")));
    // OpenAlways creates a missing file, so following this link would bring "nowhere" into being.
    EXPECT_FALSE(FileOpen(W("dangling").c_str(), kAccessWrite, kShareNone, Disposition::OpenAlways, file,
                          kOpenNoFollow | kOpenOwnerOnly));
    EXPECT_FALSE(FileExists(P("nowhere")));
    // Without the flag the link is followed.
    EXPECT_TRUE(FileOpen(W("link").c_str(), kAccessRead, kShareRead, Disposition::OpenExisting, file));
}

TEST_F(Files, OpeningAFolderFails) {
    File file;
    EXPECT_FALSE(FileOpen(U16(dir_).c_str(), kAccessRead, kShareAll, Disposition::OpenExisting, file));
    EXPECT_EQ(LastError(), kErrFolderOpened);
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(Files, AnsiNamesAreUsedAsTheyStand) {
    // The three bytes are U+6587 in UTF-8. Outside Windows they must become the file name
    // unchanged.
    std::string name = P("\xE6\x96\x87.txt");
    File file;
    ASSERT_TRUE(FileOpenAnsi(name.c_str(), kAccessWrite, kShareNone, Disposition::CreateNew, file));
#if defined(_WIN32)
    // Windows reads the bytes in the ANSI code page.
    wchar_t wide[MAX_PATH] = {};
    // A length of -1 converts up to and including the terminator; a result of 0 would mean
    // failure.
    ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, wide, MAX_PATH), 0);
    EXPECT_TRUE(PathExists(reinterpret_cast<const char16_t*>(wide)));
#else
    EXPECT_TRUE(FileExists(name));
#endif
}

TEST_F(Files, MoveNoReplace) {
    WriteFile(P("from"), "source");
    WriteFile(P("to"), "target");
    EXPECT_FALSE(MoveNoReplace(W("from").c_str(), W("to").c_str()));
    EXPECT_EQ(LastError(), kErrorAlreadyExists);
    EXPECT_EQ(ReadFile(P("from")), "source");
    EXPECT_EQ(ReadFile(P("to")), "target");
    // An existing symbolic link at the target is an existing name too.
    if (MakeLink(P("nowhere"), P("link"))) {
        // The link points to nothing, so an existence check that followed it would report the name
        // as free.
        EXPECT_FALSE(MoveNoReplace(W("from").c_str(), W("link").c_str()));
        EXPECT_EQ(LastError(), kErrorAlreadyExists);
    }

    ASSERT_TRUE(MoveNoReplace(W("from").c_str(), W("moved").c_str()));
    EXPECT_FALSE(FileExists(P("from")));
    EXPECT_EQ(ReadFile(P("moved")), "source");
    // The source went away with the successful move, so the same call now fails for a missing
    // file.
    EXPECT_FALSE(MoveNoReplace(W("from").c_str(), W("again").c_str()));
    EXPECT_EQ(LastError(), kErrNoSuchFile);
}

TEST_F(Files, DeleteExistsAttributes) {
    WriteFile(P("file"), "12345");
    fs::create_directory(P("sub"));
    // True only if both links could be made; otherwise the link rows are skipped and the rest
    // still run.
    const bool links = MakeLink(P("file"), P("link")) && MakeLink(P("nowhere"), P("dangling"));
    // Attributes of a link mix two sources: "link" is flagged as a link but has its target's 5
    // bytes, while "dangling" still exists as a name and has size 0 because there is no target to
    // measure.
    struct Case {
        const char* name;
        bool exists, directory, symlink;
        uint64_t size;
    } cases[] = {
        {"file", true, false, false, 5}, {"sub", true, true, false, 0},       {"link", true, false, true, 5},
        {"dangling", true, false, true, 0}, {"missing", false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.symlink && !links) continue;
        EXPECT_EQ(PathExists(W(c.name).c_str()), c.exists);
        FileAttributes attributes;
        // For a missing name the call must return false, and the attributes are then not examined.
        ASSERT_EQ(GetAttributes(W(c.name).c_str(), &attributes), c.exists);
        if (!c.exists) continue;
        EXPECT_EQ(attributes.directory, c.directory);
        EXPECT_EQ(attributes.symlink, c.symlink);
        EXPECT_EQ(attributes.size, c.size);
    }
    if (links) {
        ASSERT_TRUE(FileDelete(W("link").c_str()));
        EXPECT_TRUE(FileExists(P("file")));  // the link goes, not its target
    }
    ASSERT_TRUE(FileDelete(W("file").c_str()));
    EXPECT_FALSE(FileDelete(W("file").c_str()));
    EXPECT_EQ(LastError(), kErrNoSuchFile);
    EXPECT_FALSE(FileDelete(W("sub").c_str()));  // folders are not files
}

TEST_F(Files, FoldersAndListing) {
    ASSERT_TRUE(MakeDirectory(W("sub").c_str()));
    // Making a folder that is already there is an error, not a quiet success.
    EXPECT_FALSE(MakeDirectory(W("sub").c_str()));
    EXPECT_EQ(LastError(), kErrorAlreadyExists);
    // The second argument asks for a folder that only its owner can use.
    ASSERT_TRUE(MakeDirectory(W("private").c_str(), true));
#if !defined(_WIN32)
    EXPECT_EQ(Mode(P("private")), 0700u);
#endif
    EXPECT_TRUE(IsOwnerOnly(P("private")));
    WriteFile(P("a.txt"), "a");
    WriteFile(P("\xE6\x96\x87"), "b");
    ASSERT_TRUE(FlushDirectory(U16(dir_).c_str()));

    std::vector<DirEntry> entries;
    ASSERT_TRUE(ListDirectory(U16(dir_).c_str(), entries));
    // Guards the two fixed indexes below. The dot entries must come first and in this order,
    // whatever order the other names have.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, u".");
    EXPECT_EQ(entries[1].name, u"..");
    std::vector<std::pair<std::u16string, bool>> rest;
    for (size_t i = 2; i < entries.size(); ++i) rest.emplace_back(entries[i].name, entries[i].directory);
    // The order of the other entries is not part of the contract tested here, so they are sorted.
    // The expected list is in the same order, with U+6587 after the ASCII names.
    std::sort(rest.begin(), rest.end());
    std::vector<std::pair<std::u16string, bool>> expected = {
        {u"a.txt", false}, {u"private", true}, {u"sub", true}, {u"\u6587", false}};
    EXPECT_EQ(rest, expected);

    EXPECT_FALSE(ListDirectory(W("missing").c_str(), entries));
    // A plain file must be refused, not listed as an empty folder.
    EXPECT_FALSE(ListDirectory(W("a.txt").c_str(), entries));
    EXPECT_FALSE(FlushDirectory(W("missing").c_str()));
}

TEST_F(Files, LongPathName) {
    WriteFile(P("x"), "");
    std::u16string path = W("x");
    // The path is both input and output; one that is already in long form comes back unchanged.
    ASSERT_TRUE(LongPathName(path));
    EXPECT_EQ(path, W("x"));
    std::u16string missing = W("missing");
    EXPECT_FALSE(LongPathName(missing));
}

#if !defined(_WIN32)
// Windows names are any 16-bit units: a lone surrogate is a valid name there.
TEST_F(Files, PathsThatAreNotUtf16AreRefused) {
    // A high surrogate with no partner has no UTF-8 form, so no file name can be made from it.
    std::u16string bad = W("x") + u'\xD800';
    File file;
    EXPECT_FALSE(FileOpen(bad.c_str(), kAccessWrite, kShareNone, Disposition::CreateNew, file));
    EXPECT_EQ(LastError(), EILSEQ);
    // A null path must give an ordinary failure, not a crash.
    EXPECT_FALSE(FileOpen(nullptr, kAccessRead, kShareNone, Disposition::OpenExisting, file));
}
#endif

TEST_F(Files, FaultsFailTheNthCall) {
    WriteFile(P("f"), "content");
    // The count starts at arming: the first open passes, the second fails with EACCES, and the
    // third passes again.
    faults::Arm(faults::Point::FileOpen, 2, EACCES);
    File a, b, c;
    EXPECT_TRUE(FileOpen(W("f").c_str(), kAccessRead, kShareRead, Disposition::OpenExisting, a));
    EXPECT_FALSE(faults::Fired());
    EXPECT_FALSE(FileOpen(W("f").c_str(), kAccessRead, kShareRead, Disposition::OpenExisting, b));
    EXPECT_EQ(LastError(), EACCES);
    EXPECT_TRUE(faults::Fired());
    EXPECT_EQ(faults::FiredPoint(), faults::Point::FileOpen);
    EXPECT_TRUE(FileOpen(W("f").c_str(), kAccessRead, kShareRead, Disposition::OpenExisting, c));  // fires once

    // Any counts every point: open, read, close.
    faults::Arm(faults::Point::Any, 2, EIO);
    File d;
    char buffer[8];
    uint32_t got = 0;
    EXPECT_TRUE(FileOpen(W("f").c_str(), kAccessRead, kShareRead, Disposition::OpenExisting, d));
    // The open was use one, so this read is use two and takes the fault.
    EXPECT_FALSE(FileRead(d, buffer, sizeof buffer, &got));
    EXPECT_EQ(faults::FiredPoint(), faults::Point::FileRead);
    // Three opens came before this arming, so a total of 2 shows that Arm starts the counters
    // afresh.
    EXPECT_EQ(faults::Uses(faults::Point::Any), 2u);
    EXPECT_EQ(faults::Uses(faults::Point::FileRead), 1u);
    faults::Disarm();
}

}  // namespace
}  // namespace zavik::test
