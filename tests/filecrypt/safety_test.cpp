// Whole-file operations never lose, overwrite or expose what a user owns:
// names they did not create, the owner, mode, times and other links of the
// source, a source that changes under them, keys that only share a check
// value, damaged content, files that are not regular, failing ciphers.
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "support/faults_util.h"
#include "support/file_access.h"
#include "support/filecrypt_fixture.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SafetyTest : public FileOpsTest {
protected:
    ResultCode Encrypt(const std::string& from, const std::string& to) {
        return VeskEncryptFileW(WPath(from).c_str(), WPath(to).c_str());
    }
    ResultCode Decrypt(const std::string& from, const std::string& to) {
        return VeskDecryptFileW(WPath(from).c_str(), WPath(to).c_str());
    }
    // Writes `plain` under `name`, encrypted when `encrypted`.
    void Prepare(const std::string& name, const std::string& plain, bool encrypted) {
        WriteFile(Path(name), plain);
        if (encrypted) {
            ASSERT_EQ(Encrypt(name, name), VESK_OK);
        }
    }
    // The file `name` holds `plain` encrypted once (or plain itself).
    void ExpectContent(const std::string& name, const std::string& plain, bool encrypted) {
        const std::string file = ReadFile(Path(name));
        if (!encrypted) {
            EXPECT_TRUE(file == plain) << name;
            return;
        }
        ASSERT_GE(file.size(), 4096u) << name;
        EXPECT_EQ(HeaderOf(file).plaintextSize, plain.size()) << name;
        EXPECT_TRUE(DecipherContent(key_, file.substr(4096)) == plain) << name;
    }
};

struct TempCase {
    const char* what;
    bool decrypt;
    const char* source;
    const char* destination;
    std::vector<std::string> taken;  // names that hold someone else's files
};

TEST_F(SafetyTest, NamesTheOperationDidNotCreateAreNeverTouched) {
    const TempCase cases[] = {
        {"an editor's autosave beside the file", false, "report.docx", "report.docx", {"report.docx.tmp"}},
        {"numbered names taken as well", false, "doc", "out", {"out.tmp", "out.1.tmp", "out.2.tmp"}},
        {"the source named like the temporary file", false, "X.tmp", "X", {}},
        {"the source named like it, the next name taken", false, "X.tmp", "X", {"X.1.tmp"}},
        {"decryption in place beside an autosave", true, "doc", "doc", {"doc.tmp"}},
        {"decryption of a file named like the temporary file", true, "Y.tmp", "Y", {}},
    };
    const std::string plain = PatternBytes(6000, 4);
    for (const TempCase& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(c.source, plain, c.decrypt);
        const std::string sourceBytes = ReadFile(Path(c.source));
        for (const std::string& name : c.taken) WriteFile(Path(name), "someone's " + name);

        ASSERT_EQ(c.decrypt ? Decrypt(c.source, c.destination) : Encrypt(c.source, c.destination), VESK_OK);
        ExpectContent(c.destination, plain, !c.decrypt);
        std::vector<std::string> expected = c.taken;
        expected.push_back(c.destination);
        if (std::string(c.source) != c.destination) {
            EXPECT_TRUE(ReadFile(Path(c.source)) == sourceBytes);
            expected.push_back(c.source);
        }
        for (const std::string& name : c.taken) EXPECT_EQ(ReadFile(Path(name)), "someone's " + name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(), expected);
        for (const std::string& name : Names()) fs::remove(Path(name));
    }
}

// Every failure path, with the temporary name taken: the other file stays.
TEST_F(SafetyTest, EveryInjectedFailureLeavesATakenTemporaryNameAlone) {
    const std::string plain = PatternBytes(5000, 6);
    for (bool decrypt : {false, true}) {
        SCOPED_TRACE(decrypt ? "decrypt" : "encrypt");
        Prepare("doc", plain, decrypt);
        const std::string start = ReadFile(Path("doc"));
        RunWithEveryFault(
            [&] { return decrypt ? Decrypt("doc", "doc") : Encrypt("doc", "doc"); },
            [&] {
                fs::remove(Path("doc.bak"));
                WriteFile(Path("doc"), start);
                WriteFile(Path("doc.tmp"), std::string("autosave"));
            },
            [&](ResultCode, faults::Point) {
                EXPECT_TRUE(ReadFile(Path("doc")) == start);
                EXPECT_EQ(ReadFile(Path("doc.tmp")), "autosave");
                EXPECT_EQ(Names(), (std::vector<std::string>{"doc", "doc.tmp"}));
            },
            [&](faults::Point) {
                EXPECT_EQ(ReadFile(Path("doc.tmp")), "autosave");
                ExpectContent("doc", plain, !decrypt);
            });
        for (const std::string& name : Names()) fs::remove(Path(name));
    }
}

