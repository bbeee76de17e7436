#include "reliability_common.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace zavik::test {

std::string WholeProblem(const std::string& bytes, const std::string& plain) {
    if (bytes == plain) return "";
    if (bytes.size() < sizeof(EnFileHeader)) return "neither the plain content nor an encrypted file";
    const EnFileHeader header = HeaderOf(bytes);
    if (!IsEnFileHeader(&header)) return "neither the plain content nor an encrypted file";
    if (!CrcVerifies(header)) return "encrypted file with a broken header CRC";
    if (header.plaintextSize != static_cast<uint32_t>(plain.size())) return "wrong plaintext size";
    if (bytes.size() != sizeof(EnFileHeader) + plain.size()) return "encrypted file of the wrong length";
    for (const TestKey& key : TestKeys()) {
        if (known::CheckValue(key.bytes) != header.keyCheckValue || key.algorithm != header.algorithm) continue;
        if (DecipherContent(key, bytes.substr(sizeof(EnFileHeader))) == plain) return "";
        return std::string("content does not decipher with the ") + key.name + " key";
    }
    return "encrypted with an unknown key";
}

bool ReadWhole(const std::string& path, std::string& out) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    out.clear();
    std::fseek(file, 0, SEEK_END);
    long size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    if (size > 0) {
        out.resize(static_cast<size_t>(size));
        out.resize(std::fread(out.data(), 1, out.size(), file));
    }
    std::fclose(file);
    return true;
}

long ReadChildResult(const std::string& resultFile) {
    std::ifstream in(resultFile);
    long code = -1;
    if (!(in >> code)) return -1;
    return code;
}

}  // namespace zavik::test
