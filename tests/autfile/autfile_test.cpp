/*
 * Generates authorization files from plain, encrypted and authorization sources, then reads the
 * results back from disk. A typical test writes a source, calls one of the generating functions,
 * and has the shared checker inspect the header and decipher the content with the enterprise key.
 * The tests also list the test folder and the private copy folder, since a decrypted copy must not
 * stay behind and a refused call must not create a destination. The driver, tray, sandbox and
 * account come from the base fixture, and the copy folder is emptied around each test so that one
 * test's leftovers can't count in another.
 */
#if defined(_WIN32)
#include "support/win32/shell_folder.h"
#else
#include <sys/stat.h>
#endif

#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>

#include "support/auth_peer.h"
#include "support/file_access.h"
#include "support/filecrypt_fixture.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

// "tmp" + UTC year, month, day, hour, minute, second, millisecond without
// leading zeros + ".tmp".
bool IsPlainCopyName(const std::string& name) {
    // Only year and month are compared, as the smaller units can move on between the making of the
    // copy and this check. In March 2026 the prefix is "tmp20263", and the pattern then wants
    // nothing but digits up to ".tmp".
    time_t now = time(nullptr);
    struct tm utc;
#if defined(_WIN32)
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    std::string prefix = "tmp" + std::to_string(utc.tm_year + 1900) + std::to_string(utc.tm_mon + 1);
    return name.rfind(prefix, 0) == 0 && std::regex_match(name, std::regex("tmp[0-9]+\\.tmp"));
}

class AutFileTest : public FileOpsTest {
protected:
    // The copy folder starts empty: on Windows it is the machine's own.
    void SetUp() override {
        // The base fixture is set up first because ETemp() needs sandbox_ on POSIX.
        FileOpsTest::SetUp();
        std::error_code ec;
        fs::remove_all(FsPath(ETemp()), ec);
    }
    void TearDown() override {
        // The folder goes while the sandbox is still up, before the base TearDown. The error_code
        // form reports a failed removal through ec instead of throwing out of the fixture.
        std::error_code ec;
        fs::remove_all(FsPath(ETemp()), ec);
        FileOpsTest::TearDown();
    }
    // The private folder of the plain copies, below the user's (roaming)
    // application data.
    std::string ETemp() const {
#if defined(_WIN32)
        return Utf8(ShellFolder(CSIDL_APPDATA)) + "/etemp";
#else
        return sandbox_->Path("home/user/.local/share/etemp");
#endif
    }
    // The plain copies in the temporary folder (none may outlive a call),
    // leaving out the lock file that the runs share.
    std::vector<std::string> ETempNames() const {
        std::vector<std::string> names;
        // The folder need not exist yet, for instance when no encrypted source has been used; that
        // counts as no copies.
        if (!FileExists(ETemp())) return names;
        for (const std::string& name : ListNames(ETemp())) {
            if (name != "lock") names.push_back(name);
        }
        return names;
    }
    // Checks an authorization file and returns its plain content.
    std::string CheckAuthorizationFile(const std::string& path) {
        // The checks are EXPECT ones because ASSERT can't be used in a function that returns a
        // value. A file shorter than 4096 bytes makes substr throw, which fails the test as well.
        const std::string file = ReadFile(path);
        EnFileHeader h = HeaderOf(file);
        // The unary plus hands over a copy of the field. EXPECT_EQ takes its operands by
        // reference, which doesn't suit a header field at an unaligned offset.
        EXPECT_EQ(+h.fileType, 2);
        // Ties the file to the enterprise key, the same key that deciphers the content below.
        EXPECT_EQ(+h.keyCheckValue, known::CheckValue(enterpriseKey_.bytes));
        EXPECT_EQ(+h.algorithm, enterpriseKey_.algorithm);
        EXPECT_EQ(+h.checkMode, 0u);
        EXPECT_TRUE(CrcVerifies(h));
        EXPECT_NE(std::memcmp(h.fileId, h.minorFileId, 16), 0);
        // The recorded size must match what follows the 4096-byte header: a file of 9096 bytes has
        // to say 5000, and an empty source leaves 0.
        EXPECT_EQ(+h.plaintextSize, file.size() - 4096);
        return DecipherContent(enterpriseKey_, file.substr(4096));
    }
};

