// The tray's reply text: fields separated by runs of line ends, parsed into
// the user record in its export, access and header forms.
#include <cstring>
#include <string_view>
#include <vector>

#include "identity/tray.h"
#include "platform/number.h"

namespace zavik {
namespace {

constexpr size_t kAccountField = sizeof(TrayUserInfo::accountName);      // 32
constexpr size_t kDepartmentField = sizeof(TrayUserInfo::departmentName);  // 64

// A lone 0x01 lets the tray send an empty value without shifting the
// fields after it.
constexpr std::string_view kEmptyMarker = "\x01";

// Fields of the reply: every run of CR and LF separates two fields; runs at
// either end make no field.
std::vector<std::string_view> SplitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of("\r\n", pos);
        if (start == std::string_view::npos) break;
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        fields.push_back(text.substr(start, end - start));
        pos = end;
    }
    return fields;
}

// Field n (1-based), or nothing when the reply has fewer fields.
const std::string_view* Field(const std::vector<std::string_view>& fields, size_t n) {
    return n <= fields.size() ? &fields[n - 1] : nullptr;
}

// Text fields: the marker and a missing field are the empty text.
std::string_view TextOf(const std::string_view* field) {
    if (field == nullptr || *field == kEmptyMarker) return {};
    return *field;
}

// Numbers: the marker and a missing field read as 0 (the marker has no digits).
// Numbers clamp to int32; no digits reads as 0.
int32_t NumberOf(const std::string_view* field) {
    return field == nullptr ? 0 : static_cast<int32_t>(ParseNumber(*field, kLenientDecimal).value);
}

// The department name is copied only when it fits with room to spare.
void WriteDepartment(TrayUserInfo* info, const std::string_view* idField, const std::string_view* nameField) {
    info->departmentId = NumberOf(idField);
    std::string_view name = TextOf(nameField);
    if (!name.empty() && name.size() < kDepartmentField) {
        std::memcpy(info->departmentName, name.data(), name.size());
    }
}

uint32_t Bit(uint32_t flags, unsigned bit) { return (flags >> bit) & 1u; }

uint32_t CheckModeOf(uint32_t flags, TrayForm form) {
    uint32_t mode = 0;
    if (form == TrayForm::Export && Bit(flags, 17)) mode = 1;
    if (Bit(flags, 20)) mode |= 8;
    if (Bit(flags, 18)) mode |= 4;
    if (Bit(flags, 19)) mode |= 2;
    if (form == TrayForm::Access && mode == 0) mode = 1;
    return mode;
}

}  // namespace

ResultCode ParseTrayReply(const char* reply, TrayUserInfo* info, TrayForm form) {
    if (reply == nullptr || info == nullptr) return VESK_E_PARAM;
    std::string_view text(reply);
    if (text == "-1") return VESK_E_NOT_LOGGED_IN;

    std::vector<std::string_view> fields = SplitFields(text);
    std::string_view account = TextOf(Field(fields, 1));
    // A name that does not fit leaves the caller's record as it was.
    if (account.size() > kAccountField) return VESK_OK;
    if (!account.empty()) std::memcpy(info->accountName, account.data(), account.size());

    if (form == TrayForm::Header) {
        info->secretLevel = NumberOf(Field(fields, 4));
        WriteDepartment(info, Field(fields, 6), Field(fields, 7));
        return VESK_OK;
    }

    if (Field(fields, 2) == nullptr || Field(fields, 3) == nullptr) return VESK_E_TRAY_INFO;
    if (Field(fields, 4) == nullptr) return VESK_E_TRAY_INFO;
    info->secretLevel = NumberOf(Field(fields, 4));
    if (Field(fields, 5) == nullptr) return VESK_E_TRAY_INFO;
    WriteDepartment(info, Field(fields, 6), Field(fields, 7));

    auto flags = static_cast<uint32_t>(NumberOf(Field(fields, 3)));
    info->checkMode = CheckModeOf(flags, form);
    info->permissionBit11 = Bit(flags, 11);
    info->permissionBit2 = Bit(flags, 2);
    info->permissionBit21 = Bit(flags, 21);
    if (form == TrayForm::Access) info->privilegedViewing = Bit(flags, 23);
    return VESK_OK;
}

ResultCode ReadTrayUser(TrayUserInfo* info, TrayForm form) {
    uint8_t reply[kTrayReplySize] = {};
    if (!ReadTrayReply(reply)) return VESK_E_PIPE;
    return ParseTrayReply(reinterpret_cast<const char*>(reply), info, form);
}

}  // namespace zavik
