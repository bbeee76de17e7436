// Shared set-up of the file-operation tests: the sandbox with a driver peer
// holding a key of each kind and a tray peer naming the current account,
// plus helpers that read headers and check files byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "enfile/header.h"
#include "frame/wtext.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "support/driver_peer.h"
#include "support/filecrypt_known.h"
#include "support/sandbox.h"
#include "support/tray_peer.h"
#include "vesk.h"

namespace zavik::test {

// A content key of each algorithm the driver can hand out.
struct TestKey {
    const char* name;
    uint32_t algorithm;
    std::string bytes;
};

inline const std::vector<TestKey>& TestKeys() {
    static const std::vector<TestKey> keys = {
        {"Seal", 1, "SEAL-key-20-bytes-!!"},
        {"Rc4", 2, "rc4 content key."},
        {"Aes128", 3, "aes-128 key 16 b"},
        {"Aes256", 3, "aes-256 content key, 32 bytes..."},
        {"Sm4", 4, "sm4 content key."},
    };
    return keys;
}

// A UTF-16 path whose c_str() is what the W exports take (wchar16 is
// wchar_t on Windows, char16_t elsewhere).
struct WText : std::u16string {
    WText(std::u16string text) : std::u16string(std::move(text)) {}
    const wchar16* c_str() const { return ToWchar16(std::u16string::c_str()); }
};

class FileOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_ = &Sandbox::Get();
        sandbox_->DefaultDeploy();
        for (const std::string& path : ZavikVerConPaths()) std::remove(path.c_str());
        dir_ = sandbox_->TestDir();
        account_ = Sandbox::CurrentAccount();
        driver_ = std::make_unique<DriverPeer>();
        UserInfo user;
        std::memset(&user, 0, sizeof user);
        std::strncpy(user.accountName, account_.c_str(), sizeof user.accountName - 1);
        driver_->SetUserInfo(user);
        tray_ = std::make_unique<TrayPeer>(TrayPeer::Fields(account_, "131072", "3", "12", "Sales"));
        UseKey(TestKeys()[2]);
        UseEnterpriseKey(TestKeys()[4]);
    }
    void TearDown() override {
        faults::Disarm();
        tray_.reset();
        driver_.reset();
    }

    // Makes `key` the current encryption key (type 1).
    void UseKey(const TestKey& key) {
        key_ = key;
        driver_->AddKey(VESK_KEY_ENCRYPTION, key.algorithm, Bytes(key.bytes));
    }
    void UseEnterpriseKey(const TestKey& key) {
        enterpriseKey_ = key;
        driver_->AddKey(VESK_KEY_ENTERPRISE, key.algorithm, Bytes(key.bytes));
    }
    static std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    WText WPath(const std::string& name) const { return WText(U16(Path(name))); }
    std::vector<std::string> Names() const { return ListNames(dir_); }

    // Where the library reads ZavikVerCon.ini: the system folder of either
    // kind (the real ones on Windows, the sandbox's elsewhere).
    static std::vector<std::string> ZavikVerConPaths() {
        std::vector<std::string> paths;
        for (platform::Folder kind : {platform::Folder::System, platform::Folder::System32Bit}) {
            std::string path;
            if (platform::FolderIniPath(kind, u"ZavikVerCon.ini", path) &&
                std::find(paths.begin(), paths.end(), path) == paths.end()) {
                paths.push_back(path);
            }
        }
        return paths;
    }
    void WriteZavikVerCon(const std::string& text) const {
        for (const std::string& path : ZavikVerConPaths()) WriteFile(path, text);
    }

    Sandbox* sandbox_ = nullptr;
    std::string dir_;
    std::string account_;
    std::unique_ptr<DriverPeer> driver_;
    std::unique_ptr<TrayPeer> tray_;
    TestKey key_;
    TestKey enterpriseKey_;
};

// The header of an encrypted file's bytes.
inline EnFileHeader HeaderOf(const std::string& file) {
    EnFileHeader header;
    if (file.size() < sizeof header) throw std::runtime_error("file shorter than a header");
    std::memcpy(&header, file.data(), sizeof header);
    return header;
}

// CRC check by the independent CRC: the stored value over the header with
// its CRC field zero.
inline bool CrcVerifies(EnFileHeader header) {
    uint32_t stored = header.headerCrc;
    header.headerCrc = 0;
    return known::Crc32(&header, sizeof header) == stored;
}

// Deciphers the content of an encrypted file without the decryption export:
// RC4, AES and SM4 by the independent implementations, SEAL by the engine's
// keystream function at each chunk's own position.
inline std::string DecipherContent(const TestKey& key, const std::string& content) {
    if (key.algorithm != kCipherSeal) return known::BlockCipher(key.algorithm, key.bytes, content, false);
    std::string plain = content;
    CipherEngine engine;
    if (!CipherInit(engine, reinterpret_cast<const uint8_t*>(key.bytes.data()),
                    static_cast<uint32_t>(key.bytes.size()), key.algorithm)) {
        throw std::runtime_error("SEAL key refused");
    }
    for (size_t at = 0; at < plain.size(); at += 4096) {
        size_t n = std::min<size_t>(4096, plain.size() - at);
        CipherProcessSeal(engine, reinterpret_cast<uint8_t*>(plain.data() + at), n,
                          static_cast<uint32_t>(4096 + at));
    }
    CipherTeardown(engine);
    return plain;
}

// The inverse: content for a file built byte by byte in a test.
inline std::string EncipherContent(const TestKey& key, const std::string& plain) {
    if (key.algorithm != kCipherSeal) return known::BlockCipher(key.algorithm, key.bytes, plain, true);
    return DecipherContent(key, plain);  // the SEAL keystream is XORed
}

// Runs `operation` with the n-th fallible platform call failing, for n = 1, 2,
// ... until it runs without the fault firing. After each failing run
// `checkFailed(result, point)` checks the files; after each run that
// succeeded in spite of the fault, `checkSucceeded(point)`. `reset()` restores the starting
// files before every run. Returns the number of runs.
template <typename Op, typename Reset, typename Failed, typename Succeeded>
unsigned RunWithEveryFault(Op operation, Reset reset, Failed checkFailed, Succeeded checkSucceeded) {
    unsigned n = 1;
    for (;; ++n) {
        reset();
        faults::Arm(faults::Point::Any, n, 5 /* EIO */);
        ResultCode result = operation();
        bool fired = faults::Fired();
        faults::Point point = faults::FiredPoint();
        faults::Disarm();
        SCOPED_TRACE("fault at call " + std::to_string(n) + " (" + faults::PointName(point) + ")");
        if (result == VESK_OK) {
            checkSucceeded(point);
        } else {
            EXPECT_TRUE(fired) << "result " << result << " without a fault";
            checkFailed(result, point);
        }
        if (!fired) break;
        if (::testing::Test::HasFatalFailure() || n > 2000) break;
    }
    return n;
}

}  // namespace zavik::test
