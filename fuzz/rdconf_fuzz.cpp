// RdConf.ini as outside input: the ini text, its Base64 values and the
// NOT_ENC entry syntax, through the reader and the three list builders.
// The input is used three ways: as Base64 text, as an entry text, and as
// the whole RdConf.ini of a private sandbox root.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "pathpolicy/pathlist.h"
#include "pathpolicy/rdconf.h"

namespace {

namespace fs = std::filesystem;

// Deployment settings of the fuzz sandbox (the values of the test sandbox).
constexpr char kDeployIni[] =
    "[Deployment]\n"
    "AesIv=000102030405060708090A0B0C0D0E0F\n"
    "ConfigKey=TestConfigKey-0123456789abcdefgh\n";

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A private root with deployment settings and the fixed folders; removed
// when the process ends. `folder` receives RdConf.ini (trailing separator).
struct FuzzSandbox {
    fs::path root;
    std::string folder;

    FuzzSandbox() {
        root = fs::temp_directory_path() / ("rdconf-fuzz-" + std::to_string(std::random_device{}()));
        for (const char* dir : {"etc/zavik", "var/lib", "usr", "opt", "home/Desktop", "home/Documents", "tmp", "conf"}) {
            fs::create_directories(root / dir);
        }
        WriteText(root / "etc/zavik/ZavikDeploy.ini", kDeployIni);
        setenv("ZAVIK_ROOT", root.c_str(), 1);
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        unsetenv("ZAVIK_DEBUG_OUTPUT");
        folder = (root / "conf").string() + "/";
        zavik::SetRdConfFolderForTesting(folder);
    }
    ~FuzzSandbox() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const FuzzSandbox sandbox;
    const std::string& folder = sandbox.folder;
    const char* text = reinterpret_cast<const char*>(data);

    std::vector<uint8_t> decoded = zavik::DecodeConfigBase64(text, size);
    if (decoded.size() > zavik::kConfigValueBytes) std::abort();

    std::u16string entry;
    for (size_t i = 0; i + 1 < size; i += 2) entry.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    zavik::NotEncFields fields = zavik::ParseNotEncEntry(entry);
    if (fields.path.size() > entry.size() || fields.extension.size() > entry.size()) std::abort();

    // The whole-file path costs a file write, the settings read and the
    // folder lookups of three builders, a hundred times the decoders above:
    // one input in 64 (by a hash of its bytes, so runs stay reproducible)
    // takes it, and the decoders get most executions.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    if ((hash & 63) != 0) return 0;
    WriteText(folder + "RdConf.ini", std::string(text, size));
    for (const zavik::NotEncEntry& item : zavik::BuildNotEncList()) {
        if (item.ExtensionBytes() > 20) std::abort();
    }
    zavik::BuildRdList();
    zavik::BuildNotRdList();
    return 0;
}
