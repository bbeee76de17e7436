// Code-page conversion. UTF-8 is converted here; GBK goes through iconv.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace zavik::platform {

namespace posix {

void AppendUtf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool Utf16ToUtf8(const char16_t* text, size_t units, std::string& out) {
    std::string result;
    result.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00) {
            if (i + 1 >= units || text[i + 1] < 0xDC00 || text[i + 1] >= 0xE000) return Fail(EILSEQ);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00u);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
            return Fail(EILSEQ);
        }
        AppendUtf8(cp, result);
    }
    out = std::move(result);
    return true;
}

bool Utf8ToUtf16(const char* text, size_t bytes, std::u16string& out) {
    std::u16string result;
    result.reserve(bytes);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < bytes;) {
        uint32_t c = p[i];
        size_t extra;
        uint32_t min;
        if (c < 0x80) {
            extra = 0, min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, c &= 0x07;
        } else {
            return Fail(EILSEQ);
        }
        if (bytes - i <= extra) return Fail(EILSEQ);  // truncated sequence
        for (size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return Fail(EILSEQ);
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogate code points and values past U+10FFFF are
        // not UTF-8.
        if (c < min || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) return Fail(EILSEQ);
        if (c >= 0x10000) {
            c -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(c));
        }
        i += extra + 1;
    }
    out = std::move(result);
    return true;
}

}  // namespace posix

namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr const char* kUtf16 = "UTF-16BE";
#else
constexpr const char* kUtf16 = "UTF-16LE";
#endif
constexpr const char* kGbk = "GBK";

// One iconv pass over the whole input; any invalid or unmappable sequence
// fails the conversion (EILSEQ) rather than being replaced.
bool IconvAll(const char* to, const char* from, const void* input, size_t inBytes, std::string& out) {
    iconv_t cd = iconv_open(to, from);
    // iconv_open reports failure as (iconv_t)-1.
    if (cd == reinterpret_cast<iconv_t>(-1)) return posix::Fail();  // NOLINT(performance-no-int-to-ptr)
    std::string result(inBytes * 2 + 16, '\0');
    auto* in = const_cast<char*>(static_cast<const char*>(input));
    size_t inLeft = inBytes;
    size_t used = 0;
    bool ok = true;
    while (inLeft > 0) {
        char* dst = result.data() + used;
        size_t outLeft = result.size() - used;
        size_t rc = iconv(cd, &in, &inLeft, &dst, &outLeft);
        used = result.size() - outLeft;
        if (rc != static_cast<size_t>(-1)) {
            // glibc counts irreversible conversions; we want exact ones only.
            if (rc != 0) {
                ok = posix::Fail(EILSEQ);
            }
            break;
        }
        if (errno == E2BIG) {
            result.resize(result.size() * 2);
            continue;
        }
        ok = posix::Fail(errno == EINVAL ? EILSEQ : errno);
        break;
    }
    iconv_close(cd);
    if (!ok) return false;
    result.resize(used);
    out = std::move(result);
    return true;
}

bool FromGbk(const char* gbk, size_t bytes, std::u16string& out) {
    std::string raw;
    if (!IconvAll(kUtf16, kGbk, gbk, bytes, raw)) return false;
    out.assign(raw.size() / 2, u'\0');
    std::memcpy(out.data(), raw.data(), out.size() * 2);
    return true;
}

}  // namespace

uint32_t AnsiCodePage() {
    const DeploySettingsScope settings;
    return settings->ansiCodePage;
}

bool AnsiToUtf16(const char* ansi, std::u16string& out) {
    if (ansi == nullptr) return posix::Fail(EINVAL);
    return AnsiToUtf16(ansi, std::strlen(ansi), out);
}

bool AnsiToUtf16(const char* ansi, size_t bytes, std::u16string& out) {
    if (faults::Hit(faults::Point::Convert)) return false;
    if (ansi == nullptr) return posix::Fail(EINVAL);
    // ASCII reads the same on both pages the setting can name, so most paths
    // need no settings read at all.
    if (std::all_of(ansi, ansi + bytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out.assign(ansi, ansi + bytes);
        return true;
    }
    if (AnsiCodePage() == 936) return FromGbk(ansi, bytes, out);
    return posix::Utf8ToUtf16(ansi, bytes, out);
}

bool Utf16ToAnsi(const char16_t* text, std::string& out) {
    if (text == nullptr) return posix::Fail(EINVAL);
    return Utf16ToAnsi(text, std::char_traits<char16_t>::length(text), out);
}

bool Utf16ToAnsi(const char16_t* text, size_t units, std::string& out) {
    if (faults::Hit(faults::Point::Convert)) return false;
    if (text == nullptr) return posix::Fail(EINVAL);
    if (AnsiCodePage() == 936) {
        // Through UTF-8 first so that unpaired surrogates are refused the
        // same way on both pages.
        std::string utf8;
        if (!posix::Utf16ToUtf8(text, units, utf8)) return false;
        return IconvAll(kGbk, "UTF-8", utf8.data(), utf8.size(), out);
    }
    return posix::Utf16ToUtf8(text, units, out);
}

bool GbkToUtf16(const char* gbk, std::u16string& out) {
    if (faults::Hit(faults::Point::Convert)) return false;
    if (gbk == nullptr) return posix::Fail(EINVAL);
    return FromGbk(gbk, std::strlen(gbk), out);
}

bool Utf8ToAnsi(const char* utf8, std::string& out) {
    if (faults::Hit(faults::Point::Convert)) return false;
    if (utf8 == nullptr) return posix::Fail(EINVAL);
    size_t bytes = std::strlen(utf8);
    std::u16string check;
    if (!posix::Utf8ToUtf16(utf8, bytes, check)) return false;
    if (AnsiCodePage() == 936) return IconvAll(kGbk, "UTF-8", utf8, bytes, out);
    out.assign(utf8, bytes);
    return true;
}

}  // namespace zavik::platform