TEST_F(AutFileTest, FromPlainSource) {
    // Size 0 covers a source without content, which must still yield a valid header.
    for (size_t size : {size_t{0}, size_t{5000}}) {
        SCOPED_TRACE(size);
        const std::string plain = PatternBytes(size);
        WriteFile(Path("plain"), plain);
        ASSERT_EQ(VeskGenAutFileW(WPath("plain").c_str(), WPath("aut").c_str()), VESK_OK);
        EXPECT_TRUE(CheckAuthorizationFile(Path("aut")) == plain);
        EXPECT_EQ(ReadFile(Path("plain")), plain);
        EXPECT_EQ(Names(), (std::vector<std::string>{"aut", "plain"}));
        // The next round needs the name free, since an existing destination is refused with
        // VESK_E_FILE_RENAME.
        fs::remove(Path("aut"));
    }
}

// The driver's user has check mode 8 and PrivMode is on, yet the authorization header must carry
// check mode 0.
TEST_F(AutFileTest, PrivModeDoesNotReachAuthorizationHeaders) {
    WriteZavikVerCon("[ZvekVersion]\nPrivMode=1\n");
    UserInfo user;
    std::memset(&user, 0, sizeof user);
    // Copying one byte less than the field holds keeps the last zero from the memset, so the name
    // stays terminated at any length.
    std::strncpy(user.accountName, account_.c_str(), sizeof user.accountName - 1);
    user.checkMode = 8;
    driver_->SetUserInfo(user);
    WriteFile(Path("plain"), std::string("abc"));
    ASSERT_EQ(VeskGenAutFileW(WPath("plain").c_str(), WPath("aut").c_str()), VESK_OK);
    EXPECT_EQ(+HeaderOf(ReadFile(Path("aut"))).checkMode, 0u);
}

