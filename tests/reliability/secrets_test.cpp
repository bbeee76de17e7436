// Secrets stay secret: a full run of the library (every algorithm's keys
// handed to the driver, files encrypted and decrypted, an authorization file
// and its server exchange, RdConf.ini read with the configuration key) and a
// full run of the vesk tool leave no key bytes, key hex text or
// configuration key in any trace record, error.log line or tool output; and
// no heap block that the library releases still holds a key.
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <regex>

#include "crypto/cipher_state.h"
#include "freed_memory_scan.h"
#include "pathpolicy/rdconf.h"
#include "reliability_common.h"
#include "support/auth_peer.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

std::string Hex(const std::string& bytes, bool upper) {
    static const char* digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[upper][b >> 4];
        out += digits[upper][b & 15];
    }
    return out;
}

// Every form in which a secret could leak into a text: its bytes and their
// hex in either case.
std::vector<std::string> LeakForms(const std::vector<std::string>& secrets) {
    std::vector<std::string> forms;
    for (const std::string& secret : secrets) {
        forms.push_back(secret);
        forms.push_back(Hex(secret, false));
        forms.push_back(Hex(secret, true));
    }
    return forms;
}

// The secret forms found in `text`, for the failure message.
std::string LeaksIn(const std::string& text, const std::vector<std::string>& forms) {
    std::string found;
    for (size_t i = 0; i < forms.size(); ++i) {
        if (text.find(forms[i]) != std::string::npos) found += " form " + std::to_string(i);
    }
    return found;
}

// RdConf.ini values as its writer makes them: AES-256-CFB128 with the
// configuration key, restarted every 512 bytes, then Base64. Written with the
// independent ciphers and a Base64 of its own, apart from the library's reader.
std::string EncipherConfigEntry(const std::string& text, const std::string& configKey) {
    const std::string data = known::BlockCipher(kCipherAes, configKey, text + std::string(1, '\0'), true);
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t at = 0; at < data.size(); at += 3) {
        uint32_t group = static_cast<uint8_t>(data[at]) << 16;
        if (at + 1 < data.size()) group |= static_cast<uint8_t>(data[at + 1]) << 8;
        if (at + 2 < data.size()) group |= static_cast<uint8_t>(data[at + 2]);
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += at + 1 < data.size() ? kDigits[(group >> 6) & 63] : '=';
        out += at + 2 < data.size() ? kDigits[group & 63] : '=';
    }
    return out;
}

const std::string kConfigKey = "TestConfigKey-0123456789abcdefgh";  // the sandbox's ConfigKey

class Secrets : public FileOpsTest {
protected:
    void SetUp() override {
        FileOpsTest::SetUp();
        std::remove(sandbox_->ErrorLogPath().c_str());
        sandbox_->ClearDebugOutput();
        auth_ = std::make_unique<AuthServerPeer>("bob * allow\n* * deny 1080\n");
        auth_->WriteServerInfo();
        WriteZavikVerCon("[ContextMenu]\nShowDecAuth=1\n");
        SetRdConfFolderForTesting(dir_ + "/");
    }
    void TearDown() override {
        SetRdConfFolderForTesting("");
        auth_.reset();
        std::remove(sandbox_->Path("etc/zavik/ServerInfo.ini").c_str());
        FileOpsTest::TearDown();
    }

    // The keys of the run: the fixture's text keys and, for each algorithm,
    // one of random bytes (no zero byte, so each is used whole).
    static std::vector<TestKey> RunKeys() {
        std::vector<TestKey> keys = TestKeys();
        std::mt19937 random(20261222);
        std::uniform_int_distribution<int> byte(1, 255);
        auto randomKey = [&](const char* name, uint32_t algorithm, size_t size) {
            std::string bytes(size, '\0');
            for (char& b : bytes) b = static_cast<char>(byte(random));
            keys.push_back({name, algorithm, bytes});
        };
        randomKey("random Seal", kCipherSeal, 20);
        randomKey("random Rc4", kCipherRc4, 16);
        randomKey("random Aes192", kCipherAes, 24);
        randomKey("random Sm4", kCipherSm4, 16);
        return keys;
    }

