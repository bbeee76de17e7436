// Header read and decode per file (VeskGetEnFileInfoExW on real files), and
// the in-memory parts: CRC and decode.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enfile/header.h"
#include "enfile/inspect.h"
#include "frame/wtext.h"
#include "vesk.h"

namespace {

using namespace zavik;

EnFileHeader MakeHeader(uint32_t n) {
    EnFileHeader h;
    std::memset(&h, 0, sizeof(h));
    std::memcpy(h.label, kHeaderLabel, sizeof(h.label));
    std::memcpy(h.labelSuffix, kHeaderLabelSuffix, sizeof(h.labelSuffix));
    std::memcpy(h.magic, kHeaderMagic, sizeof(h.magic));
    h.version = kHeaderVersion;
    h.fileType = kFileTypeEncrypted;
    h.creationTime = 132594016890000000ull + n;
    h.secondTime = h.creationTime;
    std::memcpy(h.author, "bench-user", 10);
    std::memcpy(h.holder, "bench-user", 10);
    h.fileId[0] = uint8_t(n);
    std::memset(h.fill, kHeaderFill, sizeof(h.fill));
    SealHeader(&h);
    return h;
}

const std::vector<std::u16string>& Files() {
    static std::vector<std::u16string> files = [] {
        const auto root = std::filesystem::temp_directory_path() / "zavik-bench-header";
        std::filesystem::create_directories(root / "etc/zavik");
        std::ofstream(root / "etc/zavik/ZavikDeploy.ini") << "[Deployment]\n";
        setenv("ZAVIK_ROOT", root.c_str(), 1);
        std::vector<std::u16string> out;
        for (uint32_t i = 0; i < 256; ++i) {
            const auto path = root / ("doc" + std::to_string(i) + ".enc");
            const EnFileHeader h = MakeHeader(i);
            std::ofstream f(path, std::ios::binary);
            f.write(reinterpret_cast<const char*>(&h), sizeof(h));
            f << std::string(8192, 'c');
            const std::string s = path.string();
            out.emplace_back(s.begin(), s.end());
        }
        return out;
    }();
    return files;
}

void ReadAndDecodePerFile(benchmark::State& state) {
    const auto& files = Files();
    size_t i = 0;
    EnFileInfoEx info;
    for (auto _ : state) {
        const auto* path = zavik::ToWchar16(files[i++ % files.size()].c_str());
        if (VeskGetEnFileInfoExW(path, &info) != 0) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(info);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(ReadAndDecodePerFile);

void IsEncryptedPerFile(benchmark::State& state) {
    const auto& files = Files();
    size_t i = 0;
    uint32_t encrypted = 0;
    for (auto _ : state) {
        const auto* path = zavik::ToWchar16(files[i++ % files.size()].c_str());
        VeskIsEncryptFileExW(path, &encrypted);
        benchmark::DoNotOptimize(encrypted);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(IsEncryptedPerFile);

void DecodeInMemory(benchmark::State& state) {
    EnFileHeader h = MakeHeader(1);
    EnFileInfoEx info;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeEnFileInfo(h, kHeaderSize, info.info, &info, false));
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(DecodeInMemory);

void Crc(benchmark::State& state) {
    EnFileHeader h = MakeHeader(2);
    for (auto _ : state) benchmark::DoNotOptimize(HeaderCrc(&h));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kHeaderSize));
}
BENCHMARK(Crc);

}  // namespace
