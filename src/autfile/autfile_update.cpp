// VeskSetSClass and VeskUpdateMinorFileId: one header field rewritten in place.
#include <string>

#include "autfile/autfile.h"
#include "frame/guard.h"
#include "frame/wtext.h"

namespace zavik {
namespace {

ResultCode UpdateOpenFile(platform::File& file, const HeaderChange& change) {
    ResultCode result = RewriteHeader(file, change);
    platform::FileClose(file);
    return result;
}

HeaderChange SecretLevelChange(uint32_t secretLevel) {
    HeaderChange change;
    change.setSecretLevel = true;
    change.secretLevel = secretLevel;  // stored as given, no range check
    change.logWriteFailure = true;
    return change;
}

HeaderChange MinorIdChange() {
    HeaderChange change;
    change.logWriteFailure = true;
    return change;
}

}  // namespace
}  // namespace zavik

using namespace zavik;

VESK_EXPORT ResultCode VESK_CALL VeskSetSClassW(const wchar16* path, uint32_t secretLevel) {
    return GuardExport([&]() -> ResultCode {
        platform::File file;
        ResultCode result = OpenForHeaderRewrite(FromWchar16(path), file);
        if (result != VESK_OK) return result;
        return UpdateOpenFile(file, SecretLevelChange(secretLevel));
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskSetSClassA(const char* path, uint32_t secretLevel) {
    return GuardExport([&]() -> ResultCode {
        platform::File file;
        ResultCode result = OpenForHeaderRewriteAnsi(path, file);
        if (result != VESK_OK) return result;
        return UpdateOpenFile(file, SecretLevelChange(secretLevel));
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskUpdateMinorFileIdW(const wchar16* path) {
    return GuardExport([&]() -> ResultCode {
        platform::File file;
        ResultCode result = OpenForHeaderRewrite(FromWchar16(path), file);
        if (result != VESK_OK) return result;
        return UpdateOpenFile(file, MinorIdChange());
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskUpdateMinorFileIdA(const char* path) {
    return GuardExport([&]() -> ResultCode {
        std::u16string wide;
        bool converted = path != nullptr && platform::AnsiToUtf16(path, wide);
        return VeskUpdateMinorFileIdW(converted ? ToWchar16(wide.c_str())
                                                : nullptr);
    });
}
