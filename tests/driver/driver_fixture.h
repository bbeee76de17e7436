// Shared set-up of the driver channel tests: a clean debug output and
// error.log, no armed fault, and helpers to read what reached the driver.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "support/sandbox.h"

namespace zavik::test {

// HRESULTs the port reports.
inline constexpr int32_t kNoSocketStatus = static_cast<int32_t>(0x80070002);
inline constexpr int32_t kNoKeyStatus = static_cast<int32_t>(0x80070490);

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        Sandbox& sandbox = Sandbox::Get();
        sandbox.DefaultDeploy();
        sandbox.ClearDebugOutput();
        std::remove(sandbox.ErrorLogPath().c_str());
        faults::Disarm();
    }
    void TearDown() override { faults::Disarm(); }

    static std::string Trace() { return Sandbox::Get().ReadDebugOutput(); }
    static std::string ErrorLog() {
        std::string path = Sandbox::Get().ErrorLogPath();
        return FileExists(path) ? ReadFile(path) : std::string();
    }
};

inline std::vector<uint8_t> Le32(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return out;
}

inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline uint32_t GetFromLe(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

inline size_t Count(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

}  // namespace zavik::test
