// Known-answer data files of tests/resources/vectors: one record per line of
// space-separated name=value pairs; '#' lines name the source.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zavik::test {

using VectorRecord = std::map<std::string, std::string>;

inline std::vector<VectorRecord> LoadVectors(const std::string& name) {
    const std::string path = std::string(ZAVIK_TEST_RESOURCES) + "/vectors/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("missing vector file " + path);
    std::vector<VectorRecord> records;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        VectorRecord record;
        std::string field;
        while (fields >> field) {
            const auto eq = field.find('=');
            if (eq != std::string::npos) record[field.substr(0, eq)] = field.substr(eq + 1);
        }
        records.push_back(record);
    }
    return records;
}

inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string ToHex(const uint8_t* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Deployment settings with the given IVs (hex, empty: left out).
inline std::string DeployIni(const std::string& aesIv, const std::string& sm4Iv) {
    std::string ini = "[Deployment]\n";
    if (!aesIv.empty()) ini += "AesIv=" + aesIv + "\n";
    if (!sm4Iv.empty()) ini += "Sm4Iv=" + sm4Iv + "\n";
    ini += "ConfigKey=TestConfigKey-0123456789abcdefgh\nPrivRangeKey=Zk7#q2\nAnsiCodePage=65001\n";
    return ini;
}

}  // namespace zavik::test