    std::unique_ptr<AuthServerPeer> auth_;
};

TEST_F(Secrets, FullRunLeavesNoKeyInTracesLogsOrReleasedMemory) {
    const std::vector<TestKey> keys = RunKeys();
    std::vector<std::string> secrets;
    for (const TestKey& key : keys) secrets.push_back(key.bytes);
    secrets.push_back(kConfigKey);

    WriteFile(Path("RdConf.ini"), "[NOT_ENC]\nk1=" + EncipherConfigEntry("0|C:\\Secret\\Plans", kConfigKey) +
                                      "\nk2=" + EncipherConfigEntry("1|docx", kConfigKey) + "\n[RD]\nr1=" +
                                      EncipherConfigEntry("D:\\Redirected", kConfigKey) + "\n");
    const std::string plain = PatternBytes(3 * 4096 + 321, 77);
    const WText doc = WPath("doc"), copy = WPath("copy"), aut = WPath("doc.aut");

    const bool scanMemory = FreedMemoryScan::Available();
    FreedMemoryScan scan(secrets);
    for (const TestKey& key : keys) {
        SCOPED_TRACE(key.name);
        scan.Pause();
        WriteFile(Path("doc"), plain);
        fs::remove(Path("copy"));
        scan.Resume();
        const auto* bytes = reinterpret_cast<const uint8_t*>(key.bytes.data());
        const auto length = static_cast<uint32_t>(key.bytes.size());
        EXPECT_EQ(VeskInsertKey(bytes, length, VESK_KEY_ENCRYPTION, key.algorithm), VESK_OK);
        EXPECT_EQ(VeskEncryptFileW(doc.c_str(), doc.c_str()), VESK_OK);
        EXPECT_EQ(VeskDecryptFileW(doc.c_str(), copy.c_str()), VESK_OK);
        EXPECT_EQ(VeskDecryptFileW(doc.c_str(), doc.c_str()), VESK_OK);
        scan.Pause();
        EXPECT_TRUE(ReadFile(Path("copy")) == plain);
        EXPECT_TRUE(ReadFile(Path("doc")) == plain);
        scan.Resume();
    }
    // An authorization file with the enterprise key, and the server asked
    // about it for another user.
    const TestKey& enterprise = keys.back();
    EXPECT_EQ(VeskInsertKey(reinterpret_cast<const uint8_t*>(enterprise.bytes.data()),
                            static_cast<uint32_t>(enterprise.bytes.size()), VESK_KEY_ENTERPRISE, enterprise.algorithm),
              VESK_OK);
    EXPECT_EQ(VeskGenAutFileW(doc.c_str(), aut.c_str()), VESK_OK);
    // The server is asked only when the driver's user is not the author.
    UserInfo other;
    std::memset(&other, 0, sizeof other);
    std::strcpy(other.accountName, "bob");
    driver_->SetUserInfo(other);
    uint32_t status = 0;
    AuthGrant grant;
    EXPECT_EQ(VeskCertiyAuthW(aut.c_str(), ToWchar16(u"bob"), &status, &grant), VESK_OK);
    EXPECT_EQ(VeskCanAccessAuthW(aut.c_str(), ToWchar16(u"eve"), &status, &grant), VESK_OK);
    EXPECT_EQ(status, 1080u);
    // Path lists from RdConf.ini, read with the configuration key.
    EXPECT_EQ(VeskInsertNotEncPath(), VESK_OK);
    EXPECT_EQ(VeskInsertRdPath(), VESK_OK);
    // Failures trace too: a key the driver no longer has, a refused send.
    EXPECT_EQ(VeskDelAllKey(), VESK_OK);
    EXPECT_EQ(VeskEncryptFileW(doc.c_str(), copy.c_str()), VESK_E_NO_KEY);
    driver_->FailCommand(10, static_cast<int32_t>(0x80070057));
    EXPECT_EQ(VeskInsertKey(reinterpret_cast<const uint8_t*>(keys[0].bytes.data()), 20, 1, 1), VESK_E_PORT_SEND);
    scan.Pause();

    ASSERT_GE(auth_->Requests().size(), 2u) << "the server was not asked";
    const auto state = driver_->State();
    EXPECT_FALSE(state.notEncPaths.empty()) << "RdConf.ini was not read";

    const std::vector<std::string> forms = LeakForms(secrets);
    const std::string trace = sandbox_->ReadDebugOutput();
    const std::string errorLog = ReadFile(sandbox_->ErrorLogPath());
    EXPECT_NE(trace.find("LEVEL=4"), std::string::npos) << "no trace record was written";
    EXPECT_NE(errorLog.find("ERRORLEVEL=LEVEL_ERROR"), std::string::npos) << "no error.log record was written";
    EXPECT_EQ(LeaksIn(trace, forms), "") << "in the trace";
    EXPECT_EQ(LeaksIn(errorLog, forms), "") << "in error.log";

#if defined(_WIN32)
    // No sanitizer allocator to look into on Windows: traces and logs are
    // what this build checks.
    if (!scanMemory) return;
#endif
    if (!scanMemory) GTEST_SKIP() << "released memory is looked into only in AddressSanitizer builds";
    EXPECT_GT(scan.BlocksSeen(), 100u);
    for (const auto& hit : scan.Hits()) {
        ADD_FAILURE() << "a released block of " << hit.blockSize << " bytes still held secret " << hit.secret;
    }
}

