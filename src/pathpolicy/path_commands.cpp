// VeskInsertRdPath, VeskInsertNotRdPath, VeskInsertNotEncPath: build a list
// and send it to the driver one message per entry over one connection.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "driver/port.h"
#include "frame/guard.h"
#include "pathpolicy/pathlist.h"
#include "platform/byte_order.h"
#include "platform/handle.h"
#include "platform/platform.h"
#include "vesk.h"

namespace zavik {

namespace {

// Message layouts (little-endian, zero-filled at exactly their length).
constexpr uint32_t kPathMessageHeader = 8;     // command, path length
constexpr uint32_t kNotEncMessageHeader = 36;  // command, type, ext length, ext[20], path length
constexpr uint32_t kNotEncTypeOffset = 4;
constexpr uint32_t kNotEncExtLengthOffset = 8;
constexpr uint32_t kNotEncExtOffset = 12;
constexpr uint32_t kNotEncExtArea = 20;
constexpr uint32_t kNotEncPathLengthOffset = 32;
static_assert(kNotEncExtOffset + kNotEncExtArea == kNotEncPathLengthOffset);
static_assert(kNotEncPathLengthOffset + 4 == kNotEncMessageHeader);
static_assert(kExtensionUnits * sizeof(char16_t) == kNotEncExtArea);

// The debug line's buffer and its copy of the path, terminators included.
constexpr size_t kDebugLineUnits = 260;
constexpr size_t kDebugPathUnits = 64;

using Message = platform::UniqueBlock<uint8_t>;

void StoreUtf16(uint8_t* at, const std::u16string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        at[2 * i] = static_cast<uint8_t>(text[i]);
        at[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
}

// Appends `text` to a fixed buffer, never past its last unit (the terminator).
void AppendBounded(char16_t* buffer, size_t capacity, size_t& used, const char16_t* text) {
    for (; *text != u'\0' && used + 1 < capacity; ++text) buffer[used++] = *text;
    buffer[used] = u'\0';
}

// "zavik-->type:%d  ext:%s  path:%s" with the path shown by its first 63 units.
void ShowNotEncEntry(const NotEncEntry& entry) {
    char16_t path[kDebugPathUnits] = {};
    size_t pathUnits = std::min(entry.path.size(), kDebugPathUnits - 1);
    std::copy_n(entry.path.begin(), pathUnits, path);
    char16_t extension[kExtensionUnits + 1] = {};
    std::copy_n(entry.extension.begin(), std::min(entry.extension.size(), kExtensionUnits), extension);
    std::string digits = std::to_string(entry.type);
    std::u16string type(digits.begin(), digits.end());

    char16_t line[kDebugLineUnits] = {};
    size_t used = 0;
    AppendBounded(line, kDebugLineUnits, used, u"zavik-->type:");
    AppendBounded(line, kDebugLineUnits, used, type.c_str());
    AppendBounded(line, kDebugLineUnits, used, u"  ext:");
    AppendBounded(line, kDebugLineUnits, used, extension);
    AppendBounded(line, kDebugLineUnits, used, u"  path:");
    AppendBounded(line, kDebugLineUnits, used, path);
    platform::DebugOutputW(line);
}

Message PathMessage(uint32_t command, const PathEntry& entry, uint32_t& length) {
    length = kPathMessageHeader + entry.PathBytes();
    Message message(static_cast<uint8_t*>(platform::AllocZeroed(length)));
    if (!message) return message;
    PutLe32(message.get(), command);
    PutLe32(message.get() + 4, entry.PathBytes());
    StoreUtf16(message.get() + kPathMessageHeader, entry.path);
    return message;
}

Message NotEncMessage(const NotEncEntry& entry, uint32_t& length) {
    length = kNotEncMessageHeader + entry.PathBytes();
    Message message(static_cast<uint8_t*>(platform::AllocZeroed(length)));
    if (!message) return message;
    std::u16string extension = entry.extension.substr(0, kExtensionUnits);
    PutLe32(message.get(), kCmdInsertNotEncPath);
    PutLe32(message.get() + kNotEncTypeOffset, static_cast<uint32_t>(entry.type));
    PutLe32(message.get() + kNotEncExtLengthOffset,
              static_cast<uint32_t>(extension.size() * sizeof(char16_t)));
    StoreUtf16(message.get() + kNotEncExtOffset, extension);
    PutLe32(message.get() + kNotEncPathLengthOffset, entry.PathBytes());
    StoreUtf16(message.get() + kNotEncMessageHeader, entry.path);
    return message;
}

// Connects first (a missing driver is reported before RdConf.ini is read),
// then builds the list and sends it entry by entry, stopping at the first
// failure. Entries are freed as they are sent; the rest go with the list.
template <typename List, typename BuildFn, typename MessageFn>
ResultCode SendPathList(BuildFn build, MessageFn makeMessage) {
    PortSession session;
    ResultCode result = session.Connect();
    if (result != VESK_OK) return result;
    List list = build();
    if (list.empty()) return VESK_E_NO_PATH_LIST;
    while (!list.empty()) {
        uint32_t length = 0;
        Message message = makeMessage(list.front(), length);
        if (!message) return VESK_E_NO_MEMORY;
        if constexpr (std::is_same_v<List, NotEncList>) ShowNotEncEntry(list.front());
        result = session.Send(message.get(), length, nullptr, 0);
        if (result != VESK_OK) return result;
        list.pop_front();
    }
    return VESK_OK;
}

}  // namespace

}  // namespace zavik

using namespace zavik;

VESK_EXPORT ResultCode VESK_CALL VeskInsertRdPath(void) {
    return GuardExport([&]() -> ResultCode {
        return SendPathList<PathList>(
            BuildRdList,
            [](const PathEntry& entry, uint32_t& length) {
                return PathMessage(kCmdInsertRdPath, entry, length);
            });
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskInsertNotRdPath(void) {
    return GuardExport([&]() -> ResultCode {
        return SendPathList<PathList>(
            BuildNotRdList,
            [](const PathEntry& entry, uint32_t& length) {
                return PathMessage(kCmdInsertNotRdPath, entry, length);
            });
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskInsertNotEncPath(void) {
    return GuardExport([&]() -> ResultCode {
        return SendPathList<NotEncList>(BuildNotEncList, NotEncMessage);
    });
}