#if !defined(_WIN32)
// Windows files carry no owner or mode in the platform layer (access is the
// folder's inherited DACL), and giving a file away needs root here.
int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// In place, the document stays its owner's, with its mode (set-id bits
// included) and times; to a new name the result is the caller's and loses
// set-id bits. Where the owner cannot be kept nothing is replaced.
TEST_F(SafetyTest, InPlaceResultsKeepOwnerModeAndTimes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const std::string plain = PatternBytes(7000, 8);
    const uid_t user = 65534;
    const gid_t group = 65534;
    // Reading a file counts as an access, so the access time is kept as the
    // operation found it: here one that the library's own header reads leave
    // alone (relatime: later than the last change, within a day).
    const time_t later = time(nullptr) + 3600;
    const struct timespec times[2] = {{later, 123456789}, {1100000000, 987654321}};
    auto prepare = [&](bool encrypted) {
        Prepare("doc", plain, encrypted);
        ASSERT_EQ(chown(Path("doc").c_str(), user, group), 0);
        ASSERT_EQ(chmod(Path("doc").c_str(), 06755), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, Path("doc").c_str(), times, 0), 0);
    };
    for (bool decrypt : {false, true}) {
        SCOPED_TRACE(decrypt ? "decrypt" : "encrypt");
        prepare(decrypt);
        ASSERT_EQ(decrypt ? Decrypt("doc", "doc") : Encrypt("doc", "doc"), VESK_OK);
        struct stat st;
        ASSERT_EQ(stat(Path("doc").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user);
        EXPECT_EQ(st.st_gid, group);
        EXPECT_EQ(st.st_mode & 07777, 06755u);
        EXPECT_EQ(Ns(st.st_atim), Ns(times[0]));
        EXPECT_EQ(Ns(st.st_mtim), Ns(times[1]));
        ExpectContent("doc", plain, !decrypt);

        prepare(decrypt);
        ASSERT_EQ(decrypt ? Decrypt("doc", "out") : Encrypt("doc", "out"), VESK_OK);
        ASSERT_EQ(stat(Path("out").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        fs::remove(Path("out"));

        // The owner cannot be given back: nothing is renamed.
        prepare(decrypt);
        const std::string before = ReadFile(Path("doc"));
        {
            ArmedFault refused(faults::Point::FileOwner, 1, EPERM);
            EXPECT_EQ(decrypt ? Decrypt("doc", "doc") : Encrypt("doc", "doc"), VESK_E_FILE_WRITE);
        }
        EXPECT_TRUE(ReadFile(Path("doc")) == before);
        ASSERT_EQ(stat(Path("doc").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user);
        EXPECT_EQ(Names(), (std::vector<std::string>{"doc"}));
        fs::remove(Path("doc"));
    }
}
#endif

// Replacing one name of a file with several would leave the old content
// readable through the others.
TEST_F(SafetyTest, FileWithOtherHardLinksIsRefusedInPlace) {
    const std::string plain = PatternBytes(3000, 10);
    for (bool decrypt : {false, true}) {
        SCOPED_TRACE(decrypt ? "decrypt" : "encrypt");
        Prepare("doc", plain, decrypt);
        const std::string before = ReadFile(Path("doc"));
        ASSERT_TRUE(MakeHardLink(Path("doc"), Path("other")));
        sandbox_->ClearDebugOutput();
        EXPECT_EQ(decrypt ? Decrypt("doc", "doc") : Encrypt("doc", "doc"), VESK_E_FILE_DELETE);
        EXPECT_NE(sandbox_->ReadDebugOutput().find("Vesk--> file has 2 hard links, not replaced in place"),
                  std::string::npos);
        EXPECT_TRUE(ReadFile(Path("doc")) == before);
        EXPECT_TRUE(ReadFile(Path("other")) == before);
        EXPECT_EQ(Names(), (std::vector<std::string>{"doc", "other"}));
        // To a new name nothing else is affected.
        ASSERT_EQ(decrypt ? Decrypt("doc", "out") : Encrypt("doc", "out"), VESK_OK);
        ExpectContent("out", plain, !decrypt);
        for (const std::string& name : Names()) fs::remove(Path(name));
    }
}

// Another program changes the source while its content is being read: the
// operation fails and renames nothing; the source stays as that program
// left it.
TEST_F(SafetyTest, SourceChangedDuringTheOperationFailsIt) {
    struct Change {
        const char* what;
        std::function<void(const std::string&)> apply;
    };
    const std::string other = Path("other");
    const Change changes[] = {
        {"a line appended", [](const std::string& doc) {
             std::ofstream(doc, std::ios::app | std::ios::binary) << "one more line\n";
         }},
        {"truncated", [](const std::string& doc) { fs::resize_file(FsPath(doc), 100); }},
#if !defined(_WIN32)
        // Windows refuses to replace a file that is open.
        {"replaced under its name", [other](const std::string& doc) {
             WriteFile(other, std::string("a new file"));
             fs::rename(FsPath(other), FsPath(doc));
         }},
#endif
    };
    const std::string plain = PatternBytes(3 * 1024 * 1024 + 77, 12);
    for (bool decrypt : {false, true}) {
        for (bool inPlace : {true, false}) {
            for (const Change& change : changes) {
                SCOPED_TRACE(std::string(decrypt ? "decrypt " : "encrypt ") +
                             (inPlace ? "in place, " : "to a new name, ") + change.what);
                Prepare("doc", plain, decrypt);
                struct Context {
                    const Change* change;
                    std::string doc;
                    std::string after;
                } context{&change, Path("doc"), {}};
                faults::ArmAction(
                    faults::Point::Cipher, 1,
                    [](void* p) {
                        auto* c = static_cast<Context*>(p);
                        c->change->apply(c->doc);
                        c->after = ReadFile(c->doc);
                    },
                    &context);
                const std::string to = inPlace ? "doc" : "out";
                ResultCode result = decrypt ? Decrypt("doc", to) : Encrypt("doc", to);
                EXPECT_TRUE(faults::Fired());
                faults::Disarm();
                EXPECT_EQ(result, VESK_E_FILE_READ);
                EXPECT_TRUE(ReadFile(Path("doc")) == context.after);
                EXPECT_EQ(Names(), (std::vector<std::string>{"doc"}));
                for (const std::string& name : Names()) fs::remove(Path(name));
            }
        }
    }
}

// The library's own operations on one file wait for each other: one that
// finds the file locked waits, and then sees the work already done.
TEST_F(SafetyTest, OperationsOnOneFileRunOneAfterTheOther) {
    const std::string plain = PatternBytes(20000, 14);
    WriteFile(Path("doc"), plain);
    HeldFileLock held(Path("doc"));
    ASSERT_TRUE(held.held());
    auto running = std::async(std::launch::async, [&] { return Encrypt("doc", "doc"); });
    EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(ReadFile(Path("doc")) == plain);
    held.Release();
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(running.get(), VESK_OK);
    ExpectContent("doc", plain, true);

    // Several at once on one file: it comes out encrypted exactly once, and
    // decrypted exactly once.
    for (bool decrypt : {false, true}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string(decrypt ? "decrypt" : "encrypt") + " round " + std::to_string(round));
            Prepare("doc", plain, decrypt);
            std::vector<std::future<ResultCode>> racers;
            for (int i = 0; i < 4; ++i) {
                racers.push_back(std::async(std::launch::async, [&] {
                    return decrypt ? Decrypt("doc", "doc") : Encrypt("doc", "doc");
                }));
            }
            for (auto& racer : racers) {
                // A racer may look in the instant between the two renames of
                // another and find no file under the name.
                ResultCode result = racer.get();
                EXPECT_TRUE(result == VESK_OK || result == VESK_E_FILE_OPEN) << result;
            }
            ExpectContent("doc", plain, !decrypt);
            EXPECT_EQ(Names(), (std::vector<std::string>{"doc"}));
            fs::remove(Path("doc"));
        }
    }
}

// A key that only shares the check value named in the header is not the
// file's key: decrypting with it would replace the document by garbage.
TEST_F(SafetyTest, DecryptionRefusesAKeyOfAnotherAlgorithmOrLength) {
    const TestKey fileKey{"Aes128", 3, "collide-key-16-b"};
    struct Other {
        const char* what;
        TestKey key;
    };
    // The check value is a sum of 16-bit words: swapped words keep it, and
    // words adding up to 0xFFFF add nothing.
    const Other others[] = {
        {"another algorithm", {"Rc4", 2, "llcoide-key-16-b"}},
        {"another length", {"Aes192", 3, "collide-key-16-b\x01\x01\xFE\xFE\x01\x01\xFE\xFE"}},
    };
    const std::string plain = PatternBytes(9000, 16);
    for (const Other& other : others) {
        SCOPED_TRACE(other.what);
        ASSERT_EQ(known::CheckValue(other.key.bytes), known::CheckValue(fileKey.bytes));
        UseKey(fileKey);
        WriteFile(Path("doc"), plain);
        ASSERT_EQ(Encrypt("doc", "doc"), VESK_OK);
        const std::string encrypted = ReadFile(Path("doc"));

        driver_.reset();
        driver_ = std::make_unique<DriverPeer>();
        UserInfo user;
        std::memset(&user, 0, sizeof user);
        std::strncpy(user.accountName, account_.c_str(), sizeof user.accountName - 1);
        driver_->SetUserInfo(user);
        UseKey(other.key);
        for (const char* to : {"doc", "out"}) {
            EXPECT_EQ(Decrypt("doc", to), VESK_E_NO_KEY) << to;
            EXPECT_TRUE(ReadFile(Path("doc")) == encrypted);
            EXPECT_EQ(Names(), (std::vector<std::string>{"doc"}));
        }
        fs::remove(Path("doc"));
    }
}

// Content shorter or longer than the plaintext size the header records is
// damage: the encrypted file stays and nothing is written.
TEST_F(SafetyTest, ContentOfAnotherSizeThanRecordedIsDamage) {
    const std::string plain = PatternBytes(9000, 18);
    WriteFile(Path("doc"), plain);
    ASSERT_EQ(Encrypt("doc", "doc"), VESK_OK);
    const std::string whole = ReadFile(Path("doc"));
    const std::string damaged[] = {whole.substr(0, whole.size() - 100), whole + std::string(100, 'Z'),
                                   whole.substr(0, 4096)};
    for (const std::string& file : damaged) {
        SCOPED_TRACE("content of " + std::to_string(file.size() - 4096) + " bytes");
        for (const char* to : {"doc", "out"}) {
            WriteFile(Path("doc"), file);
            sandbox_->ClearDebugOutput();
            EXPECT_EQ(Decrypt("doc", to), VESK_E_FILE_READ) << to;
            EXPECT_NE(sandbox_->ReadDebugOutput().find("header says 9000"), std::string::npos);
            EXPECT_TRUE(ReadFile(Path("doc")) == file);
            EXPECT_EQ(Names(), (std::vector<std::string>{"doc"}));
        }
    }
}

// A FIFO (or a device) under a document's name: every export that opens a
// path refuses it at once with the open failure, instead of waiting for a
// writer that never comes.
TEST_F(SafetyTest, OnlyRegularFilesAreOpened) {
#if defined(_WIN32)
    // Windows counterparts: a named pipe that a server waits on, and NUL.
    const std::u16string pipeName = u"\\\\.\\pipe\\zavik-not-a-file-" + U16(std::to_string(GetCurrentProcessId()));
    HANDLE pipe = CreateNamedPipeW(reinterpret_cast<const wchar_t*>(pipeName.c_str()), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    const std::vector<std::pair<std::string, std::u16string>> targets = {{"pipe", pipeName}, {"NUL", u"\\\\.\\NUL"}};
    const std::vector<std::string> names;
#else
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::u16string>> targets = {{"fifo", WPath("fifo")},
                                                                         {"/dev/null", U16("/dev/null")}};
    const std::vector<std::string> names = {"fifo"};
#endif
    struct Call {
        const char* what;
        std::function<ResultCode(const std::u16string&)> run;
    };
    auto w = [](const std::u16string& p) { return reinterpret_cast<const wchar16*>(p.c_str()); };
    const std::u16string out = WPath("out");
    const Call calls[] = {
        {"VeskIsEncryptFileExW", [&](const std::u16string& p) { uint32_t e = 0; return VeskIsEncryptFileExW(w(p), &e); }},
        {"VeskIsEncryptFileW", [&](const std::u16string& p) { uint32_t e = 0; return VeskIsEncryptFileW(w(p), &e); }},
        {"VeskGetFileTypeW", [&](const std::u16string& p) { uint32_t t = 0; return VeskGetFileTypeW(w(p), &t); }},
        {"VeskGetEnFileInfoW", [&](const std::u16string& p) { EnFileInfo i; return VeskGetEnFileInfoW(w(p), &i); }},
        {"VeskGetEnFileInfoExW", [&](const std::u16string& p) { EnFileInfoEx i; return VeskGetEnFileInfoExW(w(p), &i); }},
        {"VeskFileCanAccessW", [&](const std::u16string& p) { return VeskFileCanAccessW(w(p), 0); }},
        {"VeskSetSClassW", [&](const std::u16string& p) { return VeskSetSClassW(w(p), 3); }},
        {"VeskUpdateMinorFileIdW", [&](const std::u16string& p) { return VeskUpdateMinorFileIdW(w(p)); }},
        {"VeskEncryptFileW in place", [&](const std::u16string& p) { return VeskEncryptFileW(w(p), w(p)); }},
        {"VeskEncryptFileW to a new name", [&](const std::u16string& p) { return VeskEncryptFileW(w(p), w(out)); }},
        {"VeskDecryptFileW", [&](const std::u16string& p) { return VeskDecryptFileW(w(p), w(p)); }},
        {"VeskGenAutFileW", [&](const std::u16string& p) { return VeskGenAutFileW(w(p), w(out)); }},
        {"VeskGenAutFileForApproveW", [&](const std::u16string& p) { return VeskGenAutFileForApproveW(w(p), w(out)); }},
    };
    for (const auto& [target, path] : targets) {
        for (const Call& call : calls) {
            SCOPED_TRACE(std::string(call.what) + " on " + target);
            auto running = std::async(std::launch::async, [&, &path = path] { return call.run(path); });
            if (running.wait_for(5s) != std::future_status::ready) {
                ADD_FAILURE() << "blocked";
#if defined(_WIN32)
                running.wait();
#else
                // Opening both ends releases an open or read waiting on it.
                int both = open(Path("fifo").c_str(), O_RDWR | O_NONBLOCK);
                running.wait();
                close(both);
#endif
                continue;
            }
            EXPECT_EQ(running.get(), VESK_E_FILE_OPEN);
            EXPECT_EQ(Names(), names);
#if defined(_WIN32)
            // A client that got in before being refused leaves the instance
            // connected: ready it for the next one.
            DisconnectNamedPipe(pipe);
#endif
        }
    }
#if defined(_WIN32)
    CloseHandle(pipe);
#endif
}

// A cipher that fails on the content fails the operation: nothing that
// claims to be enciphered (or deciphered) is committed.
TEST_F(SafetyTest, CipherFailureFailsTheOperation) {
    const std::string plain = PatternBytes(2 * 1024 * 1024 + 5, 20);
    for (bool decrypt : {false, true}) {
        for (uint32_t nth : {1u, 3u}) {  // the first buffer, or one further on
            for (const char* to : {"doc", "out"}) {
                SCOPED_TRACE(std::string(decrypt ? "decrypt to " : "encrypt to ") + to + ", buffer " +
                             std::to_string(nth));
                Prepare("doc", plain, decrypt);
                const std::string before = ReadFile(Path("doc"));
                sandbox_->ClearDebugOutput();
                {
                    ArmedFault failing(faults::Point::Cipher, nth, EIO);
                    EXPECT_EQ(decrypt ? Decrypt("doc", to) : Encrypt("doc", to), VESK_E_NO_KEY);
                    EXPECT_TRUE(faults::Fired());
                }
                EXPECT_NE(sandbox_->ReadDebugOutput().find("Vesk--> cipher failed on content"), std::string::npos);
                EXPECT_TRUE(ReadFile(Path("doc")) == before);
                EXPECT_EQ(Names(), (std::vector<std::string>{"doc"}));
                fs::remove(Path("doc"));
            }
        }
    }
}

}  // namespace
}  // namespace zavik::test