// An engine that goes away without a teardown (an early return, an
// exception) still releases no key bytes: not in its own state, not in the
// libcrypto context of the AES fallback.
TEST_F(Secrets, EngineReleasedWithoutTeardownLeavesNoKeyInFreedMemory) {
    if (!FreedMemoryScan::Available()) GTEST_SKIP() << "needs an AddressSanitizer build";
    const std::vector<TestKey> keys = RunKeys();
    std::vector<std::string> secrets;
    for (const TestKey& key : keys) secrets.push_back(key.bytes);
    FreedMemoryScan scan(secrets);
    for (bool fallback : {false, true}) {
        for (const TestKey& key : keys) {
            auto engine = std::make_unique<CipherEngine>();
            engine->state().forceAesFallback = fallback;
            EXPECT_TRUE(CipherInit(*engine, reinterpret_cast<const uint8_t*>(key.bytes.data()),
                                   static_cast<uint32_t>(key.bytes.size()), key.algorithm));
            std::string data = PatternBytes(8192, 3);
            CipherProcessContent(*engine, reinterpret_cast<uint8_t*>(data.data()), data.size(), 1, false);
            engine.reset();
        }
    }
    scan.Pause();
    EXPECT_GT(scan.BlocksSeen(), 0u);
    for (const auto& hit : scan.Hits()) {
        ADD_FAILURE() << "a released block of " << hit.blockSize << " bytes still held the key " << keys[hit.secret].name;
    }
}

