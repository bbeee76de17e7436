#include <cstring>
#include <memory>

#include "enfile/inspect.h"
#include "frame/trace.h"
#include "platform/handle.h"
#include "platform/platform.h"

namespace zavik {

namespace {

using HeaderBlock = platform::UniqueBlock<EnFileHeader>;

enum class ReadStatus { Ok, NoMemory, OpenFailed, ReadFailed };

struct ReadResult {
    ReadStatus status = ReadStatus::Ok;
    int error = 0;     // system error code of the failed open or read
    uint32_t got = 0;  // bytes read from offset 0
};

// Reads up to the first 4096 bytes of the file into a new zeroed block.
ReadResult ReadHeaderBlock(const HeaderPath& path, HeaderBlock& block) {
    ReadResult r;
    block.reset(static_cast<EnFileHeader*>(platform::AllocZeroed(kHeaderSize)));
    if (!block) {
        r.status = ReadStatus::NoMemory;
        return r;
    }
    platform::File file;
    const bool opened =
        path.wide ? platform::FileOpen(path.widePath, platform::kAccessRead, platform::kShareAll,
                                       platform::Disposition::OpenExisting, file)
                  : platform::FileOpenAnsi(path.ansiPath, platform::kAccessRead,
                                           platform::kShareAll,
                                           platform::Disposition::OpenExisting, file);
    if (!opened) {
        r.status = ReadStatus::OpenFailed;
        r.error = platform::LastError();
        return r;
    }
    if (!platform::FileRead(file, block.get(), uint32_t(kHeaderSize), &r.got)) {
        r.status = ReadStatus::ReadFailed;
        r.error = platform::LastError();
        r.got = 0;
    }
    // Read-only handle: nothing to lose when closing fails.
    platform::FileClose(file);
    return r;
}

// Copies a header text up to and including its NUL, never beyond `width`.
void CopyText(char* to, const char* from, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        to[i] = from[i];
        if (from[i] == '\0') break;
    }
}

}  // namespace

ResultCode DecodeEnFileInfo(EnFileHeader& header, uint32_t got, EnFileInfo& info,
                            EnFileInfoEx* extended, bool stopOnUnterminatedAuthor) {
    if (got < kHeaderSize || !IsEnFileHeader(&header)) return VESK_E_NOT_ENCRYPTED;
    if (header.version == kHeaderVersionOld) {
        // An old layout: only its version is reported, as the subtype.
        info.fileSubtype = kHeaderVersionOld;
        return VESK_OK;
    }
    if (!HeaderCrcValid(&header)) return VESK_E_HEADER_CRC;

    info.fileType = header.fileType;
    info.fileSubtype = header.fileSubtype;
    const uint64_t creation = header.creationTime;
    const uint64_t second = header.secondTime;
    FileTimeText(&creation, info.creationTime);
    FileTimeText(&second, info.secondTime);
    if (stopOnUnterminatedAuthor && std::memchr(header.author, 0, sizeof(header.author)) == nullptr) {
        return VESK_E_HEADER_CRC;
    }
    CopyText(info.author, header.author, sizeof(info.author));
    CopyText(info.holder, header.holder, sizeof(info.holder));
    info.secretLevel = header.secretLevel;
    CopyText(info.departmentName, header.departmentName, sizeof(info.departmentName));
    info.department = header.department;
    GuidText(header.fileId, info.fileId);
    GuidText(header.minorFileId, info.minorFileId);
    info.algorithm = header.algorithm;
    info.keyCheckValue = header.keyCheckValue;
    if (extended != nullptr) {
        extended->checkMode = header.checkMode;
        extended->validityDays = header.validityDays;
    }
    return VESK_OK;
}

ResultCode InspectIsEncrypted(const HeaderPath& path, uint32_t* encrypted) {
    if (path.missing() || encrypted == nullptr) return VESK_E_PARAM;
    HeaderBlock block;
    const ReadResult r = ReadHeaderBlock(path, block);
    switch (r.status) {
        case ReadStatus::NoMemory: return VESK_E_NO_MEMORY;
        case ReadStatus::OpenFailed: return VESK_E_FILE_OPEN;
        case ReadStatus::ReadFailed: return VESK_E_FILE_READ;
        case ReadStatus::Ok: break;
    }
    *encrypted = (r.got == kHeaderSize && IsEnFileHeader(block.get())) ? 1 : 0;
    return VESK_OK;
}

ResultCode InspectFileType(const HeaderPath& path, uint32_t* fileType) {
    if (path.missing() || fileType == nullptr) {
        DebugText(path.wide ? "Vesk--> VeskGetFileType file invalid param \n"
                            : "Vesk--> szFilePath file invalid param \n");
        return VESK_E_PARAM;
    }
    HeaderBlock block;
    const ReadResult r = ReadHeaderBlock(path, block);
    switch (r.status) {
        case ReadStatus::NoMemory: return VESK_E_NO_MEMORY;
        case ReadStatus::OpenFailed: {
            ZAVIK_TRACE("Vesk--> VeskGetFileType file open dest file failed: %d", r.error);
            if (path.wide) {
                std::string ansi;
                if (!platform::Utf16ToAnsi(path.widePath, ansi)) ansi.clear();
                ZAVIK_TRACE("Vesk--> dest file path: %s", ansi.c_str());
            }
            return VESK_E_FILE_OPEN;
        }
        case ReadStatus::ReadFailed:
            ZAVIK_TRACE("Vesk--> VeskGetFileType read dest file failed: %d", r.error);
            return VESK_E_FILE_READ;
        case ReadStatus::Ok: break;
    }
    // Neither the version nor the CRC matters for the type.
    *fileType = (r.got == kHeaderSize && IsEnFileHeader(block.get())) ? block->fileType : 0;
    return VESK_OK;
}

ResultCode InspectEnFileInfo(const HeaderPath& path, EnFileInfo* info, EnFileInfoEx* extended,
                             bool stopOnUnterminatedAuthor) {
    if (path.missing() || info == nullptr) {
        DebugText("Vesk--> Get EnFile Info invalid param \n");
        return VESK_E_PARAM;
    }
    HeaderBlock block;
    const ReadResult r = ReadHeaderBlock(path, block);
    switch (r.status) {
        case ReadStatus::NoMemory: return VESK_E_NO_MEMORY;
        case ReadStatus::OpenFailed:
            ZAVIK_TRACE("Vesk--> Open EnFile failed: %d", r.error);
            return VESK_E_FILE_OPEN;
        case ReadStatus::ReadFailed:
            ZAVIK_TRACE("Vesk--> Read EnFile failed: %d", r.error);
            return VESK_E_FILE_READ;
        case ReadStatus::Ok: break;
    }
    return DecodeEnFileInfo(*block, r.got, *info, extended, stopOnUnterminatedAuthor);
}

}  // namespace zavik
