// PrivRange.dat: the privileged viewing range, scrambled by a repeating
// six-byte key shared with the component that writes it.
#include <cstring>
#include <memory>
#include <string>

#include "access/access.h"
#include "frame/trace.h"
#include "platform/handle.h"
#include "platform/platform.h"

namespace zavik {
namespace {

using Block = platform::UniqueBlock<uint8_t>;

constexpr size_t kScrambleKeySize = 6;

// CommonAppData + "\Zavik\PrivRange.dat"; the folder is created when
// missing, and a failure to create it is left to the existence test.
bool PrivRangePath(std::u16string& path) {
    std::u16string folder;
    if (!platform::KnownFolder(platform::Folder::CommonAppData, false, folder)) return false;
    folder += platform::kPathSep;
    folder += u"Zavik";
    platform::MakeDirectory(folder.c_str());
    path = folder;
    path += platform::kPathSep;
    path += u"PrivRange.dat";
    return true;
}

}  // namespace

ResultCode PrivilegeRangePresent() {
    std::u16string path;
    if (!PrivRangePath(path) || !platform::PathExists(path.c_str())) return VESK_E_PRIV_RANGE_MISSING;

    // Without the shared key the file cannot be read: the same answer as a
    // file that cannot be opened, and one record naming the setting.
    const platform::DeploySettingsScope scope;
    const platform::DeploySettings& settings = scope.secrets();
    if (!settings.privRangeKey || settings.privRangeKey->size() != kScrambleKeySize) {
        ZAVIK_TRACE("Vesk--> Deployment setting PrivRangeKey missing or malformed");
        return VESK_E_PRIV_RANGE_OPEN;
    }
    uint8_t key[kScrambleKeySize];
    std::memcpy(key, settings.privRangeKey->data(), kScrambleKeySize);

    ResultCode result = VESK_OK;
    [&] {
        platform::File file;
        if (!platform::FileOpen(path.c_str(), platform::kAccessRead, platform::kShareAll,
                                platform::Disposition::OpenExisting, file)) {
            result = VESK_E_PRIV_RANGE_OPEN;
            return;
        }
        uint64_t size = 0;
        // The range is a small text; the 32-bit size of the original
        // interface bounds it below 4 GiB.
        if (!platform::FileSize(file, &size) || size >= 0xFFFFFFFFull) {
            result = VESK_E_FILE_READ;
            return;
        }
        auto n = static_cast<uint32_t>(size);
        Block in(static_cast<uint8_t*>(platform::AllocZeroed(size_t{n} + 1)));
        Block out(in ? static_cast<uint8_t*>(platform::AllocZeroed(size_t{n} + 1)) : nullptr);
        if (!in || !out) {
            result = VESK_E_NO_MEMORY;
            return;
        }
        uint32_t done = 0;
        while (done < n) {
            uint32_t got = 0;
            if (!platform::FileRead(file, in.get() + done, n - done, &got)) {
                result = VESK_E_FILE_READ;
                return;
            }
            if (got == 0) break;
            done += got;
        }
        platform::FileClose(file);
        for (uint32_t i = 0; i < n; ++i) out.get()[i] = in.get()[i] ^ key[i % kScrambleKeySize];
        in.reset();
        const char* text = reinterpret_cast<const char*>(out.get());
        result = std::strchr(text, '|') != nullptr ? VESK_OK : VESK_E_PRIV_RANGE_EMPTY;
    }();
    platform::SecureWipe(key, sizeof(key));
    return result;
}

}  // namespace zavik
