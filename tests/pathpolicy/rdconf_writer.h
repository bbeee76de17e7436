// Writes RdConf.ini files for the tests: values enciphered with AES-256-CFB128
// (restarting every 512 bytes) and Base64-encoded by the system's own
// libraries (OpenSSL; on Windows CNG's AES and crypt32), so the reader is
// checked against an independent writer.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zavik::test {

// The sandbox's ConfigKey and AesIv settings.
extern const char kTestConfigKey[];
extern const char kTestAesIvHex[];

// Base64 of `plain` enciphered with `key` (32 characters).
std::string EncipherConfigValue(const std::string& plain, const std::string& key = kTestConfigKey);
// Standard Base64 of raw bytes.
std::string Base64Encode(const std::string& bytes);

struct IniSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;  // key, stored value
};
// Ini text of the sections, in order.
std::string IniText(const std::vector<IniSection>& sections);

// Points the reader at a fresh folder of the running test and writes
// RdConf.ini there; ~RdConfFile restores the default location.
class RdConfFile {
public:
    RdConfFile();
    ~RdConfFile();
    void Write(const std::vector<IniSection>& sections) const;
    void WriteText(const std::string& text) const;
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

}  // namespace zavik::test
