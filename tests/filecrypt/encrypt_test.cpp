#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "driver/port.h"
#include "enfile/create.h"
#include "support/file_access.h"
#include "support/filecrypt_fixture.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class EncryptTest : public FileOpsTest {};

// Lengths on both sides of 4096, the smallest ones, and one of several megabytes that is no
// multiple of a block.
const size_t kSizes[] = {0, 1, 4095, 4096, 4097, 5000, 3 * 1024 * 1024 + 123};

TEST_F(EncryptTest, EveryAlgorithmAndSizeDeciphersIndependently) {
    for (const TestKey& key : TestKeys()) {
        UseKey(key);
        for (size_t size : kSizes) {
            SCOPED_TRACE(std::string(key.name) + " size " + std::to_string(size));
            const std::string plain = PatternBytes(size, static_cast<uint32_t>(size) + key.algorithm);
            WriteFile(Path("plain"), plain);
            ASSERT_EQ(VeskEncryptFileW(WPath("plain").c_str(), WPath("enc").c_str()), VESK_OK);

            const std::string file = ReadFile(Path("enc"));
            // The content keeps its exact length behind the 4096-byte header: 5000 bytes of text
            // give a file of 9096, with no padding.
            ASSERT_EQ(file.size(), 4096 + size);
            EnFileHeader header = HeaderOf(file);
            // The unary plus hands the macro a copy of the value and not a reference into the
            // header, where fields such as the times at 132 and 140 are not naturally aligned.
            EXPECT_EQ(+header.plaintextSize, size);
            EXPECT_EQ(+header.algorithm, key.algorithm);
            EXPECT_EQ(+header.keyLength, key.bytes.size());
            EXPECT_EQ(+header.keyCheckValue, known::CheckValue(key.bytes));
            EXPECT_TRUE(CrcVerifies(header));
            EXPECT_TRUE(DecipherContent(key, file.substr(4096)) == plain);
            // Guards against content copied without enciphering. Shorter inputs are left out
            // because a few enciphered bytes can equal the plain ones by chance.
            if (size >= 16) {
                EXPECT_NE(file.substr(4096, 16), plain.substr(0, 16));
            }

            EXPECT_EQ(ReadFile(Path("plain")), plain);
            EXPECT_EQ(Names(), (std::vector<std::string>{"enc", "plain"}));
            // Encryption does not replace an existing file under a new name, so the next size
            // would fail if this one stayed.
            fs::remove(Path("enc"));
        }
    }
}

