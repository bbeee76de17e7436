// The one reader of integers written as text. Each caller reads a format
// with its own rules (a tray reply, a "%d" of a time pattern, a profile-file
// integer, a deployment setting); the rules are named here so that they stay
// exact and tested in one place. Platform-free; for char and char16_t texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zavik {

enum class NumberOverflow {
    Clamp,  // saturate at the range's ends
    Wrap,   // keep the value modulo 2^32 (the Win32 profile conversion)
    Fail,   // the number is not read
};

struct NumberRules {
    bool skipBlanks;  // leading ' ' and '\t'..'\r'
    bool sign;        // one '+' or '-'
    bool hex;         // "0x"/"0X" switches to hexadecimal
    bool needDigits;  // no digit fails (otherwise it reads as 0)
    bool whole;       // nothing may follow the digits
    NumberOverflow overflow;
    int64_t min;  // range for Clamp and Fail
    int64_t max;
};

// atoi with saturation: blanks, a sign, the digits up to the first other
// character; no digits is 0; out of range clamps to int32. Tray replies and
// the type field of NOT_ENC entries.
inline constexpr NumberRules kLenientDecimal{.skipBlanks = true,
                                             .sign = true,
                                             .hex = false,
                                             .needDigits = false,
                                             .whole = false,
                                             .overflow = NumberOverflow::Clamp,
                                             .min = INT32_MIN,
                                             .max = INT32_MAX};
// One "%d" of a scanf pattern: blanks, a sign, at least one digit; a value
// outside int32 is no number.
inline constexpr NumberRules kScanDecimal{.skipBlanks = true,
                                          .sign = true,
                                          .hex = false,
                                          .needDigits = true,
                                          .whole = false,
                                          .overflow = NumberOverflow::Fail,
                                          .min = INT32_MIN,
                                          .max = INT32_MAX};
// An integer of a profile (ini) file: a sign, decimal or 0x hexadecimal, up
// to the first other character; wraps modulo 2^32; no digits is 0.
inline constexpr NumberRules kProfileInteger{.skipBlanks = false,
                                             .sign = true,
                                             .hex = true,
                                             .needDigits = false,
                                             .whole = false,
                                             .overflow = NumberOverflow::Wrap,
                                             .min = INT32_MIN,
                                             .max = INT32_MAX};
// A numeric setting: the whole text is an unsigned 32-bit decimal or 0x
// hexadecimal number, nothing else.
inline constexpr NumberRules kSettingNumber{.skipBlanks = false,
                                            .sign = false,
                                            .hex = true,
                                            .needDigits = true,
                                            .whole = true,
                                            .overflow = NumberOverflow::Fail,
                                            .min = 0,
                                            .max = UINT32_MAX};

struct ParsedNumber {
    bool ok = false;    // false: the text breaks the rules (value 0)
    int64_t value = 0;  // within [min, max], or the wrapped int32 for Wrap
    size_t used = 0;    // characters consumed, blanks and sign included
};

template <typename Char>
ParsedNumber ParseNumber(std::basic_string_view<Char> text, const NumberRules& rules) {
    constexpr int64_t kCeiling = int64_t{1} << 40;  // beyond every range, far below overflow
    size_t i = 0;
    if (rules.skipBlanks) {
        while (i < text.size() && (text[i] == Char(' ') || (text[i] >= Char('\t') && text[i] <= Char('\r')))) ++i;
    }
    bool negative = false;
    if (rules.sign && i < text.size() && (text[i] == Char('+') || text[i] == Char('-'))) {
        negative = text[i++] == Char('-');
    }
    unsigned base = 10;
    if (rules.hex && i + 1 < text.size() && text[i] == Char('0') &&
        (text[i + 1] == Char('x') || text[i + 1] == Char('X'))) {
        base = 16;
        i += 2;
    }
    uint64_t magnitude = 0;
    uint32_t wrapped = 0;
    const size_t firstDigit = i;
    for (; i < text.size(); ++i) {
        const Char c = text[i];
        unsigned digit;
        if (c >= Char('0') && c <= Char('9')) {
            digit = static_cast<unsigned>(c - Char('0'));
        } else if (base == 16 && c >= Char('a') && c <= Char('f')) {
            digit = static_cast<unsigned>(c - Char('a')) + 10;
        } else if (base == 16 && c >= Char('A') && c <= Char('F')) {
            digit = static_cast<unsigned>(c - Char('A')) + 10;
        } else {
            break;
        }
        wrapped = wrapped * base + digit;
        magnitude = magnitude * base + digit;
        if (magnitude > static_cast<uint64_t>(kCeiling)) magnitude = static_cast<uint64_t>(kCeiling);
    }
    ParsedNumber out;
    if ((rules.needDigits && i == firstDigit) || (rules.whole && i != text.size())) return out;
    out.used = i;
    if (rules.overflow == NumberOverflow::Wrap) {
        out.ok = true;
        out.value = static_cast<int32_t>(negative ? 0u - wrapped : wrapped);
        return out;
    }
    const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (value < rules.min || value > rules.max) {
        if (rules.overflow == NumberOverflow::Fail) return ParsedNumber{};
        out.value = value < rules.min ? rules.min : rules.max;
    } else {
        out.value = value;
    }
    out.ok = true;
    return out;
}

inline ParsedNumber ParseNumber(std::string_view text, const NumberRules& rules) {
    return ParseNumber<char>(text, rules);
}
inline ParsedNumber ParseNumber(std::u16string_view text, const NumberRules& rules) {
    return ParseNumber<char16_t>(text, rules);
}

}  // namespace zavik
