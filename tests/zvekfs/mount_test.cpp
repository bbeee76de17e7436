// The driver through a real mount: views per caller, content through the
// plain view, new files, rename flags, the library under the mount, and
// the daemon's end.
#include <fcntl.h>
#include <poll.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "driver/port.h"
#include "enfile/header.h"
#include "mount_fixture.h"

namespace zavik::test {
namespace {

// gtest still runs the body after a non-fatal failure in SetUp, such as a daemon that did not
// start, so each test begins with this check.
#define REQUIRE_MOUNT() \
    if (!started_) return

// Failures come back as content that will not match: a failed open as its error text, a failed
// read as an empty string, a short read as a shorter string.
std::string PRead(const std::string& path, uint64_t offset, size_t count) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "open failed: " + std::string(std::strerror(errno));
    std::string out(count, '\0');
    ssize_t n = pread(fd, out.data(), count, static_cast<off_t>(offset));
    close(fd);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Returns 0 if the open succeeds, otherwise its errno, saved before another call can change it.
int OpenError(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

// Equality of two byte strings, reported by size and first difference.
::testing::AssertionResult Same(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at " << at;
}

EnFileHeader HeaderOf(const std::string& stored) {
    EnFileHeader header;
    std::memset(&header, 0, sizeof header);
    // Input shorter than a header yields an all-zero header instead of a read past its end.
    if (stored.size() >= sizeof header) std::memcpy(&header, stored.data(), sizeof header);
    return header;
}

// Least significant byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02
// 01.
void PutU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Sends one path-list entry straight to the driver's port.
void SendPath(uint32_t command, const std::string& path) {
    // The payload is a 4-byte length counted in bytes, then UTF-16 units, low byte first, without
    // a terminator. "/a" becomes 04 00 00 00 2f 00 61 00.
    std::vector<uint8_t> payload(4);
    const std::u16string wide = U16(path);
    PutU32(payload.data(), static_cast<uint32_t>(wide.size() * 2));
    for (char16_t unit : wide) {
        payload.push_back(static_cast<uint8_t>(unit));
        payload.push_back(static_cast<uint8_t>(unit >> 8));
    }
    ASSERT_EQ(PortRequest(command, payload.data(), static_cast<uint32_t>(payload.size()), 0, nullptr, 0), VESK_OK);
}

void SendNotEncExtension(const std::string& extension) {
    // A fixed 32-byte record: kind at 0, length in bytes at 4, text from 8. That leaves room for
    // 12 characters, and only the low byte of each is set, so the extension must be ASCII. "log"
    // has length 6 and fills bytes 8, 10 and 12.
    std::vector<uint8_t> payload(32, 0);
    PutU32(payload.data(), 1);  // by extension anywhere
    PutU32(payload.data() + 4, static_cast<uint32_t>(extension.size() * 2));
    for (size_t i = 0; i < extension.size(); ++i) payload[8 + 2 * i] = static_cast<uint8_t>(extension[i]);
    ASSERT_EQ(PortRequest(kCmdInsertNotEncPath, payload.data(), static_cast<uint32_t>(payload.size()), 0, nullptr, 0),
              VESK_OK);
}

class ZvekfsMount : public MountTest {};

TEST_F(ZvekfsMount, TrustedSeesPlainUntrustedSeesStoredAtAnyOffset) {
    REQUIRE_MOUNT();
    for (const MountKey& key : MountKeys()) {
        SCOPED_TRACE(key.name);
        UseKey(key);
        // 12988 bytes: three full 4096-byte pieces, then 700 bytes that end inside a 512-byte
        // block, so the short tail is tested too.
        const std::string plain = PatternBytes(3 * 4096 + 700, 11);
        const std::string stored = EncryptedBytes(plain);
        const std::string name = std::string("views-") + key.name;
        WriteFile(Path(name), stored);  // outside the redirected paths: stays as written

        EXPECT_TRUE(Same(ReadFile(Path(name)), plain));
        struct stat st;
        ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
        // The trusted caller is told the plain size, without the 4096 bytes by which the stored
        // file is longer.
        EXPECT_EQ(static_cast<size_t>(st.st_size), plain.size());
        EXPECT_TRUE(Same(StoredBytes(name), stored));

        const uint64_t end = plain.size();
        for (uint64_t offset : {uint64_t{0}, uint64_t{1}, uint64_t{511}, uint64_t{512}, uint64_t{4095}, uint64_t{4096},
                                uint64_t{4097}, uint64_t{8191}, end - 1}) {
            for (size_t count : {size_t{1}, size_t{100}, size_t{4096}, size_t{5000}}) {
                // Reads that run past the end are cut there: offset 8191 with count 5000 leaves
                // 12988 - 8191 = 4797 bytes, and end - 1 leaves one byte for any count.
                size_t expect = std::min<size_t>(count, end - offset);
                ASSERT_TRUE(Same(PRead(Path(name), offset, count), plain.substr(offset, expect)))
                    << "offset " << offset << " count " << count;
            }
        }
        // A thread of the trusted process is trusted too.
        std::string fromThread;
        // Only the process id was registered, and a second thread has a thread id of its own, so
        // trust has to be decided per process.
        std::thread([&] { fromThread = ReadFile(Path(name)); }).join();
        EXPECT_TRUE(Same(fromThread, plain));
    }
}

TEST_F(ZvekfsMount, WritesAppendsGapsAndTruncatesDecryptByteExactly) {
    REQUIRE_MOUNT();
    for (const MountKey& key : MountKeys()) {
        SCOPED_TRACE(key.name);
        UseKey(key);
        // mirror holds the plain content the file should have after each step; every change to the
        // file is repeated on it.
        std::string mirror = PatternBytes(4096 + 1000, 5);
        const std::string name = std::string("writes-") + key.name;
        WriteFile(Path(name), EncryptedBytes(mirror));
        const std::string path = Path(name);
        // Opens and closes the file for each write, so no step relies on a handle left from the
        // one before.
        auto put = [&](uint64_t offset, const std::string& data) {
            int fd = open(path.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(data.size()));
            ASSERT_EQ(close(fd), 0);
            // Growing with zeros first models the gap: the write at 9000 into 5096 bytes must
            // leave zeros from 5096 to 8999.
            if (mirror.size() < offset + data.size()) mirror.resize(offset + data.size(), '\0');
            mirror.replace(offset, data.size(), data);
        };
        put(10, PatternBytes(30, 1));       // inside a 512-byte block
        put(500, PatternBytes(30, 2));      // across a 512-byte edge
        put(4090, PatternBytes(20, 3));     // across a chunk edge
        put(9000, PatternBytes(10, 4));     // past the end: a gap
        {
            // The append has to land at plain offset 9010, the end after the last put, and not at
            // the end of the stored file, 4096 bytes further on.
            int fd = open(path.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(fd, 0);
            const std::string tail = PatternBytes(5000, 6);
            ASSERT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
            ASSERT_EQ(fsync(fd), 0);
            close(fd);
            mirror += tail;
        }
        // Cuts 14010 bytes down to 12000, inside a 512-byte block. Growing again to 20000 must
        // then show zeros, not the old tail.
        ASSERT_EQ(truncate(path.c_str(), 12000), 0);
        mirror.resize(12000);
        ASSERT_EQ(truncate(path.c_str(), 20000), 0);
        mirror.resize(20000, '\0');
        // Replaces the last byte only, so the size stays at 20000.
        put(19999, "z");

        EXPECT_TRUE(Same(ReadFile(path), mirror));
        const std::string stored = StoredBytes(name);
        ASSERT_EQ(stored.size(), mirror.size() + 4096);
        EnFileHeader header = HeaderOf(stored);
        EXPECT_EQ(header.plaintextSize, mirror.size());
        EXPECT_TRUE(HeaderCrcValid(&header));
        // The library decrypts the stored bytes outside the mount, an independent check that
        // piecewise writes leave a file in the same format as whole-file encryption.
        const std::string copy = outside_ + "/" + name;
        WriteFile(copy, stored);
        ASSERT_EQ(VeskDecryptFileW(U16(copy).c_str(), U16(copy).c_str()), VESK_OK);
        EXPECT_TRUE(Same(ReadFile(copy), mirror));
    }
}

TEST_F(ZvekfsMount, SharedMappingWritesReachTheStoredFile) {
    REQUIRE_MOUNT();
    const std::string plain = PatternBytes(3 * 4096, 8);
    WriteFile(Path("map"), EncryptedBytes(plain));
    int fd = open(Path("map").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = mmap(nullptr, plain.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_EQ(std::memcmp(map, plain.data(), plain.size()), 0);
    // Offset 5000 lies 904 bytes into the second page, so the write touches one page and its
    // neighbours must come through unchanged.
    std::memcpy(static_cast<char*>(map) + 5000, "mapped", 6);
    // MS_SYNC returns only after the changed page is written out, so the helper can read the
    // stored file straight afterwards.
    ASSERT_EQ(msync(map, plain.size(), MS_SYNC), 0);
    munmap(map, plain.size());
    close(fd);
    std::string expect = plain;
    expect.replace(5000, 6, "mapped");
    const std::string copy = outside_ + "/map";
    WriteFile(copy, StoredBytes("map"));
    ASSERT_EQ(VeskDecryptFileW(U16(copy).c_str(), U16(copy).c_str()), VESK_OK);
    EXPECT_TRUE(Same(ReadFile(copy), expect));
}

TEST_F(ZvekfsMount, TrustedCreateUnderRedirectedPathGetsHeaderOfCurrentKeyAndUser) {
    REQUIRE_MOUNT();
    ASSERT_EQ(mkdir(Path("docs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("docs/skip").c_str(), 0755), 0);
    SendPath(kCmdInsertRdPath, Path("docs"));
    SendPath(kCmdInsertNotRdPath, Path("docs/skip"));
    SendNotEncExtension("log");
    // Deliberately not the key that SetUp installed (index 2), so the header fields below show
    // that the current key was used.
    const MountKey& key = MountKeys()[3];
    UseKey(key);

    const std::string text = PatternBytes(6000, 9);
    WriteFile(Path("docs/new.doc"), text);
    EXPECT_TRUE(Same(ReadFile(Path("docs/new.doc")), text));
    const std::string stored = StoredBytes("docs/new.doc");
    ASSERT_EQ(stored.size(), text.size() + 4096);
    EnFileHeader header = HeaderOf(stored);
    EXPECT_TRUE(IsEnFileHeader(&header));
    EXPECT_TRUE(HeaderCrcValid(&header));
    EXPECT_EQ(header.algorithm, key.algorithm);
    EXPECT_EQ(header.keyLength, key.bytes.size());
    EXPECT_EQ(header.keyCheckValue,
              KeyCheckValue(reinterpret_cast<const uint8_t*>(key.bytes.data()), static_cast<uint32_t>(key.bytes.size())));
    // strnlen bounds the read in case the name fills the whole field and leaves no terminator.
    EXPECT_EQ(std::string(header.author, strnlen(header.author, sizeof header.author)), account_);
    EXPECT_EQ(header.plaintextSize, text.size());
    struct stat st;
    ASSERT_EQ(stat(Path("docs/new.doc").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());

    // Not-redirected folders, not-encrypted extensions and untrusted creators stay plain.
    WriteFile(Path("docs/skip/plain.doc"), "plain one");
    WriteFile(Path("docs/trace.log"), "plain two");
    WriteFile(Path("outside.doc"), "plain three");
    EXPECT_EQ(StoredBytes("docs/skip/plain.doc"), "plain one");
    EXPECT_EQ(StoredBytes("docs/trace.log"), "plain two");
    EXPECT_EQ(StoredBytes("outside.doc"), "plain three");

    // Views off: nothing new is encrypted and the trusted process sees stored bytes.
    ASSERT_EQ(VeskSuspend(), VESK_OK);
    WriteFile(Path("docs/while-suspended.doc"), "plain four");
    EXPECT_EQ(StoredBytes("docs/while-suspended.doc"), "plain four");
    // The same process read this file as plain text just before, so neither suspending nor
    // resuming may serve content cached under the other view.
    EXPECT_TRUE(Same(ReadFile(Path("docs/new.doc")), stored));
    ASSERT_EQ(VeskResume(), VESK_OK);
    EXPECT_TRUE(Same(ReadFile(Path("docs/new.doc")), text));
}

TEST_F(ZvekfsMount, RenameHonoursNoReplaceAndExchange) {
    REQUIRE_MOUNT();
    WriteFile(Path("a"), "first");
    WriteFile(Path("b"), "second");
    // The target exists, so the call must fail and leave both files as they were; the exchange
    // below relies on that.
    EXPECT_EQ(renameat2(AT_FDCWD, Path("a").c_str(), AT_FDCWD, Path("b").c_str(), RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(Path("b")), "second");
    ASSERT_EQ(renameat2(AT_FDCWD, Path("a").c_str(), AT_FDCWD, Path("b").c_str(), RENAME_EXCHANGE), 0);
    EXPECT_EQ(ReadFile(Path("a")), "second");
    EXPECT_EQ(ReadFile(Path("b")), "first");
    // After the exchange "a" holds "second", and "c" is still free, so the same flag now lets the
    // rename through.
    ASSERT_EQ(renameat2(AT_FDCWD, Path("a").c_str(), AT_FDCWD, Path("c").c_str(), RENAME_NOREPLACE), 0);
    EXPECT_EQ(ReadFile(Path("c")), "second");
}

TEST_F(ZvekfsMount, LibraryEncryptsDecryptsAndInspectsInPlaceThroughTheMount) {
    REQUIRE_MOUNT();
    const std::string plain = PatternBytes(10000, 4);
    WriteFile(Path("report.txt"), plain);
    // The library runs in an untrusted process: it sees and writes stored bytes.
    HelperResult encrypted = RunHelper({"encrypt", Path("report.txt")});
    ASSERT_EQ(encrypted.status, 0);
    EXPECT_EQ(encrypted.out, "0");
    // The stored file grew from 10000 to 14096 bytes through another process, yet the trusted view
    // must stay the same.
    EXPECT_TRUE(Same(ReadFile(Path("report.txt")), plain));
    const std::string stored = StoredBytes("report.txt");
    EXPECT_EQ(stored.size(), plain.size() + 4096);

    // The same answers as for the same bytes outside the mount.
    const std::string copy = outside_ + "/report.txt";
    WriteFile(copy, stored);
    HelperResult inside = RunHelper({"inspect", Path("report.txt")});
    // The copy outside the mount serves as the reference: inspecting identical bytes must give
    // identical answers in both places.
    HelperResult beside = RunHelper({"inspect", copy});
    EXPECT_EQ(inside.out, beside.out);
    EXPECT_EQ(inside.out.substr(0, 6), "0 1 0 ") << inside.out;

    HelperResult decrypted = RunHelper({"decrypt", Path("report.txt")});
    EXPECT_EQ(decrypted.out, "0");
    EXPECT_TRUE(Same(StoredBytes("report.txt"), plain));
    EXPECT_TRUE(Same(ReadFile(Path("report.txt")), plain));
}

TEST_F(ZvekfsMount, ConcurrentTrustedAndUntrustedReadersNeverSeeTheOtherView) {
    REQUIRE_MOUNT();
    const std::string plain = PatternBytes(64 * 1024, 12);
    const std::string stored = EncryptedBytes(plain);
    WriteFile(Path("shared"), stored);
    const std::string expectedStored = outside_ + "/expected-stored";
    WriteFile(expectedStored, stored);
    // Mapped pages come from the page cache, where the two views of one file could mix, so both
    // kinds of mapping are tried besides plain reads.
    for (const char* mode : {"read", "mmap-private", "mmap-shared"}) {
        SCOPED_TRACE(mode);
        RunningHelper untrusted = StartHelper({"hammer", Path("shared"), expectedStored, "2000", mode});
        std::atomic<long> wrong{0}, rounds{0};
        // Matches the 2000 passed to the helper, so both sides work on the file during the same
        // period.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
        auto trusted = [&] {
            // Each of the two threads runs this lambda with its own buffer; only the atomic
            // counters are shared.
            std::string got(plain.size(), '\0');
            while (std::chrono::steady_clock::now() < end) {
                // Opening again in each round makes every round a new open that competes with
                // those of the helper.
                int fd = open(Path("shared").c_str(), O_RDONLY);
                if (fd < 0) {
                    // A failed open counts as an error but not as a round; the loop still ends by
                    // the clock.
                    ++wrong;
                    continue;
                }
                if (std::strcmp(mode, "read") == 0) {
                    if (pread(fd, got.data(), got.size(), 0) != static_cast<ssize_t>(got.size()) || got != plain) ++wrong;
                } else {
                    int flags = std::strcmp(mode, "mmap-shared") == 0 ? MAP_SHARED : MAP_PRIVATE;
                    void* map = mmap(nullptr, plain.size(), PROT_READ, flags, fd, 0);
                    // The test for MAP_FAILED comes first, so memcmp never touches a failed
                    // mapping.
                    if (map == MAP_FAILED || std::memcmp(map, plain.data(), plain.size()) != 0) ++wrong;
                    if (map != MAP_FAILED) munmap(map, plain.size());
                }
                close(fd);
                ++rounds;
            }
        };
        std::thread t1(trusted), t2(trusted);
        t1.join();
        t2.join();
        HelperResult result = FinishHelper(untrusted);
        ASSERT_EQ(result.status, 0);
        long untrustedWrong = -1, untrustedRounds = 0;
        ASSERT_EQ(std::sscanf(result.out.c_str(), "%ld %ld", &untrustedWrong, &untrustedRounds), 2) << result.out;
        EXPECT_EQ(untrustedWrong, 0) << "untrusted reads that were not the stored bytes";
        EXPECT_EQ(wrong.load(), 0) << "trusted reads that were not the plain content";
        // Without at least one round on each side, zero errors would prove nothing.
        EXPECT_GT(untrustedRounds, 0);
        EXPECT_GT(rounds.load(), 0);
    }
}

TEST_F(ZvekfsMount, UntrustedWritesIntoEncryptedFilesAreRefused) {
    REQUIRE_MOUNT();
    const std::string stored = EncryptedBytes(PatternBytes(5000, 2));
    WriteFile(Path("locked"), stored);
    WriteFile(Path("open"), "anyone may write");
    // Helpers report a failed call as 100 plus its errno, so EACCES (13) arrives as exit status
    // 113.
    EXPECT_EQ(RunHelper({"open-write", Path("locked")}).status, 100 + EACCES);
    EXPECT_EQ(RunHelper({"truncate", Path("locked")}).status, 100 + EACCES);
    EXPECT_TRUE(Same(StoredBytes("locked"), stored));
    // The same helper may write to a file that is not encrypted, so the refusals above depend on
    // the file and not on the caller alone.
    EXPECT_EQ(RunHelper({"open-write", Path("open")}).status, 0);
}

TEST_F(ZvekfsMount, PlainOpenWithoutTheKeyOrWithABrokenHeaderIsRefused) {
    REQUIRE_MOUNT();
    const std::string stored = EncryptedBytes(PatternBytes(5000, 3));
    WriteFile(Path("keyed"), stored);
    std::string broken = stored;
    broken[2000] ^= 1;  // in the header fill: the CRC no longer verifies
    WriteFile(Path("broken"), broken);
    // Checked while the right key is still loaded, so the damaged header alone accounts for the
    // refusal.
    EXPECT_EQ(OpenError(Path("broken"), O_RDONLY), EACCES);
    // Drops the key from SetUp under which "keyed" was made; the key inserted next is a different
    // one, so the daemon has keys but not the matching one.
    ASSERT_EQ(VeskDelAllKey(), VESK_OK);
    UseKey(MountKeys()[1]);
    EXPECT_EQ(OpenError(Path("keyed"), O_RDONLY), EACCES);
    // Untrusted callers still read the stored bytes.
    EXPECT_TRUE(Same(StoredBytes("keyed"), stored));
}

TEST_F(ZvekfsMount, RefusalsAreReportedOnTheListener) {
    REQUIRE_MOUNT();
    WriteFile(Path("guarded"), EncryptedBytes(PatternBytes(5000, 1)));
    RunningHelper listener = StartHelper({"listen"});
    // The listener may not be connected yet: refuse again until it reports.
    std::string got;
    // Each attempt causes one refusal and then waits up to 200 ms for a report. The loop ends at
    // the first output, or after 100 attempts with got still empty, which fails the comparison
    // below.
    for (int attempt = 0; attempt < 100 && got.empty(); ++attempt) {
        EXPECT_EQ(RunHelper({"open-write", Path("guarded")}).status, 100 + EACCES);
        pollfd p{listener.outFd, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buffer[512];
            ssize_t n = read(listener.outFd, buffer, sizeof buffer);
            if (n > 0) got.assign(buffer, static_cast<size_t>(n));
        }
    }
    FinishHelper(listener, 5000);
    // The path is reported as the caller sees it, under the mount folder.
    EXPECT_EQ(got, "2 " + Path("guarded") + "\n");
}

TEST_F(ZvekfsMount, SecondInstanceForTheSameRootIsRefused) {
    REQUIRE_MOUNT();
    const std::string other = outside_ + "/second";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    const std::string binary = std::string(ZAVIK_BINARY_DIR) + "/tools/zvekfs/zvekfs";
    // Only the root is shared with the running daemon. The mount folder is a fresh one, so a busy
    // mount point cannot be the reason for the refusal.
    const std::string command = binary + " --root " + sandbox_->root() + " --mount " + other + " 2>/dev/null";
    EXPECT_NE(std::system(command.c_str()), 0);
}

TEST_F(ZvekfsMount, ReusedPidOfATrustedProcessIsNotTrusted) {
    REQUIRE_MOUNT();
    if (geteuid() != 0) GTEST_SKIP() << "a private pid namespace needs root";
    WriteFile(Path("pidfile.doc"), EncryptedBytes(PatternBytes(5000, 6)));
    const std::string binary = std::string(ZAVIK_BINARY_DIR) + "/tools/zvekfs/zvekfs";
    // The helper gets the same binary, root and mount folder, and a root takes only one instance,
    // so the fixture's daemon has to end first. TearDown then finds nothing left to stop.
    StopDaemon();
    HelperResult result =
        RunHelper({"pid-reuse", binary, sandbox_->root(), dir_, Path("pidfile.doc"), MountKeys()[2].bytes});
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "plain stored same-pid");
}

TEST_F(ZvekfsMount, PlainHandlesNeverActOnStoredOffsets) {
    REQUIRE_MOUNT();
    const std::string plain = PatternBytes(3 * 4096 + 10, 13);
    WriteFile(Path("source"), EncryptedBytes(plain));
    int in = open(Path("source").c_str(), O_RDWR);
    ASSERT_GE(in, 0);
    // The plain view counts as one run of data with a hole only at its end: from 100, data starts
    // at 100 and the hole at 12298. An answer taken from the stored file would be 4096 too high.
    EXPECT_EQ(lseek(in, 100, SEEK_DATA), 100);
    EXPECT_EQ(lseek(in, 100, SEEK_HOLE), static_cast<off_t>(plain.size()));
    errno = 0;
    // No data follows the end of the file, which Linux reports as ENXIO. Using the stored size
    // here would wrongly find 4096 more bytes.
    EXPECT_EQ(lseek(in, static_cast<off_t>(plain.size()), SEEK_DATA), -1);
    EXPECT_EQ(errno, ENXIO);
    // Preallocation is refused outright; the last check of this test confirms that the stored file
    // kept its size of 16394 bytes.
    EXPECT_NE(fallocate(in, 0, 0, 100000), 0);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // Copied through plain reads and writes, so the copy is the plain content.
    int out = open(Path("copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    // With a pointer given, the kernel advances from and leaves the offset of in alone; out has
    // none, so its own file offset moves instead.
    loff_t from = 0;
    size_t done = 0;
    while (done < plain.size()) {
        ssize_t n = copy_file_range(in, &from, out, nullptr, plain.size() - done, 0);
        // One call may copy less than asked, hence the loop. A result of 0 has to stop the test,
        // or the loop would never end.
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<size_t>(n);
    }
    close(out);
    close(in);
    // "copy" lies under no redirected path and stays unencrypted, so a copy made from stored
    // ranges would show up here as header and cipher bytes.
    EXPECT_TRUE(Same(StoredBytes("copy"), plain));
    EXPECT_EQ(StoredBytes("source").size(), plain.size() + 4096);
}

TEST_F(ZvekfsMount, NewFilesBelongToTheirCreator) {
    REQUIRE_MOUNT();
    if (geteuid() != 0) GTEST_SKIP() << "creating as another user needs root";
    // The other user must reach the folder: search rights up the sandbox.
    for (std::string folder = dir_.substr(0, dir_.rfind('/')); folder.size() >= sandbox_->root().size();
         folder = folder.substr(0, folder.rfind('/'))) {
        struct stat up;
        ASSERT_EQ(stat(folder.c_str(), &up), 0);
        // Adds search permission for everyone and keeps the other mode bits, so 0700 becomes 0711.
        // The walk goes from the parent of dir_ up to the sandbox root and no higher.
        ASSERT_EQ(chmod(folder.c_str(), (up.st_mode & 07777) | 0111), 0);
    }
    // Creating a file needs write permission on the folder, which the other user gets only from
    // these mode bits.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    ASSERT_EQ(RunHelper({"create-as", "65534", Path("theirs")}).status, 0);
    struct stat st;
    ASSERT_EQ(stat(Path("theirs").c_str(), &st), 0);
    // The owner must be the user who made the call, not root, as whom the daemon runs here.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    // default_permissions: the kernel refuses what the modes refuse.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    // With 0755 the other user can still enter the folder but not write to it, so the create fails
    // with EACCES.
    EXPECT_EQ(RunHelper({"create-as", "65534", Path("refused")}).status, 100 + EACCES);
}

TEST_F(ZvekfsMount, KilledDaemonLeavesNoMount) {
    REQUIRE_MOUNT();
    WriteFile(Path("f"), "x");
    // A process ended by SIGKILL cannot run its own cleanup, so the mount has to disappear without
    // its help. StopDaemon allows up to 30 seconds for that and leaves out the port socket check
    // it makes after SIGTERM.
    StopDaemon(SIGKILL);
    EXPECT_FALSE(Mounted());
}

}  // namespace
}  // namespace zavik::test
