// Authorization file generation: VeskGenAutFile* and VeskGenAutFileForApprove*.
#include <cstdio>
#include <cstring>
#include <string>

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

// The name of the plain copy: "<app data>/etemp/tmp<UTC y m d h m s ms>.tmp".
// The folder is created owner-only when missing (a failure is left to the
// decryption into it to report). 1001 when the name does not fit its buffer.
ResultCode PlainCopyName(std::u16string& out) {
    std::u16string folder;
    if (!platform::KnownFolder(platform::Folder::AppData, true, folder)) return VESK_E_PATH;
    folder += platform::kPathSep;
    folder += u"etemp";
    if (folder.size() + 1 >= kTempPathUnits) return VESK_E_PATH;
    (void)platform::MakeDirectory(folder.c_str(), true);
    folder += platform::kPathSep;

    platform::SystemTime utc;
    if (!platform::UtcTime(&utc)) return VESK_E_TIME;
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "tmp%d%d%d%d%d%d%d%s", utc.year, utc.month, utc.day,
                  utc.hour, utc.minute, utc.second, utc.milliseconds, ".tmp");
    out = folder;
    for (const char* c = stamp; *c != '\0'; ++c) out.push_back(static_cast<char16_t>(*c));
    if (out.size() >= kTempPathUnits) return VESK_E_PATH;
    return VESK_OK;
}

ResultCode GenerateAuthorizationFile(const char16_t* source, const char16_t* destination,
                                     bool forApprove);

// An encrypted source: decrypt it into a plain copy (which asks for the
// user's rights again) and generate from that; the copy is deleted whatever
// happens. A name already taken makes the decryption answer 1065.
ResultCode GenerateFromPlainCopy(const char16_t* source, const char16_t* destination) {
    std::u16string copy;
    ResultCode result = PlainCopyName(copy);
    if (result != VESK_OK) return result;
    result = VeskDecryptFileW(ToWchar16(source), ToWchar16(copy.c_str()));
    if (result == VESK_OK) result = GenerateAuthorizationFile(copy.c_str(), destination, false);
    platform::FileDelete(copy.c_str());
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
