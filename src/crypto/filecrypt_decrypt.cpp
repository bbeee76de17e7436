// Whole-file decryption: VeskDecryptFileW/A, after the user's rights are
// checked, through the same streaming core as encryption.
#include <cstring>
#include <string>

#include "access/access.h"
#include "crypto/cipher.h"
#include "crypto/filecrypt.h"
#include "crypto/filecrypt_core.h"
#include "enfile/header.h"
#include "frame/guard.h"
#include "frame/trace.h"
#include "frame/wtext.h"
#include "platform/platform.h"

namespace zavik {
namespace {

constexpr filecrypt::CoreTexts kDecryptTexts = {
    "Vesk--> Decrypt file open temp file failed: %d",
    "Vesk--> Decrypt file read file failed: %d",
    "Vesk--> Decrypt file write file failed: %d",
    "Vesk--> Decrypt file del file failed: %d",
    "Vesk--> Decrypt file move file failed: %d",
    "Vesk--> Decrypt file move file failed: %d",
    "Vesk--> Decrypt file cipher refused key of algorithm %u",
};

// "ShowDecAuth" of section "ContextMenu" in ZavikVerCon.ini of the system
// folder of this process's own kind (a 32-bit process on a 64-bit system
// reads the 32-bit one). A missing folder, file or key counts as 0.
int32_t ShowDecAuth() {
    platform::Folder kind =
        platform::IsWow64Process() ? platform::Folder::System32Bit : platform::Folder::System;
    std::string ini;
    if (!platform::FolderIniPath(kind, u"ZavikVerCon.ini", ini)) return 0;
    return platform::IniGetInt(ini.c_str(), "ContextMenu", "ShowDecAuth", 0);
}

// The user's rights on the source, decided before the source is opened.
ResultCode CheckDecryptRights(const char16_t* source, uint32_t fileType, const UserInfo& user) {
    if (fileType == kFileTypeEncrypted) {
        return VeskFileCanAccessW(ToWchar16(source), 0);
    }
    if (ShowDecAuth() != 1) return VESK_E_AUTH_NO_DECRYPT;

    size_t nameBytes = strnlen(user.accountName, sizeof user.accountName);
    std::u16string userName;
    if (!platform::AnsiToUtf16(user.accountName, nameBytes, userName)) return VESK_E_PARAM;
    uint32_t status = 0;
    AuthGrant grant;
    std::memset(&grant, 0, sizeof grant);
    ResultCode result = AskAuthServer(source, userName.c_str(), kAuthConsent, &status, &grant);
    if (result != VESK_OK) return result;
    return status;
}

// Refusals (existing destination, driver, file type, rights) come before the
// source is opened; from then on the source stays whole on every failure.
ResultCode DecryptFile(const char16_t* source, const char16_t* destination, bool ownerOnly) {
    if (source == nullptr || destination == nullptr) {
        DebugText("Vesk--> Decrypt file invalid param \n");
        return VESK_E_PARAM;
    }
    const bool inPlace = filecrypt::SamePath(source, destination);
    if (!inPlace && platform::PathExists(destination)) return VESK_E_TARGET_EXISTS;

    UserInfo user;
    std::memset(&user, 0, sizeof user);
    ResultCode result = VeskGetUserInfo(&user);
    if (result != VESK_OK) return result;

    uint32_t fileType = 0;
    result = VeskGetFileTypeW(ToWchar16(source), &fileType);
    if (result != VESK_OK) return result;
    if (fileType == 0) return VESK_OK;  // plain file: nothing to do

    result = CheckDecryptRights(source, fileType, user);
    if (result != VESK_OK) return result;

    filecrypt::SourceFile src;
    result = src.Open(source, "Vesk--> Decrypt file open src file failed: %d");
    if (result != VESK_OK) return result;

    EnFileHeader header;
    std::memset(&header, 0, sizeof header);
    uint32_t got = 0;
    if (!platform::FileRead(src.file(), &header, sizeof header, &got)) {
        int error = platform::LastError();
        ZAVIK_TRACE("Vesk--> Decrypt file Read src file failed: %d", error);
        return VESK_E_FILE_READ;
    }
    if (got < sizeof header || !IsEnFileHeader(&header)) {
        // Changed since its type was read: nothing is written or moved.
        DebugText("Vesk--> Decrypt file not encrypted \n");
        return VESK_OK;
    }
    result = filecrypt::RefuseLinkedInPlace(src, inPlace);
    if (result != VESK_OK) return result;

    CipherEngine engine;
    result = filecrypt::LoadContentKey(header, engine, "Vesk--> Decrypt file can not find key \n",
                                       kDecryptTexts);
    if (result != VESK_OK) return result;

    filecrypt::TempOutput temp;
    result = temp.Open(destination, source, kDecryptTexts);
    uint64_t content = 0;
    if (result == VESK_OK) {
        // Everything after the header is content; its length must be the
        // size the header records (low 32 bits), else the file is damaged
        // and what came out is not the document.
        const uint64_t size = src.facts().size;
        filecrypt::StreamPlan plan;
        plan.decrypt = true;
        plan.expected = size > sizeof header ? size - sizeof header : 0;
        plan.inOffset = sizeof header;
        plan.sourceGoes = inPlace;
        result = filecrypt::StreamContent(src.file(), temp.file(), engine, plan, kDecryptTexts,
                                          &content);
    }
    CipherTeardown(engine);
    if (result != VESK_OK) return result;
    if (static_cast<uint32_t>(content) != header.plaintextSize) {
        ZAVIK_TRACE("Vesk--> Decrypt file content of %llu bytes, header says %u",
                    static_cast<unsigned long long>(content),
                    static_cast<unsigned>(header.plaintextSize));
        return VESK_E_FILE_READ;
    }
    result = src.CheckUnchanged(source);
    if (result != VESK_OK) return result;
    filecrypt::ResultMode mode = inPlace     ? filecrypt::ResultMode::LikeSource
                                 : ownerOnly ? filecrypt::ResultMode::OwnerOnly
                                             : filecrypt::ResultMode::NewFile;
    return temp.Commit(source, destination, inPlace, src.facts(), mode, kDecryptTexts);
}

}  // namespace

ResultCode DecryptToPrivateCopy(const char16_t* source, const char16_t* destination) {
    return DecryptFile(source, destination, true);
}

}  // namespace zavik

using namespace zavik;

VESK_EXPORT ResultCode VESK_CALL VeskDecryptFileW(const wchar16* source, const wchar16* destination) {
    return GuardExport([&]() -> ResultCode {
        return DecryptFile(FromWchar16(source), FromWchar16(destination), false);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskDecryptFileA(const char* source, const char* destination) {
    return GuardExport([&]() -> ResultCode {
        if (source == nullptr || destination == nullptr) {
            DebugText("Vesk--> Decrypt file invalid param \n");
            return VESK_E_PARAM;
        }
        std::u16string wideSource, wideDestination;
        bool sourceOk = platform::AnsiToUtf16(source, wideSource);
        bool destinationOk = platform::AnsiToUtf16(destination, wideDestination);
        return DecryptFile(sourceOk ? wideSource.c_str() : nullptr,
                           destinationOk ? wideDestination.c_str() : nullptr, false);
    });
}
