// PrivRange.dat of the test machine: where it lives and how the tests write it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/sandbox.h"

namespace zavik::test {

// Six-byte scrambling key of the sandbox's deployment settings.
inline constexpr char kSandboxPrivRangeKey[] = "Zk7#q2";

// The common application data folder's Zavik folder: inside the sandbox on
// POSIX; on Windows the machine's own, which cannot be relocated.
inline std::string PrivRangeFolder() {
#if defined(_WIN32)
    const char* data = std::getenv("ProgramData");
    return std::string(data != nullptr ? data : "C:/ProgramData") + "/Zavik";
#else
    return Sandbox::Get().Path("var/lib/Zavik");
#endif
}

inline std::string PrivRangePath() { return PrivRangeFolder() + "/PrivRange.dat"; }

// Writes PrivRange.dat holding `plain` scrambled with the sandbox key.
inline void WritePrivRange(const std::string& plain) {
    std::filesystem::create_directories(PrivRangeFolder());
    std::string scrambled = plain;
    for (size_t i = 0; i < scrambled.size(); ++i) scrambled[i] ^= kSandboxPrivRangeKey[i % 6];
    WriteFile(PrivRangePath(), scrambled);
}

inline void RemovePrivRange() {
    std::error_code ec;
    std::filesystem::remove(PrivRangePath(), ec);
}

}  // namespace zavik::test
