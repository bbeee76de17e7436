// Whole-file encryption: VeskEncryptFileW/A and the worker that authorization
// files share.
#include <cstring>
#include <string>

#include "crypto/cipher.h"
#include "crypto/filecrypt.h"
#include "crypto/filecrypt_core.h"
#include "enfile/create.h"
#include "frame/guard.h"
#include "frame/trace.h"
#include "frame/wtext.h"
#include "platform/platform.h"

namespace zavik {
namespace {

constexpr filecrypt::CoreTexts kEncryptTexts = {
    "Vesk--> Encrypt file open temp file failed: %d",
    nullptr,  // content read and write failures are not logged
    nullptr,
    "Vesk--> Encrypt file move src file failed: %d",
    "Vesk--> Encrypt file move temp file failed: %d",
    "Vesk--> move file failed: %d",
    "Vesk--> Encrypt file cipher refused key of algorithm %u",
};

}  // namespace

namespace {

// The worker. `skipEncrypted`: the export leaves an encrypted source as it
// is, and decides that again once it holds the source's lock, since another
// operation may have encrypted it meanwhile.
ResultCode EncryptFile(const char16_t* source, const char16_t* destination, EnFileHeader* header,
                       bool skipEncrypted) {
    if (source == nullptr || destination == nullptr || header == nullptr) {
        DebugText("Vesk--> Encrypt file invalid param \n");
        return VESK_E_PARAM;
    }
    const bool inPlace = filecrypt::SamePath(source, destination);

    filecrypt::SourceFile src;
    ResultCode result = src.Open(source, "Vesk--> Encrypt file open src file failed: %d");
    if (result != VESK_OK) return result;
    result = filecrypt::RefuseLinkedInPlace(src, inPlace);
    if (result != VESK_OK) return result;
    if (skipEncrypted && src.facts().size >= sizeof(EnFileHeader)) {
        EnFileHeader existing;
        uint32_t got = 0;
        if (!platform::FileRead(src.file(), &existing, sizeof existing, &got)) return VESK_E_FILE_READ;
        if (got == sizeof existing && IsEnFileHeader(&existing)) return VESK_OK;
        if (!platform::FileSeek(src.file(), 0)) return VESK_E_FILE_READ;
    }

    filecrypt::TempOutput temp;
    result = temp.Open(destination, source, kEncryptTexts);
    if (result != VESK_OK) return result;

    const uint64_t size = src.facts().size;
    header->plaintextSize = static_cast<uint32_t>(size);  // low 32 bits by format
    SealHeader(header);
    if (!platform::FileWrite(temp.file(), header, sizeof(EnFileHeader))) return VESK_E_FILE_WRITE;

    // The whole 64-bit size decides: a multiple of 4 GiB still has content.
    if (size != 0) {
        CipherEngine engine;
        result = filecrypt::LoadContentKey(*header, engine, "Vesk--> Encrypt key not found \n",
                                           kEncryptTexts);
        uint64_t content = 0;
        if (result == VESK_OK) {
            filecrypt::StreamPlan plan;
            plan.expected = size;
            plan.outOffset = sizeof(EnFileHeader);
            plan.sourceGoes = inPlace;
            result = filecrypt::StreamContent(src.file(), temp.file(), engine, plan, kEncryptTexts,
                                              &content);
        }
        CipherTeardown(engine);
        if (result != VESK_OK) return result;
        // What was read must be what was measured at open, whichever way
        // the file's clock (coarser than a quick writer) shows it.
        if (content != size) {
            ZAVIK_TRACE("Vesk--> source file changed during the operation (size %llu -> %llu)",
                        static_cast<unsigned long long>(size), static_cast<unsigned long long>(content));
            return VESK_E_FILE_READ;
        }
    }
    result = src.CheckUnchanged(source);
    if (result != VESK_OK) return result;
    // The source stays open, and locked, until its replacement stands.
    return temp.Commit(source, destination, inPlace, src.facts(),
                       inPlace ? filecrypt::ResultMode::LikeSource : filecrypt::ResultMode::NewFile,
                       kEncryptTexts);
}

}  // namespace

ResultCode EncryptWithHeader(const char16_t* source, const char16_t* destination,
                             EnFileHeader* header) {
    return EncryptFile(source, destination, header, false);
}

}  // namespace zavik

using namespace zavik;

VESK_EXPORT ResultCode VESK_CALL VeskEncryptFileW(const wchar16* source, const wchar16* destination) {
    return GuardExport([&]() -> ResultCode {
        uint32_t encrypted = 0;
        ResultCode result = VeskIsEncryptFileExW(source, &encrypted);
        if (result != VESK_OK) return result;
        if (encrypted != 0) return VESK_OK;  // already encrypted: left as it is

        EnFileHeader header;
        std::memset(&header, 0, sizeof header);
        result = CreateHeader(&header, VESK_KEY_ENCRYPTION);
        if (result != VESK_OK) return result;
        return EncryptFile(FromWchar16(source), FromWchar16(destination), &header, true);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskEncryptFileA(const char* source, const char* destination) {
    return GuardExport([&]() -> ResultCode {
        if (source == nullptr || destination == nullptr) {
            DebugText("Vesk--> Encrypt file invalid param \n");
            return VESK_E_PARAM;
        }
        std::u16string wideSource, wideDestination;
        bool sourceOk = platform::AnsiToUtf16(source, wideSource);
        bool destinationOk = platform::AnsiToUtf16(destination, wideDestination);
        return VeskEncryptFileW(
            sourceOk ? ToWchar16(wideSource.c_str()) : nullptr,
            destinationOk ? ToWchar16(wideDestination.c_str()) : nullptr);
    });
}
