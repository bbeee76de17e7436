// Content cipher throughput through CipherProcessContent in 1 MiB calls over
// a 64 MiB working set, as the file engine drives it. Builds for POSIX and
// Windows from this one source, so the two builds can be set side by side
// (bench/run_windows.sh).
//
//   cipher_run [--reps N] [--mib M] [--root DIR] [--only NAME]
//
// Per row: one warm-up pass, then N timed passes (default 5) over M MiB
// (default 64, at least 2); prints "row=<name> median_s=<s> mib_s=<MiB/s>". DIR is the
// private ZAVIK_ROOT of a POSIX run (default: below the temporary folder).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/cipher.h"
#include "crypto/cipher_state.h"
#include "run_timing.h"

namespace {

using namespace zavik;

struct Row {
    const char* name;
    uint32_t algorithm;
    uint32_t keyLength;
    bool fallback;  // AES through the system's block cipher, SEAL portable
    bool decrypt;
};

constexpr Row kRows[] = {
    {"SEAL/encrypt", kCipherSeal, 20, false, false},
    {"SEAL-portable/encrypt", kCipherSeal, 20, true, false},
    {"RC4/encrypt", kCipherRc4, 16, false, false},
    {"AES-128-NI/encrypt", kCipherAes, 16, false, false},
    {"AES-128-NI/decrypt", kCipherAes, 16, false, true},
    {"AES-256-NI/encrypt", kCipherAes, 32, false, false},
    {"AES-256-NI/decrypt", kCipherAes, 32, false, true},
    {"AES-128-fallback/encrypt", kCipherAes, 16, true, false},
    {"AES-128-fallback/decrypt", kCipherAes, 16, true, true},
    {"SM4/encrypt", kCipherSm4, 16, false, false},
};

constexpr size_t kCall = size_t(1) << 20;

// Runs one row; false when the engine refuses the key or the content.
bool Measure(const Row& row, std::vector<uint8_t>& data, int reps, double* median) {
    std::vector<uint8_t> key(row.keyLength);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x31 + i);
    CipherEngine engine;
    engine.state().forceAesFallback = row.fallback;
    engine.state().forceSealPortable = row.fallback;
    if (!CipherInit(engine, key.data(), row.keyLength, row.algorithm)) return false;
    if (row.algorithm == kCipherAes && engine.state().aesUseNi == row.fallback) {
        std::fprintf(stderr, "cipher_run: %s: the AES instructions are %s\n", row.name,
                     row.fallback ? "in use" : "not available");
        return false;
    }
    if (row.fallback && row.algorithm == kCipherAes && AesNiAvailable()) {
        // The two AES paths must agree over many 512-byte chains, partial
        // block at the end included, before their speeds mean anything.
        CipherEngine ni;
        if (!CipherInit(ni, key.data(), row.keyLength, row.algorithm)) return false;
        std::vector<uint8_t> a(data.begin(), data.begin() + kCall + 700), b = a;
        const bool agree = CipherProcessContent(engine, a.data(), a.size(), 1, row.decrypt) &&
                           CipherProcessContent(ni, b.data(), b.size(), 1, row.decrypt) && a == b;
        CipherTeardown(ni);
        if (!agree) {
            std::fprintf(stderr, "cipher_run: %s disagrees with the AES instructions\n", row.name);
            return false;
        }
    }
    std::vector<double> times;
    bool ok = true;
    for (int rep = -1; rep < reps && ok; ++rep) {  // rep -1 warms up
        const double start = bench::Seconds();
        uint32_t chunk = 1;
        for (size_t off = 0; off < data.size() && ok; off += kCall) {
            ok = CipherProcessContent(engine, data.data() + off, kCall, chunk, row.decrypt);
            chunk += uint32_t(kCall / 4096);
        }
        const double took = bench::Seconds() - start;
        if (rep >= 0) times.push_back(took);
    }
    CipherTeardown(engine);
    *median = bench::Median(times);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    size_t mib = 64;
    std::string root, only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reps" && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else if (arg == "--mib" && i + 1 < argc) {
            mib = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: cipher_run [--reps N] [--mib M] [--root DIR] [--only NAME]\n");
            return 2;
        }
    }
    if (reps < 1 || mib < 2) return 2;  // the path check takes 1 MiB and more
#if !defined(_WIN32)
    if (root.empty()) root = (std::filesystem::temp_directory_path() / "zavik-cipher-run").string();
#endif
    if (!bench::WriteDeploySettings(root,
                                    "AesIv=000102030405060708090A0B0C0D0E0F\n"
                                    "Sm4Iv=0F0E0D0C0B0A09080706050403020100\n")) {
        std::fprintf(stderr, "cipher_run: cannot write the deployment settings\n");
        return 1;
    }
    std::vector<uint8_t> data(mib << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
    int failed = 0;
    for (const Row& row : kRows) {
        if (!only.empty() && only != row.name) continue;
        // Without the AES instructions the NI rows are the fallback again.
        if (row.algorithm == kCipherAes && !row.fallback && !AesNiAvailable()) continue;
        double median = 0;
        if (!Measure(row, data, reps, &median)) {
            std::fprintf(stderr, "cipher_run: %s failed\n", row.name);
            ++failed;
            continue;
        }
        std::printf("row=%s median_s=%.6f mib_s=%.1f\n", row.name, median, double(mib) / median);
        std::fflush(stdout);
    }
    return failed == 0 ? 0 : 1;
}
