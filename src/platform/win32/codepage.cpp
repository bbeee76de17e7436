// Code-page conversion through MultiByteToWideChar and WideCharToMultiByte.
// Invalid input fails (ERROR_NO_UNICODE_TRANSLATION, 1113) rather than being
// replaced, and a character the target page cannot hold fails too.
#include <cstring>
#include <string>

#include "platform/faults.h"
#include "platform/win32/win32_util.h"

namespace zavik::platform {

using win32::Fail;

namespace {

bool ToWide(UINT page, const char* text, size_t bytes, std::u16string& out) {
    if (bytes == 0) {
        out.clear();
        return true;
    }
    if (bytes > INT32_MAX) return Fail(ERROR_INVALID_PARAMETER);
    int n = ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text, static_cast<int>(bytes), nullptr, 0);
    if (n <= 0) return false;
    std::u16string result(static_cast<size_t>(n), u'\0');
    if (::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text, static_cast<int>(bytes),
                              win32::Wide(result.data()), n) != n) {
        return false;
    }
    out = std::move(result);
    return true;
}

bool FromWide(UINT page, const char16_t* text, size_t units, std::string& out) {
    if (units == 0) {
        out.clear();
        return true;
    }
    if (units > INT32_MAX) return Fail(ERROR_INVALID_PARAMETER);
    if (page == CP_ACP) page = ::GetACP();
    const bool utf8 = page == CP_UTF8;
    // UTF-8 takes no best-fit flags and refuses unpaired surrogates itself;
    // other pages report characters they had to replace.
    DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL replaced = FALSE;
    BOOL* usedDefault = utf8 ? nullptr : &replaced;
    int n = ::WideCharToMultiByte(page, flags, win32::Wide(text), static_cast<int>(units), nullptr, 0, nullptr,
                                  usedDefault);
    if (n <= 0) return false;
    if (replaced) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    std::string result(static_cast<size_t>(n), '\0');
    if (::WideCharToMultiByte(page, flags, win32::Wide(text), static_cast<int>(units), result.data(), n, nullptr,
                              usedDefault) != n ||
        replaced) {
        return replaced ? Fail(ERROR_NO_UNICODE_TRANSLATION) : false;
    }
    if (!utf8) {
        // Pages other than UTF-8 do not refuse an unpaired surrogate; the
        // POSIX side does, so both refuse it.
        for (size_t i = 0; i < units; ++i) {
            char16_t c = text[i];
            if (c >= 0xD800 && c < 0xDC00) {
                if (i + 1 >= units || text[i + 1] < 0xDC00 || text[i + 1] >= 0xE000) {
                    return Fail(ERROR_NO_UNICODE_TRANSLATION);
                }
                ++i;
            } else if (c >= 0xDC00 && c < 0xE000) {
                return Fail(ERROR_NO_UNICODE_TRANSLATION);
            }
        }
    }
    out = std::move(result);
    return true;
}

}  // namespace

uint32_t AnsiCodePage() { return ::GetACP(); }

bool AnsiToUtf16(const char* ansi, std::u16string& out) {
    if (ansi == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return AnsiToUtf16(ansi, std::strlen(ansi), out);
}

bool AnsiToUtf16(const char* ansi, size_t bytes, std::u16string& out) {
    if (faults::Hit(faults::Point::Convert)) return false;
    if (ansi == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return ToWide(CP_ACP, ansi, bytes, out);
}

bool Utf16ToAnsi(const char16_t* text, std::string& out) {
    if (text == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Utf16ToAnsi(text, std::char_traits<char16_t>::length(text), out);
}

bool Utf16ToAnsi(const char16_t* text, size_t units, std::string& out) {
    if (faults::Hit(faults::Point::Convert)) return false;
    if (text == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return FromWide(CP_ACP, text, units, out);
}

bool GbkToUtf16(const char* gbk, std::u16string& out) {
    if (faults::Hit(faults::Point::Convert)) return false;
    if (gbk == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return ToWide(936, gbk, std::strlen(gbk), out);
}

bool Utf8ToAnsi(const char* utf8, std::string& out) {
    if (faults::Hit(faults::Point::Convert)) return false;
    if (utf8 == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::u16string wide;
    if (!ToWide(CP_UTF8, utf8, std::strlen(utf8), wide)) return false;
    return FromWide(CP_ACP, wide.data(), wide.size(), out);
}

}  // namespace zavik::platform
