// The in-place header step shared by authorization files and field updates.
#include <cstring>

#include "autfile/autfile.h"
#include "enfile/header.h"
#include "frame/trace.h"

namespace zavik {
namespace {

ResultCode OpenFailed() {
    int error = platform::LastError();
    ZAVIK_TRACE("Vesk--> Set Aut File Header open file failed: %d", error);
    return VESK_E_FILE_OPEN;
}

}  // namespace

// How long an update waits for another operation on the same file, and how
// often it follows the name when that operation replaced the file meanwhile.
constexpr uint32_t kLockWaitMs = 30000;
constexpr int kAttempts = 4;

ResultCode LockFailed() {
    int error = platform::LastError();
    ZAVIK_TRACE("Vesk--> Set Aut File Header file busy with another operation: %d", error);
    return VESK_E_FILE_OPEN;
}

ResultCode OpenForHeaderRewrite(const char16_t* path, platform::File& out) {
    // A missing path is not singled out: opening the empty name fails.
    const char16_t* name = path != nullptr ? path : u"";
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!platform::FileOpen(name, platform::kAccessReadWrite, platform::kShareAll,
                                platform::Disposition::OpenExisting, out)) {
            return OpenFailed();
        }
        // The library's own operations on the file come one after the other;
        // one that replaced it meanwhile leaves the new file under the name,
        // and that is the one to update.
        if (!platform::FileLock(out, true, kLockWaitMs)) return LockFailed();
        platform::FileFacts held, named;
        if (!platform::FileQuery(out, &held) || !platform::PathQuery(name, &named)) return OpenFailed();
        if (held.SameFile(named)) return VESK_OK;
        platform::FileClose(out);
    }
    return LockFailed();
}

ResultCode OpenForHeaderRewriteAnsi(const char* path, platform::File& out) {
    if (!platform::FileOpenAnsi(path != nullptr ? path : "", platform::kAccessReadWrite,
                                platform::kShareAll, platform::Disposition::OpenExisting, out)) {
        return OpenFailed();
    }
    if (!platform::FileLock(out, true, kLockWaitMs)) return LockFailed();
    return VESK_OK;
}

ResultCode RewriteHeader(platform::File& file, const HeaderChange& change) {
    EnFileHeader header;
    std::memset(&header, 0, sizeof header);
    uint32_t got = 0;
    if (!platform::FileRead(file, &header, sizeof header, &got)) {
        int error = platform::LastError();
        ZAVIK_TRACE("Vesk--> Set Aut File Header Read file failed: %d", error);
        return VESK_E_FILE_READ;
    }
    if (got < sizeof header || !IsEnFileHeader(&header)) {
        ZAVIK_TRACE("Vesk--> Set Aut File Header file not encrypted \n");
        return VESK_E_NOT_ENCRYPTED;
    }
    if (change.authorization) header.fileType = kFileTypeAuthorization;
    if (change.setSecretLevel) header.secretLevel = change.secretLevel;
    // Every change gets a new minor file id, so copies made before it differ.
    if (!platform::NewGuid(header.minorFileId)) return VESK_E_GUID;
    // The stored CRC is not checked first: a broken one comes out valid.
    SealHeader(&header);
    if (!platform::FileSeek(file, 0) || !platform::FileWrite(file, &header, sizeof header)) {
        int error = platform::LastError();
        if (change.logWriteFailure) {
            ZAVIK_TRACE("Vesk--> Set Aut File Header write file failed: %d", error);
        }
        return VESK_E_FILE_WRITE;
    }
    return VESK_OK;
}

ResultCode MarkAuthorizationFile(const char16_t* path) {
    platform::File file;
    ResultCode result = OpenForHeaderRewrite(path, file);
    if (result != VESK_OK) return result;
    HeaderChange change;
    change.authorization = true;
    result = RewriteHeader(file, change);
    platform::FileClose(file);
    return result;
}

}  // namespace zavik
