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

ResultCode EncryptWithHeader(const char16_t* source, const char16_t* destination,
                             EnFileHeader* header) {
    if (source == nullptr || destination == nullptr || header == nullptr) {
        DebugText("Vesk--> Encrypt file invalid param \n");
        return VESK_E_PARAM;
    }
    const bool inPlace = filecrypt::SamePath(source, destination);

    platform::File src;
    ResultCode result =
        filecrypt::OpenSource(source, src, "Vesk--> Encrypt file open src file failed: %d");
    if (result != VESK_OK) return result;

    filecrypt::TempOutput temp;
    result = temp.Open(destination, kEncryptTexts);
    if (result != VESK_OK) return result;

    uint64_t size = 0;
    uint32_t mode = 0;
    if (!platform::FileSize(src, &size) || !platform::FileGetMode(src, &mode)) {
        return VESK_E_FILE_READ;
    }
    header->plaintextSize = static_cast<uint32_t>(size);  // low 32 bits by format
    SealHeader(header);
    if (!platform::FileWrite(temp.file(), header, sizeof(EnFileHeader))) return VESK_E_FILE_WRITE;

    // The whole 64-bit size decides: a multiple of 4 GiB still has content.
    if (size != 0) {
        CipherEngine engine;
        result = filecrypt::LoadContentKey(header->keyCheckValue, engine,
                                           "Vesk--> Encrypt key not found \n", kEncryptTexts);
        if (result == VESK_OK) {
            result = filecrypt::StreamContent(src, temp.file(), engine, false, kEncryptTexts);
        }
        CipherTeardown(engine);
        if (result != VESK_OK) return result;
    }
    platform::FileClose(src);
    return temp.Commit(source, destination, inPlace, mode, kEncryptTexts);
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
        return EncryptWithHeader(FromWchar16(source),
                                 FromWchar16(destination), &header);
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