TEST_F(EncryptTest, HeaderCarriesConstantsIdentityAndFreshGuids) {
    WriteFile(Path("a"), std::string("abc"));
    // The same text as the first file, so any difference between the two identifiers cannot come
    // from the content.
    WriteFile(Path("b"), std::string("abc"));
    ASSERT_EQ(VeskEncryptFileW(WPath("a").c_str(), WPath("a").c_str()), VESK_OK);
    ASSERT_EQ(VeskEncryptFileW(WPath("b").c_str(), WPath("b").c_str()), VESK_OK);
    const std::string file = ReadFile(Path("a"));
    EnFileHeader h = HeaderOf(file);
    EnFileHeader other = HeaderOf(ReadFile(Path("b")));

    EXPECT_EQ(file.substr(0, 18), std::string("\xBC\xD3\xC3\xDC\xCE\xC4\xBC\xFE, security"));
    // Compared by explicit length, as these are raw bytes and not text.
    EXPECT_EQ(file.substr(64, 16), std::string("\x88\x98\x61\xD3\xBD\x93\x48\xC2\x9F\x19\x73\xBC\x31\xE5\xF5\xA8", 16));
    EXPECT_EQ(+h.version, 4);
    EXPECT_EQ(+h.fileType, 1);
    EXPECT_EQ(+h.fileSubtype, 0);
    EXPECT_EQ(+h.creationTime, +h.secondTime);
    EXPECT_EQ(std::string(h.author), account_);
    EXPECT_EQ(std::string(h.holder), account_);
    EXPECT_EQ(+h.secretLevel, 3u);
    EXPECT_EQ(+h.department, 12u);
    EXPECT_EQ(std::string(h.departmentName), "Sales");
    EXPECT_EQ(+h.checkMode, 0u);
    EXPECT_EQ(+h.validityDays, 0u);
    // 1388 plus 2708 is 4096, so the fill runs to the very end of the header.
    EXPECT_EQ(file.substr(1388, 2708), std::string(2708, '|'));
    // Every byte outside the named fields is zero.
    for (auto [from, to] : {std::pair{18, 64}, {82, 128}, {152, 156}, {336, 1368}, {1380, 1388}}) {
        // Each range includes its start and excludes its end: 152 to 156 means the four bytes just
        // before the author.
        EXPECT_EQ(file.substr(from, to - from), std::string(to - from, '\0')) << from;
    }
    // The two identifiers of one file must differ from each other, and neither may repeat in a
    // second file.
    EXPECT_NE(std::memcmp(h.fileId, h.minorFileId, 16), 0);
    EXPECT_NE(std::memcmp(h.fileId, other.fileId, 16), 0);
    EXPECT_NE(std::memcmp(h.minorFileId, other.minorFileId, 16), 0);

    // The creation time is local wall-clock time as a FILETIME.
    time_t now = time(nullptr);
    int64_t localSeconds = static_cast<int64_t>(now) + LocalUtcOffset(now);
    // Turns the FILETIME back into Unix-style seconds: ticks divided by 10,000,000, less the
    // seconds from 1601 to 1970. Since the header holds local time, the UTC offset is added to the
    // clock value it is compared with.
    int64_t headerSeconds = static_cast<int64_t>(h.creationTime / 10000000u) - 11644473600LL;
    // Leaves a few seconds for the time between the encryption and the clock reading above.
    EXPECT_LE(std::llabs(headerSeconds - localSeconds), 5);
}

TEST_F(EncryptTest, TrayMissingLeavesIdentityFieldsEmpty) {
    tray_.reset();
    WriteFile(Path("a"), std::string("abc"));
    ASSERT_EQ(VeskEncryptFileW(WPath("a").c_str(), WPath("b").c_str()), VESK_OK);
    EnFileHeader h = HeaderOf(ReadFile(Path("b")));
    EXPECT_EQ(+h.author[0], 0);
    EXPECT_EQ(+h.holder[0], 0);
    EXPECT_EQ(+h.departmentName[0], 0);
    EXPECT_EQ(+h.secretLevel, 0u);
    EXPECT_EQ(+h.department, 0u);
    EXPECT_NE(+h.creationTime, 0u);
    EXPECT_EQ(+h.keyCheckValue, known::CheckValue(key_.bytes));
}

TEST_F(EncryptTest, PrivModeDecidesWhetherTheUserCheckModeIsCopied) {
    UserInfo user;
    std::memset(&user, 0, sizeof user);
    // The record was zeroed and one byte less than the field is copied, so the name ends in a NUL
    // even if it is cut.
    std::strncpy(user.accountName, account_.c_str(), sizeof user.accountName - 1);
    // A nonzero mode, so that a copied value can be told from the default 0.
    user.checkMode = 8;
    driver_->SetUserInfo(user);
    struct Case {
        const char* ini;
        uint32_t checkMode;
    } cases[] = {
        {nullptr, 0},
        {"[ZvekVersion]\nPrivMode=0\n", 0},
        {"[ZvekVersion]\nPrivMode=2\n", 0},
        {"[Other]\nPrivMode=1\n", 0},
        {"[ZvekVersion]\nPrivMode=1\n", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "no ini");
        if (c.ini) WriteZavikVerCon(c.ini);
        // Written anew each time, since the previous round left an encrypted file here and an
        // encrypted source is passed over unchanged.
        WriteFile(Path("a"), std::string("abc"));
        ASSERT_EQ(VeskEncryptFileW(WPath("a").c_str(), WPath("a").c_str()), VESK_OK);
        EXPECT_EQ(+HeaderOf(ReadFile(Path("a"))).checkMode, c.checkMode);
    }
}