#if !defined(_WIN32)
// The tool stack runs from a POSIX shell script.
// The vesk tool over its development stack: every algorithm's key made
// current, files encrypted, inspected, verified and decrypted, an
// authorization file asked about, a generated key loaded, and the tool's own
// demo. Its output, the library's trace and every error.log of the stack
// hold none of the stack's keys or its configuration key.
TEST(SecretsOfTheTool, VeskRunPrintsAndLogsNoKey) {
    const std::string vesk = std::string(ZAVIK_BINARY_DIR) + "/tools/vesk/vesk";
    if (!FileExists(vesk)) GTEST_SKIP() << "the vesk tool is not built";
    Sandbox& sandbox = Sandbox::Get();
    const std::string work = sandbox.TestDir();
    // Socket paths below the stack root must stay short.
    std::string rootTemplate = "/tmp/zvk-XXXXXX";
    ASSERT_NE(mkdtemp(rootTemplate.data()), nullptr);
    const std::string root = rootTemplate;
    struct RemoveRoot {
        std::string path;
        ~RemoveRoot() { fs::remove_all(path); }
    } removeRoot{root};
    const std::string script = work + "/run.sh";
    WriteFile(script,
              "V='" + vesk + "'\n"
              "R='" + root + "'\n"
              "unset ZAVIK_ROOT\n"
              "export ZAVIK_DEBUG_OUTPUT='" + work + "/debug.log'\n"
              "eval \"$($V dev up --root \"$R\")\" || exit 3\n"
              "mkdir -p \"$R/docs\"\n"
              "head -c 70000 /dev/urandom > \"$R/docs/a.bin\"\n"
              "echo 'a short note' > \"$R/docs/note.txt\"\n"
              "for alg in seal rc4 aes sm4; do\n"
              "  $V encrypt --alg $alg -r \"$R/docs\"\n"
              "  $V info \"$R/docs/a.bin\"\n"
              "  $V --json info \"$R/docs/note.txt\"\n"
              "  $V verify \"$R/docs\"\n"
              "  $V inventory \"$R/docs\"\n"
              "  $V decrypt -r \"$R/docs\"\n"
              "done\n"
              "$V authfile \"$R/docs/note.txt\" \"$R/docs/note.aut\"\n"
              "$V auth-check --user somebody-else \"$R/docs/note.aut\"\n"
              "$V driver key add --type 1 --alg rc4 --generate --save \"$R/extra.key\"\n"
              "$V driver status\n"
              "$V whoami\n"
              "$V dev down --root \"$R\"\n"
              "$V demo --root \"$R/demo-root\"\n"
              "exit 0\n");
    const int status = RunShell("sh '" + script + "' > '" + work + "/out.txt' 2>&1 < /dev/null");
    const std::string output = ReadFile(work + "/out.txt");
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("demo: PASS"), std::string::npos) << output;
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("\nencrypted 2 file(s)"), 4u) << output;
    EXPECT_EQ(count("\ndecrypted 2 file(s)"), 4u) << output;

    // The stack's secrets, from its own files.
    std::vector<std::string> secrets;
    for (const std::string& keys : {root + "/var/lib/zavik-dev/keys", root + "/demo-root/var/lib/zavik-dev/keys"}) {
        for (const auto& entry : fs::directory_iterator(keys)) secrets.push_back(ReadFile(entry.path().string()));
    }
    secrets.push_back(ReadFile(root + "/extra.key"));
    std::smatch match;
    for (const std::string& ini : {root + "/etc/zavik/ZavikDeploy.ini", root + "/demo-root/etc/zavik/ZavikDeploy.ini"}) {
        const std::string text = ReadFile(ini);
        ASSERT_TRUE(std::regex_search(text, match, std::regex("ConfigKey=([^\r\n]+)")));
        secrets.push_back(match[1]);
    }
    ASSERT_GE(secrets.size(), 12u);
    const std::vector<std::string> forms = LeakForms(secrets);

    EXPECT_EQ(LeaksIn(output, forms), "") << "in the tool's output";
    if (FileExists(work + "/debug.log")) {
        EXPECT_EQ(LeaksIn(ReadFile(work + "/debug.log"), forms), "") << "in the trace";
    }
    size_t logs = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || (name != "error.log" && entry.path().extension() != ".log")) continue;
        ++logs;
        EXPECT_EQ(LeaksIn(ReadFile(entry.path().string()), forms), "") << "in " << entry.path();
    }
    EXPECT_GT(logs, 0u);
}

#endif

}  // namespace
}  // namespace zavik::test
