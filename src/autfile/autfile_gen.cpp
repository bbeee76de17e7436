// Authorization file generation: VeskGenAutFile* and VeskGenAutFileForApprove*.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "autfile/autfile.h"
#include "crypto/filecrypt.h"
#include "enfile/create.h"
#include "frame/guard.h"
#include "frame/trace.h"
#include "frame/wtext.h"

namespace zavik {
namespace {

// Folder and temporary-name buffers hold this many units, terminator included.
constexpr size_t kTempPathUnits = 260;

// The private folder of the plain copies: "<app data>/etemp", created
// owner-only when missing. 1001 when it does not fit its buffer.
ResultCode PlainCopyFolder(std::u16string& folder) {
    if (!platform::KnownFolder(platform::Folder::AppData, true, folder)) return VESK_E_PATH;
    folder += platform::kPathSep;
    folder += u"etemp";
    if (folder.size() + 1 >= kTempPathUnits) return VESK_E_PATH;
    // A failure is left to the decryption into it to report.
    (void)platform::MakeDirectory(folder.c_str(), true);
    return VESK_OK;
}

// The name of the plain copy: "<folder>/tmp<UTC y m d h m s ms>.tmp". 1001
// when the name does not fit its buffer.
ResultCode PlainCopyName(const std::u16string& folder, std::u16string& out) {
    platform::SystemTime utc;
    if (!platform::UtcTime(&utc)) return VESK_E_TIME;
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "tmp%d%d%d%d%d%d%d%s", utc.year, utc.month, utc.day,
                  utc.hour, utc.minute, utc.second, utc.milliseconds, ".tmp");
    out = folder;
    out += platform::kPathSep;
    for (const char* c = stamp; *c != '\0'; ++c) out.push_back(static_cast<char16_t>(*c));
    if (out.size() >= kTempPathUnits) return VESK_E_PATH;
    return VESK_OK;
}

// Overwrites a plain copy with zeros before its name goes, so its content
// does not outlive it on disk or in the page cache of anyone holding it.
void WipeAndDelete(const std::u16string& path) {
    platform::File file;
    uint64_t size = 0;
    if (platform::FileOpen(path.c_str(), platform::kAccessReadWrite, platform::kShareAll,
                           platform::Disposition::OpenExisting, file, platform::kOpenNoFollow) &&
        platform::FileSize(file, &size)) {
        static const uint8_t zeros[65536] = {};
        for (uint64_t done = 0; done < size;) {
            const uint32_t n = static_cast<uint32_t>(size - done < sizeof zeros ? size - done : sizeof zeros);
            if (!platform::FileWrite(file, zeros, n)) break;
            done += n;
        }
        (void)platform::FileFlush(file);
    }
    if (file.IsOpen()) platform::FileClose(file);
    platform::FileDelete(path.c_str());
}

// A plain copy or its temporary file: "tmp" ... ".tmp".
bool IsPlainCopyName(const std::u16string& name) {
    return name.size() > 7 && name.compare(0, 3, u"tmp") == 0 &&
           name.compare(name.size() - 4, 4, u".tmp") == 0;
}

// Runs of one user share the folder: each holds a shared lock on its lock
// file while its copy exists. A run that gets the lock exclusively knows no
// other run is under way, so the copies it finds were left by a killed run
// and are removed before it goes on under a shared lock. Without the lock
// file nothing is removed and generation goes on as before.
class PlainCopyGuard {
public:
    explicit PlainCopyGuard(const std::u16string& folder) {
        std::u16string name = folder;
        name += platform::kPathSep;
        name += u"lock";
        if (!platform::FileOpen(name.c_str(), platform::kAccessReadWrite, platform::kShareAll,
                                platform::Disposition::OpenAlways, lock_,
                                platform::kOpenNoFollow | platform::kOpenOwnerOnly)) {
            return;
        }
        if (platform::FileLock(lock_, true, 0)) RemoveLeftovers(folder);
        if (!platform::FileLock(lock_, false, kLockWaitMs)) platform::FileClose(lock_);
    }
    ~PlainCopyGuard() {
        if (lock_.IsOpen()) platform::FileClose(lock_);
    }
    PlainCopyGuard(const PlainCopyGuard&) = delete;
    PlainCopyGuard& operator=(const PlainCopyGuard&) = delete;

private:
    static constexpr uint32_t kLockWaitMs = 30000;

    static void RemoveLeftovers(const std::u16string& folder) {
        std::vector<platform::DirEntry> entries;
        if (!platform::ListDirectory(folder.c_str(), entries)) return;
        for (const platform::DirEntry& entry : entries) {
            if (entry.directory || !IsPlainCopyName(entry.name)) continue;
            std::u16string path = folder;
            path += platform::kPathSep;
            path += entry.name;
            WipeAndDelete(path);
        }
    }

