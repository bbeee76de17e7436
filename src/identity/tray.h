// The logged-in user as the tray program reports it over its pipe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk.h"

namespace zavik {

inline constexpr size_t kTrayReplySize = 1024;  // reply buffer; at most 1023 bytes read

// Account name of the user at the console, NUL-terminated in `capacity` units.
bool ShellAccountName(char16_t* buffer, uint32_t capacity);

// Reads one reply from the tray pipe into a zeroed 1024-byte buffer.
bool ReadTrayReply(uint8_t* reply);

enum class TrayForm { Export, Access, Header };

// Parses a reply (ending at its first zero byte) into a caller-zeroed record.
ResultCode ParseTrayReply(const char* reply, TrayUserInfo* info, TrayForm form);

// ReadTrayReply + ParseTrayReply: 1043 when the tray cannot be read.
ResultCode ReadTrayUser(TrayUserInfo* info, TrayForm form);

}  // namespace zavik
