// What the portable timing programs (cipher_run, filecore_run) share: a
// clock, the median, and the deployment settings file, which lives in the
// system folder on Windows and below ZAVIK_ROOT elsewhere. They build for
// every target from one source, so no Google Benchmark here.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/backend.h"

namespace zavik::bench {

inline double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Writes the [Deployment] section `lines` to where the library reads it.
// `root` is the private ZAVIK_ROOT of a POSIX run; Windows has one system
// folder (that of the Wine prefix under Wine), whose settings file this
// replaces: the Windows programs belong in a Wine prefix or on a test machine.
inline bool WriteDeploySettings(const std::string& root, const std::string& lines) {
#if !defined(_WIN32)
    if (!root.empty()) {
        std::error_code error;
        std::filesystem::create_directories(root + "/etc/zavik", error);
        if (error) return false;
        setenv("ZAVIK_ROOT", root.c_str(), 1);
    }
#else
    (void)root;
#endif
    const std::string path = platform::DeploySettingsPath();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const std::string text = "[Deployment]\n" + lines;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace zavik::bench
