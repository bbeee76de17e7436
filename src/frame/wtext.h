// The interface's wchar16 is wchar_t on Windows and char16_t elsewhere; the
// core and the platform layer work in char16_t. Both are 16-bit UTF-16 code
// units, so a text crosses between them as it stands. Every wchar16 text
// entering or leaving the core goes through these two, so the conversion has
// one place and no call site depends on which type wchar16 is.
#pragma once

#include "vesk.h"

namespace zavik {

static_assert(sizeof(wchar16) == sizeof(char16_t) && alignof(wchar16) == alignof(char16_t),
              "wchar16 must be a 16-bit code unit");

inline const char16_t* FromWchar16(const wchar16* text) { return reinterpret_cast<const char16_t*>(text); }
inline char16_t* FromWchar16(wchar16* text) { return reinterpret_cast<char16_t*>(text); }
inline const wchar16* ToWchar16(const char16_t* text) { return reinterpret_cast<const wchar16*>(text); }
inline wchar16* ToWchar16(char16_t* text) { return reinterpret_cast<wchar16*>(text); }

}  // namespace zavik