#if !defined(_WIN32)
// Windows files have no permission bits: their access comes from the
// folder's inherited DACL.
TEST_F(EncryptTest, InPlaceReplacesTheFileAndCarriesPermissionBits) {
    const std::string plain = PatternBytes(9000);
    WriteFile(Path("doc"), plain);
    ASSERT_EQ(chmod(Path("doc").c_str(), 0640), 0);
    // The usual backup name is already taken by someone's file. The operation has to use another
    // name for its own backup and remove it again, which the list of names confirms.
    WriteFile(Path("doc.bak"), std::string("older backup"));

    ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
    const std::string file = ReadFile(Path("doc"));
    EXPECT_TRUE(DecipherContent(key_, file.substr(4096)) == plain);
    EXPECT_EQ(ReadFile(Path("doc.bak")), "older backup");
    EXPECT_EQ(Names(), (std::vector<std::string>{"doc", "doc.bak"}));
    struct stat st;
    ASSERT_EQ(stat(Path("doc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(EncryptTest, NewNameCarriesPermissionBits) {
    WriteFile(Path("doc"), std::string("abc"));
    // 0604 is an unusual combination that a newly created file would hardly get by default, so
    // finding it on the output shows that it was copied.
    ASSERT_EQ(chmod(Path("doc").c_str(), 0604), 0);
    ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("out").c_str()), VESK_OK);
    struct stat st;
    ASSERT_EQ(stat(Path("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}
#endif

TEST_F(EncryptTest, ExistingDestinationIsLeftAlone) {
    WriteFile(Path("doc"), std::string("plain text"));
    WriteFile(Path("out"), std::string("someone else's"));
    // Unlike decryption, which refuses with its own code for an existing target, encryption
    // reports the failed rename. The temporary file must still be gone, as the list of names
    // shows.
    EXPECT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("out").c_str()), VESK_E_FILE_RENAME);
    EXPECT_EQ(ReadFile(Path("out")), "someone else's");
    EXPECT_EQ(ReadFile(Path("doc")), "plain text");
    EXPECT_EQ(Names(), (std::vector<std::string>{"doc", "out"}));
    EXPECT_NE(sandbox_->ReadDebugOutput().find("Vesk--> move file failed: " +
                                                std::to_string(platform::kErrorAlreadyExists)),
              std::string::npos);
}

// A file at the temporary name is someone's (here longer than the result):
// it is passed over, and leaves no trace in the result.
TEST_F(EncryptTest, LongerFileAtTheTempNameLeavesNoTrace) {
    const std::string plain = PatternBytes(5000);
    WriteFile(Path("doc"), plain);
    WriteFile(Path("out.tmp"), std::string(20000, 'X'));
    ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("out").c_str()), VESK_OK);
    const std::string file = ReadFile(Path("out"));
    // 4096 bytes of header and 5000 of content; a result written over the longer file without
    // shortening it would have kept 20000 bytes.
    ASSERT_EQ(file.size(), 9096u);
    EXPECT_TRUE(DecipherContent(key_, file.substr(4096)) == plain);
    EXPECT_EQ(ReadFile(Path("out.tmp")), std::string(20000, 'X'));
    EXPECT_EQ(Names(), (std::vector<std::string>{"doc", "out", "out.tmp"}));
}

// A link planted at the temporary name is passed over, never written through.
TEST_F(EncryptTest, LinksAtTheTempNameAreNotWrittenThrough) {
    // A symbolic link leads to the victim by name, a hard link shares its data; writing through
    // either one would change the victim's text.
    for (bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
        WriteFile(Path("victim"), std::string("must stay"));
        const std::string plain = PatternBytes(6000);
        WriteFile(Path("doc"), plain);
        if (symbolic) {
            if (!MakeSymlink(Path("victim"), Path("doc.tmp"))) {
                fs::remove(FsPath(Path("doc")));
                continue;  // no symbolic links under Wine
            }
        } else {
            ASSERT_TRUE(MakeHardLink(Path("victim"), Path("doc.tmp")));
        }
        ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
        EXPECT_EQ(ReadFile(Path("victim")), "must stay");
        EXPECT_TRUE(DecipherContent(key_, ReadFile(Path("doc")).substr(4096)) == plain);
        // Rules out the link itself having been moved into place as the result.
        EXPECT_TRUE(IsRegularFile(Path("doc")));
        EXPECT_EQ(Names(), (std::vector<std::string>{"doc", "doc.tmp", "victim"}));
        // The second round creates its own link at the temporary name and needs that name free.
        fs::remove(Path("doc"));
        fs::remove(Path("doc.tmp"));
    }
}

TEST_F(EncryptTest, AlreadyEncryptedSourceIsUntouched) {
    WriteFile(Path("doc"), std::string("abc"));
    ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
    const std::string once = ReadFile(Path("doc"));
    // Encrypting twice reports success but must not add a second layer. To a new name it creates
    // nothing at all, so a caller cannot count on the output existing.
    EXPECT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
    EXPECT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("other").c_str()), VESK_OK);
    EXPECT_EQ(ReadFile(Path("doc")), once);
    EXPECT_EQ(Names(), (std::vector<std::string>{"doc"}));
}

