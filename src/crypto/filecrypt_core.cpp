#include "crypto/filecrypt_core.h"

#include <cstring>
#include <memory>

#include "driver/port.h"
#include "frame/trace.h"

namespace zavik::filecrypt {
namespace {

constexpr char16_t kTempSuffix[] = u".tmp";
constexpr char16_t kBackupSuffix[] = u".bak";
constexpr uint32_t kMaxBackupAppends = 65535;

// Whether `name` fits a name buffer with its terminator.
bool FitsNameBuffer(const std::u16string& name) { return name.size() < kNameUnits; }

// The folder that holds `path`'s entry, for flushing it.
std::u16string ParentFolder(const std::u16string& path) {
    size_t cut = path.find_last_of(platform::kPathSep);
    if (cut == std::u16string::npos) return u".";
    if (cut == 0) return std::u16string(1, platform::kPathSep);
    return path.substr(0, cut);
}

// The content buffer starts on a page boundary: the kernel's copies between
// the page cache and a misaligned buffer run several times slower.
constexpr size_t kBufferAlign = 4096;

struct BufferFree {
    void operator()(uint8_t* block) const {
        // The buffer held plain content; leave none of it in freed memory.
        platform::SecureWipe(block, kStreamBytes + kBufferAlign);
        platform::Free(block);
    }
};

uint8_t* PageAligned(uint8_t* block) {
    auto address = reinterpret_cast<uintptr_t>(block);
    return block + ((kBufferAlign - address % kBufferAlign) % kBufferAlign);
}

}  // namespace

bool SamePath(const char16_t* a, const char16_t* b) {
    return std::char_traits<char16_t>::length(a) == std::char_traits<char16_t>::length(b) &&
           std::char_traits<char16_t>::compare(a, b, std::char_traits<char16_t>::length(a)) == 0;
}

ResultCode OpenSource(const char16_t* source, platform::File& out, const char* failText) {
    if (!platform::FileOpen(source, platform::kAccessRead, platform::kShareAll,
                            platform::Disposition::OpenExisting, out)) {
        int error = platform::LastError();
        ZAVIK_TRACE(failText, error);
        return VESK_E_FILE_OPEN;
    }
    return VESK_OK;
}

ResultCode LoadContentKey(uint32_t checkValue, CipherEngine& engine, const char* notFound,
                          const CoreTexts& texts) {
    std::unique_ptr<KeyCopy> key = GetKeyByCheckValue(checkValue);
    if (!key) {
        DebugText(notFound);
        return VESK_E_NO_KEY;
    }
    bool accepted = CipherInit(engine, key->bytes, key->length, key->algorithm);
    uint32_t algorithm = key->algorithm;
    key.reset();  // wiped by its destructor; the engine holds its own copy
    if (!accepted) {
        ZAVIK_TRACE(texts.cipherRefused, algorithm);
        return VESK_E_NO_KEY;
    }
    return VESK_OK;
}

TempOutput::~TempOutput() {
    if (file_.IsOpen()) platform::FileClose(file_);
    // The name is deleted in every case; after a commit it no longer exists.
    if (created_) platform::FileDelete(name_.c_str());
}

ResultCode TempOutput::Open(const char16_t* destination, const CoreTexts& texts) {
    name_ = destination;
    name_ += kTempSuffix;
    if (!FitsNameBuffer(name_)) {
        ZAVIK_TRACE("Vesk--> temp file name too long: %u", static_cast<unsigned>(name_.size()));
        return VESK_E_PATH;
    }
    created_ = true;
    // Whatever stands at the name is a stale temporary file: its name is
    // removed and the file made anew, exclusively and owner-only (until it
    // gets the source's permission bits at commit). Truncating it in place
    // instead would write through a planted symbolic or hard link, or into a
    // file that someone else still holds open.
    (void)platform::FileDelete(name_.c_str());
    if (!platform::FileOpen(name_.c_str(), platform::kAccessReadWrite, platform::kShareAll,
                            platform::Disposition::CreateNew, file_,
                            platform::kOpenNoFollow | platform::kOpenOwnerOnly)) {
        int error = platform::LastError();
        ZAVIK_TRACE(texts.openTemp, error);
        return VESK_E_FILE_OPEN;
    }
    return VESK_OK;
}

ResultCode TempOutput::Commit(const char16_t* source, const char16_t* destination, bool inPlace,
                              uint32_t sourceMode, const CoreTexts& texts) {
    if (!platform::FileSetMode(file_, sourceMode) || !platform::FileFlush(file_)) {
        return VESK_E_FILE_WRITE;
    }
    if (!platform::FileClose(file_)) return VESK_E_FILE_WRITE;

    const std::u16string folder = ParentFolder(destination);
    // The temporary file's entry is on disk before any name changes.
    if (!platform::FlushDirectory(folder.c_str())) return VESK_E_FILE_WRITE;

    if (!inPlace) {
        if (!platform::MoveNoReplace(name_.c_str(), destination)) {
            int error = platform::LastError();
            ZAVIK_TRACE(texts.moveNewName, error);
            return VESK_E_FILE_RENAME;
        }
        created_ = false;  // the name has moved on
        // The move has happened; a failed flush cannot undo it.
        if (!platform::FlushDirectory(folder.c_str())) {
            ZAVIK_TRACE("Vesk--> flush folder failed: %d", platform::LastError());
        }
        return VESK_OK;
    }

    std::u16string backup = source;
    backup += kBackupSuffix;
    for (uint32_t appended = 0;
         appended < kMaxBackupAppends && FitsNameBuffer(backup) && platform::PathExists(backup.c_str());
         ++appended) {
        backup += kBackupSuffix;
    }
    if (!FitsNameBuffer(backup)) {
        ZAVIK_TRACE("Vesk--> backup file name too long: %u", static_cast<unsigned>(backup.size()));
        return VESK_E_PATH;
    }
    if (!platform::MoveNoReplace(source, backup.c_str())) {
        int error = platform::LastError();
        ZAVIK_TRACE(texts.moveToBackup, error);
        return VESK_E_FILE_DELETE;
    }
    if (!platform::MoveNoReplace(name_.c_str(), destination)) {
        int error = platform::LastError();
        if (!platform::MoveNoReplace(backup.c_str(), source)) {
            // The source stays whole under the backup name.
            ZAVIK_TRACE("Vesk--> restore backup file failed: %d", platform::LastError());
        }
        ZAVIK_TRACE(texts.moveInPlace, error);
        return VESK_E_FILE_RENAME;
    }
    created_ = false;
    // The new file must stand under the name on disk before the old content
    // goes away.
    if (!platform::FlushDirectory(folder.c_str())) {
        ZAVIK_TRACE("Vesk--> flush folder failed: %d", platform::LastError());
        return VESK_OK;  // keep the backup: the rename may not be durable yet
    }
    if (!platform::FileDelete(backup.c_str())) {
        ZAVIK_TRACE("Vesk--> delete backup file failed: %d", platform::LastError());
    }
    return VESK_OK;
}

ResultCode StreamContent(platform::File& in, platform::File& out, CipherEngine& engine,
                         bool decrypt, const CoreTexts& texts) {
    std::unique_ptr<uint8_t, BufferFree> block(
        static_cast<uint8_t*>(platform::AllocZeroed(kStreamBytes + kBufferAlign)));
    if (!block) return VESK_E_NO_MEMORY;
    uint8_t* const buffer = PageAligned(block.get());

    // k-th chunk after the header has position 4096 * k (its file offset).
    uint32_t chunk = 1;
    for (;;) {
        uint32_t got = 0;
        if (!platform::FileRead(in, buffer, kStreamBytes, &got)) {
            int error = platform::LastError();
            if (texts.readContent != nullptr) ZAVIK_TRACE(texts.readContent, error);
            return VESK_E_FILE_READ;
        }
        if (got == 0) break;
        CipherProcessContent(engine, buffer, got, chunk, decrypt);
        if (!platform::FileWrite(out, buffer, got)) {
            int error = platform::LastError();
            if (texts.writeContent != nullptr) ZAVIK_TRACE(texts.writeContent, error);
            return VESK_E_FILE_WRITE;
        }
        if (got < kStreamBytes) break;  // short read: end of file
        chunk += kStreamBytes / kChunkBytes;
    }
    return VESK_OK;
}

}  // namespace zavik::filecrypt
