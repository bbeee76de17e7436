// Header inspection exports. Every form runs the shared reader of
// inspect_read.cpp; the A forms either open by their ANSI name or convert.
#include <string>

#include "enfile/inspect.h"
#include "frame/guard.h"
#include "frame/trace.h"
#include "frame/wtext.h"
#include "platform/platform.h"

using zavik::HeaderPath;

namespace {

HeaderPath Wide(const wchar16* path) {
    HeaderPath p;
    p.wide = true;
    p.widePath = zavik::FromWchar16(path);
    return p;
}

HeaderPath Ansi(const char* path) {
    HeaderPath p;
    p.wide = false;
    p.ansiPath = path;
    return p;
}

}  // namespace

VESK_EXPORT ResultCode VESK_CALL VeskIsEncryptFileExW(const wchar16* path, uint32_t* encrypted) {
    return zavik::GuardExport([&] { return zavik::InspectIsEncrypted(Wide(path), encrypted); });
}

VESK_EXPORT ResultCode VESK_CALL VeskIsEncryptFileExA(const char* path, uint32_t* encrypted) {
    return zavik::GuardExport([&] { return zavik::InspectIsEncrypted(Ansi(path), encrypted); });
}

VESK_EXPORT ResultCode VESK_CALL VeskIsEncryptFileW(const wchar16* path, uint32_t* encrypted) {
    return zavik::GuardExport([&] { return zavik::InspectIsEncrypted(Wide(path), encrypted); });
}

VESK_EXPORT ResultCode VESK_CALL VeskIsEncryptFileA(const char* path, uint32_t* encrypted) {
    return zavik::GuardExport([&] { return zavik::InspectIsEncrypted(Ansi(path), encrypted); });
}

VESK_EXPORT ResultCode VESK_CALL VeskGetFileTypeW(const wchar16* path, uint32_t* fileType) {
    return zavik::GuardExport([&] { return zavik::InspectFileType(Wide(path), fileType); });
}

VESK_EXPORT ResultCode VESK_CALL VeskGetFileTypeA(const char* path, uint32_t* fileType) {
    return zavik::GuardExport([&] { return zavik::InspectFileType(Ansi(path), fileType); });
}

VESK_EXPORT ResultCode VESK_CALL VeskGetEnFileInfoW(const wchar16* path, EnFileInfo* info) {
    return zavik::GuardExport(
        [&] { return zavik::InspectEnFileInfo(Wide(path), info, nullptr, false); });
}

VESK_EXPORT ResultCode VESK_CALL VeskGetEnFileInfoA(const char* path, EnFileInfo* info) {
    // Only this form refuses an author that fills its field without a NUL.
    return zavik::GuardExport(
        [&] { return zavik::InspectEnFileInfo(Ansi(path), info, nullptr, true); });
}

VESK_EXPORT ResultCode VESK_CALL VeskGetEnFileInfoExW(const wchar16* path, EnFileInfoEx* info) {
    return zavik::GuardExport([&] {
        return zavik::InspectEnFileInfo(Wide(path), info != nullptr ? &info->info : nullptr, info,
                                        false);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskGetEnFileInfoExA(const char* path, EnFileInfoEx* info) {
    return zavik::GuardExport([&]() -> ResultCode {
        if (path == nullptr) return VeskGetEnFileInfoExW(nullptr, info);
        std::u16string wide;
        if (!zavik::platform::AnsiToUtf16(path, wide)) {
            // No UTF-16 name exists for these bytes, so no file can be opened.
            ZAVIK_TRACE("Vesk--> Open EnFile failed: %d", zavik::platform::LastError());
            return VESK_E_FILE_OPEN;
        }
        return VeskGetEnFileInfoExW(zavik::ToWchar16(wide.c_str()), info);
    });
}
