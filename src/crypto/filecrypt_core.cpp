#include "crypto/filecrypt_core.h"

#include <cstring>
#include <memory>
#include <string>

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

// Temporary names tried in turn: ".tmp", ".1.tmp", ".2.tmp", ...
constexpr uint32_t kMaxTempNumber = 65535;
// Times the source is opened again when the name was taken over by another
// file while this operation waited for the lock.
constexpr int kSourceAttempts = 4;
constexpr uint32_t kSetUserId = 04000;
constexpr uint32_t kSetGroupId = 02000;

}  // namespace

bool SamePath(const char16_t* a, const char16_t* b) {
    return std::char_traits<char16_t>::length(a) == std::char_traits<char16_t>::length(b) &&
           std::char_traits<char16_t>::compare(a, b, std::char_traits<char16_t>::length(a)) == 0;
}

ResultCode SourceFile::Open(const char16_t* path, const char* failText) {
    for (int attempt = 0; attempt < kSourceAttempts; ++attempt) {
        if (!platform::FileOpen(path, platform::kAccessRead, platform::kShareAll,
                                platform::Disposition::OpenExisting, file_)) {
            int error = platform::LastError();
            ZAVIK_TRACE(failText, error);
            return VESK_E_FILE_OPEN;
        }
        if (!platform::FileLock(file_, true, kSourceLockWaitMs)) {
            int error = platform::LastError();
            ZAVIK_TRACE("Vesk--> source file busy with another operation: %d", error);
            return VESK_E_FILE_OPEN;
        }
        platform::FileFacts named;
        if (!platform::FileQuery(file_, &facts_) || !platform::PathQuery(path, &named)) {
            int error = platform::LastError();
            ZAVIK_TRACE("Vesk--> source file query failed: %d", error);
            return VESK_E_FILE_READ;
        }
        if (named.SameFile(facts_)) return VESK_OK;
        // Another operation replaced the file while we waited: start over
        // with the one that now holds the name.
        platform::FileClose(file_);
    }
    ZAVIK_TRACE("Vesk--> source file keeps being replaced: %d", platform::kErrorLocked);
    return VESK_E_FILE_OPEN;
}

ResultCode SourceFile::CheckUnchanged(const char16_t* path) {
    platform::FileFacts now, named;
    if (!platform::FileQuery(file_, &now) || !platform::PathQuery(path, &named)) {
        int error = platform::LastError();
        ZAVIK_TRACE("Vesk--> source file query failed: %d", error);
        return VESK_E_FILE_READ;
    }
    if (!named.SameFile(facts_) || now.size != facts_.size ||
        now.changeTime != facts_.changeTime) {
        ZAVIK_TRACE("Vesk--> source file changed during the operation (size %llu -> %llu)",
                    static_cast<unsigned long long>(facts_.size),
                    static_cast<unsigned long long>(now.size));
        return VESK_E_FILE_READ;
    }
    return VESK_OK;
}

ResultCode RefuseLinkedInPlace(const SourceFile& source, bool inPlace) {
    if (inPlace && source.facts().links > 1) {
        ZAVIK_TRACE("Vesk--> file has %u hard links, not replaced in place",
                    static_cast<unsigned>(source.facts().links));
        return VESK_E_FILE_DELETE;
    }
    return VESK_OK;
}

