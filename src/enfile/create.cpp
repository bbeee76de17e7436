// Header creation for new encrypted and authorization files.
#include "enfile/create.h"

#include <cstring>
#include <memory>
#include <string>

#include "driver/port.h"
#include "identity/tray.h"
#include "platform/platform.h"

namespace zavik {
namespace {

// "PrivMode" of section "ZvekVersion" in ZavikVerCon.ini of the 32-bit system
// folder; 0 when the folder, the file or the key is missing.
int32_t PrivMode() {
    std::string ini;
    if (!platform::FolderIniPath(platform::Folder::System32Bit, u"ZavikVerCon.ini", ini)) return 0;
    return platform::IniGetInt(ini.c_str(), "ZvekVersion", "PrivMode", 0);
}

// Copies a NUL-terminated text of at most `width` bytes into a header field,
// without a terminator when it fills the field.
void CopyText(char* field, size_t width, const char* text, size_t textWidth) {
    size_t length = strnlen(text, textWidth < width ? textWidth : width);
    std::memcpy(field, text, length);
}

}  // namespace

ResultCode CreateHeader(EnFileHeader* header, uint32_t keyType) {
    if (header == nullptr) return VESK_E_PARAM;

    std::memset(header->fill, kHeaderFill, sizeof header->fill);
    std::memcpy(header->label, kHeaderLabel, sizeof header->label);
    std::memcpy(header->labelSuffix, kHeaderLabelSuffix, sizeof header->labelSuffix);
    std::memcpy(header->magic, kHeaderMagic, sizeof header->magic);
    header->version = kHeaderVersion;
    std::memset(header->reserved82, 0, sizeof header->reserved82);
    std::memset(header->reserved84, 0, sizeof header->reserved84);
    std::memset(header->reserved124, 0, sizeof header->reserved124);
    // Authorization files become type 2 only once they are written.
    header->fileType = kFileTypeEncrypted;

    header->checkMode = 0;
    if (keyType == VESK_KEY_ENCRYPTION) {
        UserInfo user;
        std::memset(&user, 0, sizeof user);
        ResultCode result = VeskGetUserInfo(&user);
        if (result != VESK_OK) return result;
        if (PrivMode() == 1) header->checkMode = user.checkMode;
    }

    std::unique_ptr<KeyCopy> key =
        GetCurrentKey(keyType == VESK_KEY_ENCRYPTION ? VESK_KEY_ENCRYPTION : VESK_KEY_ENTERPRISE);
    if (!key) return VESK_E_NO_KEY;
    header->algorithm = key->algorithm;
    header->keyLength = key->length;
    header->keyCheckValue = KeyCheckValue(key->bytes, key->length);
    key.reset();  // the key bytes never enter the header

    platform::SystemTime now;
    uint64_t fileTime = 0;
    if (!platform::LocalTime(&now) || !platform::SystemTimeToFileTime(now, &fileTime)) {
        return VESK_E_TIME;
    }
    header->creationTime = fileTime;
    header->secondTime = fileTime;

    // Identity from the tray; without a tray these fields stay empty.
    TrayUserInfo tray;
    std::memset(&tray, 0, sizeof tray);
    (void)ReadTrayUser(&tray, TrayForm::Header);
    header->secretLevel = static_cast<uint32_t>(tray.secretLevel);
    header->department = static_cast<uint32_t>(tray.departmentId);
    CopyText(header->departmentName, sizeof header->departmentName, tray.departmentName,
             sizeof tray.departmentName);
    CopyText(header->author, sizeof header->author, tray.accountName, sizeof tray.accountName);
    CopyText(header->holder, sizeof header->holder, tray.accountName, sizeof tray.accountName);

    if (!platform::NewGuid(header->fileId) || !platform::NewGuid(header->minorFileId)) {
        return VESK_E_GUID;
    }
    return VESK_OK;
}

}  // namespace zavik
