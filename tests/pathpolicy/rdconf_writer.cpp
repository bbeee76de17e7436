#include "rdconf_writer.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <stdexcept>

#include "pathpolicy/rdconf.h"
#include "support/sandbox.h"

namespace zavik::test {

// Keep in step with Sandbox::kDefaultDeployIni.
const char kTestConfigKey[] = "TestConfigKey-0123456789abcdefgh";
const char kTestAesIvHex[] = "000102030405060708090A0B0C0D0E0F";

namespace {

#if defined(_WIN32)
// CNG's AES block function, with the 128-bit cipher feedback done here: Wine's
// CNG knows only the one-byte feedback size.
std::string AesCfb128Encrypt(const std::string& plain, const std::string& key) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
        throw std::runtime_error("AES provider unavailable");
    }
    struct CloseAlgorithm {
        BCRYPT_ALG_HANDLE handle;
        ~CloseAlgorithm() { BCryptCloseAlgorithmProvider(handle, 0); }
    } closeAlgorithm{algorithm};
    BCRYPT_KEY_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptSetProperty(algorithm, BCRYPT_CHAINING_MODE,
                                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                                          sizeof(BCRYPT_CHAIN_MODE_ECB), 0)) ||
        !BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(algorithm, &handle, nullptr, 0,
                                                   reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                                                   static_cast<ULONG>(key.size()), 0))) {
        throw std::runtime_error("AES key setup failed");
    }
    struct DestroyKey {
        BCRYPT_KEY_HANDLE handle;
        ~DestroyKey() { BCryptDestroyKey(handle); }
    } destroyKey{handle};
    std::string out;
    for (size_t start = 0; start < plain.size(); start += 512) {
        UCHAR feedback[16];
        for (int i = 0; i < 16; ++i) {
            feedback[i] = static_cast<UCHAR>(std::stoi(std::string(kTestAesIvHex + 2 * i, 2), nullptr, 16));
        }
        const size_t end = std::min(plain.size(), start + 512);
        for (size_t at = start; at < end; at += 16) {
            UCHAR stream[16];
            ULONG written = 0;
            if (!BCRYPT_SUCCESS(BCryptEncrypt(handle, feedback, sizeof feedback, nullptr, nullptr, 0, stream,
                                              sizeof stream, &written, 0)) ||
                written != sizeof stream) {
                throw std::runtime_error("AES failed");
            }
            for (size_t i = 0; i < 16 && at + i < end; ++i) {
                feedback[i] = static_cast<UCHAR>(static_cast<UCHAR>(plain[at + i]) ^ stream[i]);
                out.push_back(static_cast<char>(feedback[i]));
            }
        }
    }
    return out;
}

#else
std::string AesCfb128Encrypt(const std::string& plain, const std::string& key) {
    unsigned char iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(std::stoi(std::string(kTestAesIvHex + 2 * i, 2), nullptr, 16));
    std::string out;
    for (size_t start = 0; start < plain.size(); start += 512) {
        std::string block = plain.substr(start, 512);
        std::string cipher(block.size(), '\0');
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        if (ctx == nullptr ||
            EVP_EncryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), iv) != 1 ||
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                              reinterpret_cast<const unsigned char*>(block.data()),
                              static_cast<int>(block.size())) != 1) {
            EVP_CIPHER_CTX_free(ctx);
            throw std::runtime_error("AES-CFB failed");
        }
        EVP_CIPHER_CTX_free(ctx);
        out += cipher;
    }
    return out;
}

#endif

}  // namespace

#if defined(_WIN32)
std::string Base64Encode(const std::string& bytes) {
    if (bytes.empty()) return std::string();
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD size = 0;
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &size)) {
        throw std::runtime_error("Base64 failed");
    }
    std::string out(size, '\0');
    if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, out.data(), &size)) {
        throw std::runtime_error("Base64 failed");
    }
    out.resize(strlen(out.c_str()));
    return out;
}

#else
std::string Base64Encode(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

#endif

std::string EncipherConfigValue(const std::string& plain, const std::string& key) {
    if (key.size() != 32) throw std::invalid_argument("config key must have 32 characters");
    return Base64Encode(AesCfb128Encrypt(plain, key));
}

std::string IniText(const std::vector<IniSection>& sections) {
    std::string text;
    for (const IniSection& section : sections) {
        text += "[" + section.name + "]\n";
        for (const auto& [key, value] : section.values) text += key + "=" + value + "\n";
    }
    return text;
}

RdConfFile::RdConfFile() : folder_(Sandbox::Get().TestDir() + "/") { SetRdConfFolderForTesting(folder_); }

RdConfFile::~RdConfFile() { SetRdConfFolderForTesting(""); }

void RdConfFile::Write(const std::vector<IniSection>& sections) const { WriteText(IniText(sections)); }

void RdConfFile::WriteText(const std::string& text) const { WriteFile(folder_ + "RdConf.ini", text); }

}  // namespace zavik::test