TEST_F(EncryptTest, EmptyFileIsHeaderOnlyWithoutKeyLookup) {
    WriteFile(Path("doc"), std::string());
    // Drops the messages from the fixture's setup, so the loop below sees only what this call
    // sent.
    driver_->ClearMessages();
    ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
    EXPECT_EQ(ReadFile(Path("doc")).size(), 4096u);
    for (const auto& message : driver_->Messages()) {
        ASSERT_GE(message.size(), 4u);
        // With no content to encipher, the key need not be fetched, and the command for that must
        // not appear among the messages.
        EXPECT_NE(message[0], kCmdGetKeyByCheckValue);
    }
}

// Keys the engine cannot use must not produce content that claims to be
// enciphered.
TEST_F(EncryptTest, KeyTheEngineRefusesFailsWithoutOutput) {
    const TestKey refused[] = {
        {"SealWithZero", 1, std::string("SEAL\0key-20-bytes-!!", 20)},
        {"Aes20", 3, "aes key of 20 bytes."},
        {"Algorithm9", 9, "unknown algorithm key"},
    };
    for (const TestKey& key : refused) {
        SCOPED_TRACE(key.name);
        UseKey(key);
        WriteFile(Path("doc"), std::string("secret content"));
        // Both the in-place and the new-name call have to fail before anything reaches the folder
        // under a final name.
        EXPECT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_E_NO_KEY);
        EXPECT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("out").c_str()), VESK_E_NO_KEY);
        EXPECT_EQ(ReadFile(Path("doc")), "secret content");
        EXPECT_EQ(Names(), (std::vector<std::string>{"doc"}));
    }
}

TEST_F(EncryptTest, DriverFailuresAreReturned) {
    WriteFile(Path("doc"), std::string("abc"));
    // The driver is running here but refuses the key request, which gives a different code from
    // the stopped driver further down.
    driver_->FailCommand(kCmdGetKeyByCheckValue, static_cast<int32_t>(0x80070490));
    EXPECT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_E_NO_KEY);
    EXPECT_NE(sandbox_->ReadDebugOutput().find("Vesk--> Encrypt key not found \n"), std::string::npos);
    driver_->Stop();
    EXPECT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_E_PORT_CONNECT);
    EXPECT_EQ(ReadFile(Path("doc")), "abc");
    EXPECT_EQ(Names(), (std::vector<std::string>{"doc"}));
}