ResultCode LoadContentKey(const EnFileHeader& header, CipherEngine& engine, const char* notFound,
                          const CoreTexts& texts) {
    std::unique_ptr<KeyCopy> key = GetKeyByCheckValue(header.keyCheckValue);
    if (!key) {
        DebugText(notFound);
        return VESK_E_NO_KEY;
    }
    if (key->algorithm != header.algorithm || key->length != header.keyLength) {
        ZAVIK_TRACE("Vesk--> key of check value %u is not the header's (algorithm %u/%u, length %u/%u)",
                    static_cast<unsigned>(header.keyCheckValue),
                    static_cast<unsigned>(key->algorithm), static_cast<unsigned>(header.algorithm),
                    static_cast<unsigned>(key->length), static_cast<unsigned>(header.keyLength));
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
    // Only the file this object created; after a commit its name is gone.
    if (created_) platform::FileDelete(name_.c_str());
}

ResultCode TempOutput::Open(const char16_t* destination, const char16_t* source,
                            const CoreTexts& texts) {
    // A name already taken is someone's file (an editor's autosave, a
    // leftover of an interrupted run, or the source itself): it is passed
    // over, never emptied or removed. Exclusive creation without following
    // links means nothing planted at the name is ever written through.
    for (uint32_t number = 0; number <= kMaxTempNumber; ++number) {
        std::u16string candidate = destination;
        if (number != 0) {
            candidate += u'.';
            for (char c : std::to_string(number)) candidate.push_back(static_cast<char16_t>(c));
        }
        candidate += kTempSuffix;
        if (!FitsNameBuffer(candidate)) {
            ZAVIK_TRACE("Vesk--> temp file name too long: %u", static_cast<unsigned>(candidate.size()));
            return VESK_E_PATH;
        }
        if (SamePath(candidate.c_str(), source)) continue;
        if (platform::FileOpen(candidate.c_str(), platform::kAccessReadWrite, platform::kShareAll,
                               platform::Disposition::CreateNew, file_,
                               platform::kOpenNoFollow | platform::kOpenOwnerOnly)) {
            name_ = std::move(candidate);
            created_ = true;
            return VESK_OK;
        }
        int error = platform::LastError();
        if (error == platform::kErrorFileExists || error == platform::kErrorAlreadyExists) continue;
        ZAVIK_TRACE(texts.openTemp, error);
        return VESK_E_FILE_OPEN;
    }
    ZAVIK_TRACE(texts.openTemp, platform::kErrorAlreadyExists);
    return VESK_E_FILE_OPEN;
}

ResultCode TempOutput::SetAttributes(const platform::FileFacts& source, ResultMode mode) {
    if (mode == ResultMode::OwnerOnly) {
        return platform::FileSetMode(file_, 0600) ? VESK_OK : VESK_E_FILE_WRITE;
    }
    platform::FileFacts own;
    if (!platform::FileQuery(file_, &own)) return VESK_E_FILE_WRITE;
    if (mode == ResultMode::LikeSource && (own.owner != source.owner || own.group != source.group)) {
        // Replacing a document must not hand it to whoever ran the
        // operation: where the owner cannot be kept, nothing is replaced.
        if (!platform::FileSetOwner(file_, source.owner, source.group)) {
            int error = platform::LastError();
            ZAVIK_TRACE("Vesk--> keep owner of the file failed: %d", error);
            return VESK_E_FILE_WRITE;
        }
        own.owner = source.owner;
        own.group = source.group;
    }
    // Set-id bits only stay with the owner (group) they were given by; the
    // mode is set after the owner, whose change clears them.
    uint32_t bits = source.mode;
    if (own.owner != source.owner) bits &= ~kSetUserId;
    if (own.group != source.group) bits &= ~kSetGroupId;
    if (!platform::FileSetMode(file_, bits)) return VESK_E_FILE_WRITE;
    if (mode == ResultMode::LikeSource &&
        !platform::FileSetTimes(file_, source.accessTime, source.modifyTime)) {
        int error = platform::LastError();
        ZAVIK_TRACE("Vesk--> keep times of the file failed: %d", error);
        return VESK_E_FILE_WRITE;
    }
    return VESK_OK;
}

ResultCode TempOutput::Commit(const char16_t* source, const char16_t* destination, bool inPlace,
                              const platform::FileFacts& sourceFacts, ResultMode mode,
                              const CoreTexts& texts) {
    ResultCode result = SetAttributes(sourceFacts, mode);
    if (result != VESK_OK) return result;
    if (!platform::FileFlush(file_)) return VESK_E_FILE_WRITE;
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
    // The backup is deleted at the end: it must be the source this operation
    // read, not a file put under the name since.
    platform::FileFacts moved;
    if (!platform::PathQuery(backup.c_str(), &moved) || !moved.SameFile(sourceFacts)) {
        if (!platform::MoveNoReplace(backup.c_str(), source)) {
            ZAVIK_TRACE("Vesk--> restore backup file failed: %d", platform::LastError());
        }
        ZAVIK_TRACE("Vesk--> source file changed during the operation (size %llu -> %llu)",
                    static_cast<unsigned long long>(sourceFacts.size),
                    static_cast<unsigned long long>(moved.size));
        return VESK_E_FILE_READ;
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
                         const StreamPlan& plan, const CoreTexts& texts, uint64_t* bytes) {
    *bytes = 0;
    const uint32_t threads = CipherThreads(plan.expected);
    if (threads > 1) {
        ResultCode result = VESK_OK;
        if (StreamThreaded(in, out, engine, plan, texts, threads, bytes, &result)) {
            return result;
        }
        // No threads to be had: the same work on this one.
    }
    // The plain-content buffer: whole pages kept out of core dumps, wiped when released.
    platform::UniqueSecret<uint8_t> block = platform::AllocSecretBlock(kStreamBytes);
    if (!block) return VESK_E_NO_MEMORY;
    uint8_t* const buffer = block.get();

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
        if (plan.sourceGoes) platform::FileDropCache(in, plan.inOffset + *bytes, got);
        *bytes += got;
        if (!CipherProcessContent(engine, buffer, got, chunk, plan.decrypt)) {
            ZAVIK_TRACE("Vesk--> cipher failed on content of algorithm %u",
                        static_cast<unsigned>(engine.algorithm()));
            return VESK_E_NO_KEY;
        }
        if (!platform::FileWrite(out, buffer, got) ||
            !platform::FileStartWriteBack(out, plan.outOffset + *bytes - got, got)) {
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
