#include "rdconf_writer.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "pathpolicy/rdconf.h"
#include "support/sandbox.h"

namespace zavik::test {

// Keep in step with Sandbox::kDefaultDeployIni.
const char kTestConfigKey[] = "TestConfigKey-0123456789abcdefgh";
const char kTestAesIvHex[] = "000102030405060708090A0B0C0D0E0F";

namespace {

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

}  // namespace

std::string Base64Encode(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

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