// Key type 1 asks the driver for the user first, so a missing driver shows
// as the port's connect failure; key type 2 never asks for the user.
TEST_F(EncryptTest, HeaderCreationFailureOrder) {
    EnFileHeader header;
    std::memset(&header, 0, sizeof header);
    driver_->ClearMessages();
    // The enterprise key type needs a single request to the driver, and the exact list of commands
    // below fixes that.
    ASSERT_EQ(CreateHeader(&header, VESK_KEY_ENTERPRISE), VESK_OK);
    EXPECT_EQ(+header.keyCheckValue, known::CheckValue(enterpriseKey_.bytes));
    EXPECT_EQ(driver_->Commands(), (std::vector<uint32_t>{kCmdGetCurrentKey}));

    driver_->FailCommand(kCmdGetCurrentKey, static_cast<int32_t>(0x80070490));
    std::memset(&header, 0, sizeof header);
    // The user query still works at this point, so the refused key request decides the result.
    EXPECT_EQ(CreateHeader(&header, VESK_KEY_ENCRYPTION), VESK_E_NO_KEY);
    driver_->Stop();
    EXPECT_EQ(CreateHeader(&header, VESK_KEY_ENCRYPTION), VESK_E_PORT_CONNECT);
    // With the driver stopped, the same connection failure shows up as a missing key for this
    // type, because no earlier user query reports it.
    EXPECT_EQ(CreateHeader(&header, VESK_KEY_ENTERPRISE), VESK_E_NO_KEY);
    // The null header is refused as a parameter error even though the driver is down, so this
    // check does not depend on the driver.
    EXPECT_EQ(CreateHeader(nullptr, VESK_KEY_ENTERPRISE), VESK_E_PARAM);
}

TEST_F(EncryptTest, InvalidArguments) {
    sandbox_->ClearDebugOutput();
    EXPECT_EQ(VeskEncryptFileW(nullptr, WPath("x").c_str()), VESK_E_PARAM);
    EXPECT_EQ(VeskEncryptFileA(nullptr, "x"), VESK_E_PARAM);
    EXPECT_EQ(VeskEncryptFileA("x", nullptr), VESK_E_PARAM);
    EXPECT_NE(sandbox_->ReadDebugOutput().find("Vesk--> Encrypt file invalid param \n"), std::string::npos);
    WriteFile(Path("doc"), std::string("abc"));
    // The source exists and is readable here, so the null destination alone causes the refusal,
    // and the file must keep its text.
    EXPECT_EQ(VeskEncryptFileW(WPath("doc").c_str(), nullptr), VESK_E_PARAM);
    EXPECT_EQ(VeskEncryptFileW(WPath("missing").c_str(), WPath("x").c_str()), VESK_E_FILE_OPEN);
    EXPECT_EQ(ReadFile(Path("doc")), "abc");
}

TEST_F(EncryptTest, AnsiFormConvertsPaths) {
    const std::string plain = PatternBytes(100);
    WriteFile(Path("dokument-\xC3\xA4"), plain);
    // Only the source name holds a character outside ASCII, so it is the conversion of the first
    // argument that is tested.
    ASSERT_EQ(VeskEncryptFileA(AnsiText(Path("dokument-\xC3\xA4")).c_str(), Path("out").c_str()), VESK_OK);
    EXPECT_TRUE(DecipherContent(key_, ReadFile(Path("out")).substr(4096)) == plain);
}