TEST_F(AutFileTest, FromEncryptedSourceThroughAPlainCopy) {
    const std::string plain = PatternBytes(10000, 9);
    WriteFile(Path("doc"), plain);
    // Source and destination are the same path, so the document is encrypted in place and the
    // plain text is left only in `plain`.
    ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
    const std::string encrypted = ReadFile(Path("doc"));
    // Both functions share one signature and must treat an encrypted source alike: the result
    // holds the decrypted text, not the encrypted file's bytes.
    for (auto* generate : {&VeskGenAutFileW, &VeskGenAutFileForApproveW}) {
        ASSERT_EQ(generate(WPath("doc").c_str(), WPath("aut").c_str()), VESK_OK);
        EXPECT_TRUE(CheckAuthorizationFile(Path("aut")) == plain);
        EXPECT_TRUE(ReadFile(Path("doc")) == encrypted);
        EXPECT_TRUE(ETempNames().empty());
        fs::remove(Path("aut"));
    }
#if defined(_WIN32)
    EXPECT_TRUE(IsOwnerOnly(ETemp()));
#else
    struct stat st;
    // The mask drops the file type bits of st_mode. What remains must be 0700, as the folder holds
    // decrypted copies that other users may not read.
    ASSERT_EQ(stat(ETemp().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST_F(AutFileTest, FromAuthorizationSource) {
    const std::string plain = PatternBytes(3000);
    WriteFile(Path("plain"), plain);
    ASSERT_EQ(VeskGenAutFileW(WPath("plain").c_str(), WPath("aut").c_str()), VESK_OK);
    const std::string first = ReadFile(Path("aut"));
    // The approval form takes the whole authorization file as content.
    ASSERT_EQ(VeskGenAutFileForApproveW(WPath("aut").c_str(), WPath("aut2").c_str()), VESK_OK);
    // The inner file must come back byte for byte, its header included, which shows that it was
    // wrapped and not decrypted first.
    EXPECT_TRUE(CheckAuthorizationFile(Path("aut2")) == first);
    EXPECT_TRUE(ETempNames().empty());
}

TEST_F(AutFileTest, RefusedEncryptedSourceCreatesNothing) {
    WriteFile(Path("doc"), std::string("secret"));
    ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
    const std::string encrypted = ReadFile(Path("doc"));
    // Author-only by the user's own check mode, and the tray names someone else.
    tray_->SetReply(TrayPeer::Fields("someone-else", "524288", "3", "12", "Sales"));
    // The author check has to come before any output: afterwards there is neither a destination
    // nor a plain copy, and the document is unchanged.
    EXPECT_EQ(VeskGenAutFileW(WPath("doc").c_str(), WPath("aut").c_str()), VESK_E_NOT_AUTHOR);
    EXPECT_EQ(ReadFile(Path("doc")), encrypted);
    EXPECT_EQ(Names(), (std::vector<std::string>{"doc"}));
    EXPECT_TRUE(ETempNames().empty());
}

TEST_F(AutFileTest, ExistingDestinationAndSamePath) {
    WriteFile(Path("plain"), std::string("abc"));
    WriteFile(Path("aut"), std::string("taken"));
    // The call fails instead of overwriting, and the earlier content "taken" must survive it.
    EXPECT_EQ(VeskGenAutFileW(WPath("plain").c_str(), WPath("aut").c_str()), VESK_E_FILE_RENAME);
    EXPECT_EQ(ReadFile(Path("aut")), "taken");

    // An encrypted source given as its own destination: the plain copy is
    // encrypted towards an existing name.
    WriteFile(Path("doc"), std::string("secret"));
    ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
    const std::string encrypted = ReadFile(Path("doc"));
    EXPECT_EQ(VeskGenAutFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_E_FILE_RENAME);
    EXPECT_EQ(ReadFile(Path("doc")), encrypted);
    EXPECT_TRUE(ETempNames().empty());

    // A plain source as its own destination is replaced in place.
    ASSERT_EQ(VeskGenAutFileW(WPath("plain").c_str(), WPath("plain").c_str()), VESK_OK);
    // Here the source path and the destination path are equal when encryption starts. With the
    // encrypted source above they differed, because the content was read from the copy in the
    // private folder.
    EXPECT_EQ(CheckAuthorizationFile(Path("plain")), "abc");
    EXPECT_EQ(Names(), (std::vector<std::string>{"aut", "doc", "plain"}));
}

TEST_F(AutFileTest, InvalidArgumentsAndDriverFailures) {
    // Clearing first means the message searched for below can only come from these four calls.
    sandbox_->ClearDebugOutput();
    EXPECT_EQ(VeskGenAutFileW(nullptr, WPath("x").c_str()), VESK_E_PARAM);
    EXPECT_EQ(VeskGenAutFileForApproveW(WPath("x").c_str(), nullptr), VESK_E_PARAM);
    EXPECT_EQ(VeskGenAutFileA(nullptr, "x"), VESK_E_PARAM);
    EXPECT_EQ(VeskGenAutFileForApproveA("x", nullptr), VESK_E_PARAM);
    EXPECT_NE(sandbox_->ReadDebugOutput().find("Vesk--> Gen Aut file invalid param \n"), std::string::npos);

    WriteFile(Path("plain"), std::string("abc"));
    ASSERT_EQ(VeskGenAutFileA(Path("plain").c_str(), Path("aut").c_str()), VESK_OK);
    EXPECT_EQ(CheckAuthorizationFile(Path("aut")), "abc");
    // The driver is stopped last because the generation above needs it. The failed call must leave
    // no "aut2" behind.
    driver_->Stop();
    EXPECT_EQ(VeskGenAutFileW(WPath("plain").c_str(), WPath("aut2").c_str()), VESK_E_PORT_CONNECT);
    EXPECT_EQ(Names(), (std::vector<std::string>{"aut", "plain"}));
}

// Our own authorization file: the author is granted without asking the server.
TEST_F(AutFileTest, AuthorizationFileDecryptsOnlyWithShowDecAuth) {
    WriteFile(Path("plain"), std::string("abc"));
    ASSERT_EQ(VeskGenAutFileW(WPath("plain").c_str(), WPath("aut").c_str()), VESK_OK);
    // The same file is refused first and accepted after the setting is written, so the switch
    // alone makes the difference.
    EXPECT_EQ(VeskDecryptFileW(WPath("aut").c_str(), WPath("out").c_str()), VESK_E_AUTH_NO_DECRYPT);
    WriteZavikVerCon("[ContextMenu]\nShowDecAuth=1\n");
    ASSERT_EQ(VeskDecryptFileW(WPath("aut").c_str(), WPath("out").c_str()), VESK_OK);
    EXPECT_EQ(ReadFile(Path("out")), "abc");
}

// Another author's authorization file: the switch first, then the server's
// consent for the driver's user; its refusal code comes back unchanged.
TEST_F(AutFileTest, OtherAuthorsAuthorizationFileNeedsTheServersConsent) {
    // The reply must be set before generating, since it makes author-x the author of the file
    // while account_ remains the driver's user.
    tray_->SetReply(TrayPeer::Fields("author-x", "131072", "3", "12", "Sales"));
    WriteFile(Path("plain"), std::string("abc"));
    ASSERT_EQ(VeskGenAutFileW(WPath("plain").c_str(), WPath("aut").c_str()), VESK_OK);
    const std::string aut = ReadFile(Path("aut"));
    // The 1082 in the rule is the refusal code expected back below as VESK_E_AUTH_EXPIRED.
    AuthServerPeer server(account_ + " * deny 1082\n");
    server.WriteServerInfo();

    EXPECT_EQ(VeskDecryptFileW(WPath("aut").c_str(), WPath("out").c_str()), VESK_E_AUTH_NO_DECRYPT);
    // No connection yet proves that the local switch is tested before the server is asked.
    EXPECT_EQ(server.Connections(), 0u);

    WriteZavikVerCon("[ContextMenu]\nShowDecAuth=1\n");
    // Decrypting onto the file itself is the stricter case: a refusal that came after writing had
    // begun would show in the comparison with `aut`.
    EXPECT_EQ(VeskDecryptFileW(WPath("aut").c_str(), WPath("aut").c_str()), VESK_E_AUTH_EXPIRED);
    // Must be fatal, because the next lines index the first request.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].kind, 1u);
    EXPECT_EQ(server.Requests()[0].user, account_);
    EXPECT_EQ(ReadFile(Path("aut")), aut);

    server.SetRules(account_ + " * allow\n");
    ASSERT_EQ(VeskDecryptFileW(WPath("aut").c_str(), WPath("out").c_str()), VESK_OK);
    EXPECT_EQ(ReadFile(Path("out")), "abc");
    EXPECT_EQ(Names(), (std::vector<std::string>{"aut", "out", "plain"}));
}

// The plain copy's name must fit its 260-unit buffer.
TEST_F(AutFileTest, AppDataPathTooLongForTheCopyName) {
    WriteFile(Path("doc"), std::string("secret"));
    ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
#if defined(_WIN32)
    // Long enough that "\etemp\tmp<time>.tmp" no longer fits, short enough
    // for the folders themselves to be made.
    const size_t room = 236 - std::min<size_t>(Path("").size(), 200);
    // Both parts and the slash add up to `room`. With a base path of 60 characters room is 176, so
    // the folder path has 236; "/etemp/tmp", a shortest stamp of ten digits and ".tmp" bring it to
    // 260, leaving no unit for the terminator.
    const std::string longData = Path(std::string(room / 2, 'a') + "/" + std::string(room - room / 2 - 1, 'b'));
    fs::create_directories(FsPath(longData));
    ResultCode result;
    {
        // The inner block ends the redirect right after the call, before TearDown looks up the
        // application data folder again.
        ShellFolderRedirect appData(L"AppData", longData);
        result = VeskGenAutFileW(WPath("doc").c_str(), WPath("aut").c_str());
    }
#else
    // Two parts of 120 stay below the usual 255-byte limit for one name, while together they give
    // 241. The copy's folder and name add at least 24, so 260 is passed even before the sandbox
    // path is counted.
    const std::string longData = Path(std::string(120, 'a') + "/" + std::string(120, 'b'));
    fs::create_directories(longData);
    const std::string saved = getenv("XDG_DATA_HOME");
    setenv("XDG_DATA_HOME", longData.c_str(), 1);
    ResultCode result = VeskGenAutFileW(WPath("doc").c_str(), WPath("aut").c_str());
    // Restored before the checks, so that a failing one can't leave the long path to later tests.
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
#endif
    EXPECT_EQ(result, VESK_E_PATH);
    EXPECT_FALSE(FileExists(Path("aut")));
    // No copy was made; the runs' shared lock file may be there.
    std::vector<std::string> left;
    if (FileExists(longData + "/etemp")) left = ListNames(longData + "/etemp");
    left.erase(std::remove(left.begin(), left.end(), "lock"), left.end());
    // The streamed message is evaluated only when the check fails, so front() isn't called on an
    // empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(AutFileTest, EveryInjectedFailureLeavesTheSourceWhole) {
    const std::string plain = PatternBytes(5000, 4);
    WriteFile(Path("doc"), plain);
    ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
    const std::string encrypted = ReadFile(Path("doc"));
    unsigned leftovers = 0;
    // The callbacks are the operation, the reset to the starting files, the checks after a failed
    // run and those after a successful one. A run can succeed although its fault fired, as when
    // only the deletion of the copy fails, so both sets of checks count leftovers.
    unsigned runs = RunWithEveryFault(
        [&] { return VeskGenAutFileW(WPath("doc").c_str(), WPath("aut").c_str()); },
        [&] {
            // A destination left by the previous run would turn the next one into a rename failure
            // and hide the injected fault.
            fs::remove(Path("aut"));
            WriteFile(Path("doc"), encrypted);
        },
        [&](ResultCode, faults::Point point) {
            EXPECT_TRUE(ReadFile(Path("doc")) == encrypted);
            // A failed marking leaves an enterprise-key file of type 1.
            if (FileExists(Path("aut"))) {
                EXPECT_EQ(+HeaderOf(ReadFile(Path("aut"))).fileType, 1);
            }
            for (const std::string& name : Names()) EXPECT_TRUE(name == "doc" || name == "aut") << name;
            // Only a failed deletion may leave the plain copy behind; its
            // name shows the UTC time stamp.
            if (point != faults::Point::Delete) {
                EXPECT_TRUE(ETempNames().empty());
            }
            for (const std::string& name : ETempNames()) {
                EXPECT_TRUE(IsPlainCopyName(name)) << name;
                ++leftovers;
            }
            // Without this a leftover copy would be counted again in each later run and spoil the
            // total of one.
            fs::remove_all(ETemp());
        },
        [&](faults::Point point) {
            EXPECT_TRUE(CheckAuthorizationFile(Path("aut")) == plain);
            EXPECT_EQ(Names(), (std::vector<std::string>{"aut", "doc"}));
            if (point != faults::Point::Delete) {
                EXPECT_TRUE(ETempNames().empty());
            }
            for (const std::string& name : ETempNames()) {
                EXPECT_TRUE(IsPlainCopyName(name)) << name;
                ++leftovers;
            }
            fs::remove_all(ETemp());
        });
    EXPECT_EQ(leftovers, 1u);  // the run whose deletion of the copy failed
    // Guards against a loop that ends early and so tests hardly any fault.
    EXPECT_GT(runs, 20u);
}

}  // namespace
}  // namespace zavik::test