    platform::File lock_;
};

ResultCode GenerateAuthorizationFile(const char16_t* source, const char16_t* destination,
                                     bool forApprove);

// An encrypted source: decrypt it into a plain copy (which asks for the
// user's rights again) and generate from that. The copy is owner-only from
// its first byte, and wiped and removed whatever happens. A name already
// taken makes the decryption answer 1065 and is left alone: it is not ours.
ResultCode GenerateFromPlainCopy(const char16_t* source, const char16_t* destination) {
    std::u16string folder, copy;
    ResultCode result = PlainCopyFolder(folder);
    if (result != VESK_OK) return result;
    PlainCopyGuard guard(folder);
    result = PlainCopyName(folder, copy);
    if (result != VESK_OK) return result;
    result = DecryptToPrivateCopy(source, copy.c_str());
    // A failed decryption committed nothing: whatever stands under the name
    // is not this run's.
    if (result != VESK_OK) return result;
    result = GenerateAuthorizationFile(copy.c_str(), destination, false);
    WipeAndDelete(copy);
    return result;
}

// The source is plain (or, for approval, an authorization file that is taken
// whole as content): encrypt it with an enterprise-key header and mark it.
ResultCode EncryptAsAuthorization(const char16_t* source, const char16_t* destination) {
    EnFileHeader header;
    std::memset(&header, 0, sizeof header);
    ResultCode result = CreateHeader(&header, VESK_KEY_ENTERPRISE);
    if (result != VESK_OK) return result;
    result = EncryptWithHeader(source, destination, &header);
    if (result != VESK_OK) return result;
    return MarkAuthorizationFile(destination);
}

// The generation exports: the driver must know a user; the plain form asks
// the local access decision first and restarts from a plain copy for any
// encrypted source, the approval form restarts only for ordinary encrypted
// files and takes authorization files whole as content.
ResultCode GenerateAuthorizationFile(const char16_t* source, const char16_t* destination,
                                     bool forApprove) {
    if (source == nullptr || destination == nullptr) {
        DebugText("Vesk--> Gen Aut file invalid param \n");
        return VESK_E_PARAM;
    }
    UserInfo user;  // only the success of the request matters
    std::memset(&user, 0, sizeof user);
    ResultCode result = VeskGetUserInfo(&user);
    if (result != VESK_OK) return result;

    if (!forApprove) {
        result = VeskFileCanAccessW(ToWchar16(source), 0);
        if (result != VESK_OK) return result;
        uint32_t encrypted = 0;
        result = VeskIsEncryptFileExW(ToWchar16(source), &encrypted);
        if (result != VESK_OK) return result;
        if (encrypted != 0) return GenerateFromPlainCopy(source, destination);
        return EncryptAsAuthorization(source, destination);
    }

    uint32_t fileType = 0;
    result = VeskGetFileTypeW(ToWchar16(source), &fileType);
    if (result != VESK_OK) return result;
    if (fileType == kFileTypeEncrypted) return GenerateFromPlainCopy(source, destination);
    return EncryptAsAuthorization(source, destination);
}

// A missing path or one the ANSI code page cannot convert is passed on as
// missing.
ResultCode GenerateAnsi(const char* source, const char* destination, bool forApprove) {
    std::u16string wideSource, wideDestination;
    bool sourceOk = source != nullptr && platform::AnsiToUtf16(source, wideSource);
    bool destinationOk = destination != nullptr && platform::AnsiToUtf16(destination, wideDestination);
    return GenerateAuthorizationFile(sourceOk ? wideSource.c_str() : nullptr,
                                     destinationOk ? wideDestination.c_str() : nullptr, forApprove);
}

}  // namespace
}  // namespace zavik

using namespace zavik;

VESK_EXPORT ResultCode VESK_CALL VeskGenAutFileW(const wchar16* source, const wchar16* destination) {
    return GuardExport([&]() -> ResultCode {
        return GenerateAuthorizationFile(FromWchar16(source),
                                         FromWchar16(destination), false);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskGenAutFileA(const char* source, const char* destination) {
    return GuardExport([&]() -> ResultCode { return GenerateAnsi(source, destination, false); });
}

VESK_EXPORT ResultCode VESK_CALL VeskGenAutFileForApproveW(const wchar16* source,
                                                          const wchar16* destination) {
    return GuardExport([&]() -> ResultCode {
        return GenerateAuthorizationFile(FromWchar16(source),
                                         FromWchar16(destination), true);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskGenAutFileForApproveA(const char* source,
                                                          const char* destination) {
    return GuardExport([&]() -> ResultCode { return GenerateAnsi(source, destination, true); });
}