// Temporary and backup names live in 520-unit buffers; names that do not
// fit fail before anything is renamed.
TEST_F(EncryptTest, NamesBeyondTheBufferFailWithoutTouchingTheSource) {
    // Built from 40-character folders because a single name of this length would exceed what file
    // systems usually allow.
    std::string folder = dir_;
    while (folder.size() < 440) folder += "/" + std::string(40, 'd');
    fs::create_directories(folder);
    // Gives a path of exactly the requested length: the folder, one separator, and as many letters
    // as are still needed.
    auto named = [&](size_t length) { return folder + "/" + std::string(length - folder.size() - 1, 'f'); };

    // destination + ".tmp" is 520 units: too long.
    const std::string longSource = named(516);
    WriteFile(longSource, std::string("plain"));
    EXPECT_EQ(VeskEncryptFileW(WText(U16(longSource)).c_str(), WText(U16(longSource)).c_str()), VESK_E_PATH);
    EXPECT_EQ(ReadFile(longSource), "plain");

    // 515 units fit; its ".bak.bak" (523) does not.
    const std::string source = named(515);
    WriteFile(source, std::string("plain"));
    // Occupies the first backup name and so forces the longer one. With ".tmp" the path is 519
    // units and still fits beside its terminator, so the failure comes from the backup name.
    WriteFile(source + ".bak", std::string("older"));
    EXPECT_EQ(VeskEncryptFileW(WText(U16(source)).c_str(), WText(U16(source)).c_str()), VESK_E_PATH);
    EXPECT_EQ(ReadFile(source), "plain");
    EXPECT_EQ(ReadFile(source + ".bak"), "older");
    // The temporary file had a valid name, so it may have been written already; it must be removed
    // again on this path.
    EXPECT_FALSE(FileExists(source + ".tmp"));
    fs::remove(source + ".bak");
    // With the older backup gone, ".bak" is free and its 519 units fit. The same path now
    // succeeds, which pins the failure above on the second backup name.
    EXPECT_EQ(VeskEncryptFileW(WText(U16(source)).c_str(), WText(U16(source)).c_str()), VESK_OK);
}

// Each fallible platform call of the operation fails in turn: the source
// stays byte for byte as it was and no temporary file is left.
TEST_F(EncryptTest, EveryInjectedFailureLeavesTheSourceWhole) {
    const std::string plain = PatternBytes(5000);
    for (bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "in place" : "new name");
        const std::string out = inPlace ? "doc" : "out";
        // Takes the operation, the reset before each run, the check after a failed run and the
        // check after a run that succeeded although a fault was injected.
        unsigned runs = RunWithEveryFault(
            [&] { return VeskEncryptFileW(WPath("doc").c_str(), WPath(out).c_str()); },
            [&] {
                fs::remove(Path("out"));
                fs::remove(Path("doc.bak"));
                // The plain text has to be restored every time: an in-place run that succeeded
                // leaves an encrypted file, and encrypting that would return at once without
                // reaching the later platform calls.
                WriteFile(Path("doc"), plain);
            },
            [&](ResultCode, faults::Point) {
                // Covers both modes: after a failure only the untouched source may exist, with no
                // output, temporary file or backup.
                EXPECT_EQ(ReadFile(Path("doc")), plain);
                EXPECT_EQ(Names(), (std::vector<std::string>{"doc"}));
            },
            [&](faults::Point point) {
                const std::string file = ReadFile(Path(out));
                // A run that reports success must have written everything: header and 5000 bytes,
                // with no short result passed off as complete.
                ASSERT_EQ(file.size(), 9096u);
                EXPECT_TRUE(DecipherContent(key_, file.substr(4096)) == plain);
                std::vector<std::string> expected = {"doc"};
                if (!inPlace) expected.push_back("out");
                // A backup whose deletion (or the flush before it) failed stays whole.
                if (inPlace && (point == faults::Point::Delete || point == faults::Point::FlushDir) &&
                    FileExists(Path("doc.bak"))) {
                    EXPECT_EQ(ReadFile(Path("doc.bak")), plain);
                    expected.push_back("doc.bak");
                }
                EXPECT_EQ(Names(), expected);
            });
        // If the sweep stopped after a handful of calls, the later steps such as renaming would go
        // untested without any other check failing.
        EXPECT_GT(runs, 10u);
    }
}

}  // namespace
}  // namespace zavik::test
