// One whole-file operation through the file core that VeskEncryptFileW and
// VeskDecryptFileW run (source opened and locked, temporary file beside the
// destination, content streamed by the pipelined engine, attributes, flush
// and renames), with the content key given directly instead of fetched from
// the driver. Builds for POSIX and Windows from this one source, so the file
// work of the two builds can be set side by side (bench/run_windows.sh).
//
//   filecore_run --alg 1..4 encrypt|decrypt SOURCE DESTINATION [--root DIR]
//
// SOURCE equal to DESTINATION: in place. The header is a block of the
// header's size that decryption skips again. FILE_THREADS in the
// environment is the FileThreads setting (unset: the machine decides).
// Prints "seconds=<s> stream_s=<s> commit_s=<s> close_s=<s> threads=<n>
// result=<code>": the whole operation, its content streaming, its commit
// (attributes, flush, renames) and the closing of the source.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/filecrypt_core.h"
#include "enfile/header.h"
#include "run_timing.h"

namespace {

using namespace zavik;

// Content keys of the bench, one per algorithm (none has a zero byte).
std::string BenchKey(uint32_t algorithm) {
    switch (algorithm) {
        case kCipherSeal: return "bench SEAL key 20 b.";
        case kCipherRc4: return "bench RC4 key 16";
        case kCipherAes: return "bench AES-256 key of 32 bytes...";
        default: return "bench SM4 key 16";
    }
}

// Arguments are ASCII paths (the script passes Windows ones to the Windows build).
std::u16string Utf16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

constexpr filecrypt::CoreTexts kTexts = {
    "filecore_run: open temp file failed: %d",
    "filecore_run: read failed: %d",
    "filecore_run: write failed: %d",
    "filecore_run: move to backup failed: %d",
    "filecore_run: move in place failed: %d",
    "filecore_run: move failed: %d",
    "filecore_run: cipher refused algorithm %u",
};

struct Phases {
    double stream = 0;
    double commit = 0;
    double close = 0;  // of the source, which in place is the last name of the old file
};

ResultCode Run(uint32_t algorithm, bool decrypt, const std::u16string& source, const std::u16string& destination,
               Phases* phases) {
    const bool inPlace = filecrypt::SamePath(source.c_str(), destination.c_str());
    filecrypt::SourceFile src;
    ResultCode result = src.Open(source.c_str(), "filecore_run: open source failed: %d");
    if (result != VESK_OK) return result;
    const uint64_t size = src.facts().size;
    if (decrypt) {
        if (size < sizeof(EnFileHeader) || !platform::FileSeek(src.file(), sizeof(EnFileHeader))) {
            return VESK_E_FILE_READ;
        }
    }
    filecrypt::TempOutput temp;
    result = temp.Open(destination.c_str(), source.c_str(), kTexts);
    if (result != VESK_OK) return result;
    if (!decrypt) {
        EnFileHeader header;
        std::memset(&header, 0, sizeof header);
        if (!platform::FileWrite(temp.file(), &header, sizeof header)) return VESK_E_FILE_WRITE;
    }
    const std::string key = BenchKey(algorithm);
    CipherEngine engine;
    if (!CipherInit(engine, reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()), algorithm)) {
        return VESK_E_NO_KEY;
    }
    filecrypt::StreamPlan plan;
    plan.decrypt = decrypt;
    plan.expected = decrypt ? size - sizeof(EnFileHeader) : size;
    plan.inOffset = decrypt ? sizeof(EnFileHeader) : 0;
    plan.outOffset = decrypt ? 0 : sizeof(EnFileHeader);
    plan.sourceGoes = inPlace;
    uint64_t content = 0;
    const double streamStart = bench::Seconds();
    result = filecrypt::StreamContent(src.file(), temp.file(), engine, plan, kTexts, &content);
    phases->stream = bench::Seconds() - streamStart;
    CipherTeardown(engine);
    if (result != VESK_OK) return result;
    if (content != plan.expected) return VESK_E_FILE_READ;
    result = src.CheckUnchanged(source.c_str());
    if (result != VESK_OK) return result;
    const double commitStart = bench::Seconds();
    result = temp.Commit(source.c_str(), destination.c_str(), inPlace, src.facts(),
                         inPlace ? filecrypt::ResultMode::LikeSource : filecrypt::ResultMode::NewFile, kTexts);
    phases->commit = bench::Seconds() - commitStart;
    const double closeStart = bench::Seconds();
    platform::FileClose(src.file());
    phases->close = bench::Seconds() - closeStart;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    uint32_t algorithm = 0;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--alg" && i + 1 < argc) {
            algorithm = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            rest.push_back(arg);
        }
    }
    if (algorithm < 1 || algorithm > 4 || rest.size() != 3 || (rest[0] != "encrypt" && rest[0] != "decrypt")) {
        std::fprintf(stderr, "usage: filecore_run --alg 1..4 encrypt|decrypt SOURCE DESTINATION [--root DIR]\n");
        return 2;
    }
#if !defined(_WIN32)
    if (root.empty()) root = (std::filesystem::temp_directory_path() / "zavik-filecore-run").string();
#endif
    std::string settings = "AesIv=00112233445566778899AABBCCDDEEFF\nSm4Iv=FFEEDDCCBBAA99887766554433221100\n";
    if (const char* threads = std::getenv("FILE_THREADS"); threads != nullptr && *threads != '\0') {
        settings += std::string("FileThreads=") + threads + "\n";
    }
    if (!bench::WriteDeploySettings(root, settings)) {
        std::fprintf(stderr, "filecore_run: cannot write the deployment settings\n");
        return 1;
    }
    const uint64_t size = std::filesystem::file_size(rest[1]);
    const uint32_t threads = filecrypt::CipherThreads(size);
    const double start = bench::Seconds();
    Phases phases;
    const ResultCode result = Run(algorithm, rest[0] == "decrypt", Utf16(rest[1]), Utf16(rest[2]), &phases);
    const double seconds = bench::Seconds() - start;
    std::printf("seconds=%.6f stream_s=%.6f commit_s=%.6f close_s=%.6f threads=%u result=%u\n", seconds, phases.stream,
                phases.commit, phases.close, threads, unsigned(result));
    return result == VESK_OK ? 0 : 1;
}
