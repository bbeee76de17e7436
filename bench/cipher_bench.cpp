// Content cipher throughput through CipherProcessContent, as the file
// operations drive it: 4096-byte chunks with their file positions.
//   Content/<algorithm>/<decrypt>/<call size>/<working set>
// The 64 MiB working set streams from memory; 256 KiB stays in cache.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/cipher_state.h"

namespace {

using namespace zavik;

// Deployment settings for the IVs in a private root.
void PrepareRoot() {
    static bool done = false;
    if (done) return;
    done = true;
    const auto root = std::filesystem::temp_directory_path() / "zavik-bench-cipher";
    std::filesystem::create_directories(root / "etc/zavik");
    std::ofstream(root / "etc/zavik/ZavikDeploy.ini")
        << "[Deployment]\nAesIv=000102030405060708090A0B0C0D0E0F\n"
           "Sm4Iv=0F0E0D0C0B0A09080706050403020100\n";
    setenv("ZAVIK_ROOT", root.c_str(), 1);
}

void Content(benchmark::State& state, uint32_t algorithm, uint32_t keyLength, bool fallback) {
    PrepareRoot();
    const bool decrypt = state.range(0) != 0;
    const size_t callSize = size_t(state.range(1));
    const size_t workingSet = size_t(state.range(2));
    std::vector<uint8_t> key(keyLength);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x31 + i);
    CipherEngine engine;
    // The slower path where the CPU offers a faster one: AES through
    // libcrypto, SEAL through the portable generator.
    engine.state().forceAesFallback = fallback;
    engine.state().forceSealPortable = fallback;
    if (!CipherInit(engine, key.data(), keyLength, algorithm)) {
        state.SkipWithError("CipherInit refused");
        return;
    }
    std::vector<uint8_t> data(workingSet);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
    for (auto _ : state) {
        uint32_t chunk = 1;
        for (size_t off = 0; off < data.size(); off += callSize) {
            CipherProcessContent(engine, data.data() + off, callSize, chunk, decrypt);
            chunk += uint32_t(callSize / 4096);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    CipherTeardown(engine);
}

void Args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"decrypt", "call", "set"});
    for (int decrypt : {0, 1}) {
        b->Args({decrypt, 4096, 64 << 20});
        b->Args({decrypt, 1 << 20, 64 << 20});
        b->Args({decrypt, 4096, 256 << 10});
        b->Args({decrypt, 256 << 10, 256 << 10});
    }
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(Content, Seal, kCipherSeal, 20, false)->Apply(Args);
BENCHMARK_CAPTURE(Content, SealPortable, kCipherSeal, 20, true)->Apply(Args);
BENCHMARK_CAPTURE(Content, Rc4, kCipherRc4, 16, false)->Apply(Args);
BENCHMARK_CAPTURE(Content, Aes128Ni, kCipherAes, 16, false)->Apply(Args);
BENCHMARK_CAPTURE(Content, Aes256Ni, kCipherAes, 32, false)->Apply(Args);
BENCHMARK_CAPTURE(Content, Aes128Fallback, kCipherAes, 16, true)->Apply(Args);
BENCHMARK_CAPTURE(Content, Sm4, kCipherSm4, 16, false)->Apply(Args);

// Key set-up: SEAL tables (159 compressions), RC4/SM4 keystreams, AES schedule.
void Init(benchmark::State& state, uint32_t algorithm, uint32_t keyLength) {
    PrepareRoot();
    std::vector<uint8_t> key(keyLength);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x41 + i);
    for (auto _ : state) {
        CipherEngine engine;
        benchmark::DoNotOptimize(CipherInit(engine, key.data(), keyLength, algorithm));
        CipherTeardown(engine);
    }
}
BENCHMARK_CAPTURE(Init, Seal, kCipherSeal, 20);
BENCHMARK_CAPTURE(Init, Rc4, kCipherRc4, 16);
BENCHMARK_CAPTURE(Init, Aes128, kCipherAes, 16);
BENCHMARK_CAPTURE(Init, Sm4, kCipherSm4, 16);

}  // namespace
