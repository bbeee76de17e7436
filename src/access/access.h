// Privilege range and authorization server exchange.
#pragma once

#include <cstdint>

#include "vesk.h"

namespace zavik {

// 0 when PrivRange.dat holds a usable range, else 1052/1053/1055/1020/1062.
ResultCode PrivilegeRangePresent();

enum AuthRequestKind : uint32_t { kAuthConsent = 1, kAuthQuery = 2 };

// One question to the authorization server about an authorization file.
// Status and grant are written only on result 0.
ResultCode AskAuthServer(const char16_t* path, const char16_t* userName, uint32_t kind,
                         uint32_t* status, AuthGrant* grant);

}  // namespace zavik
