/*
 * Supplies what the vesk commands share: conversion between UTF-8 and the library's UTF-16,
 * wording for result codes, small formatters and parsers, output, and file access. A command
 * passes a result code to DescribeCode, CodeJson or ReportFailure for its wording, and ExitClass
 * and ExitTally turn codes into one exit status. Lines and errors leave through the single object
 * behind Out(), whose mutex keeps lines from parallel threads whole. Folder walks collect paths
 * through a filter and leave out the product's own folders and settings files.
 */
#include "vesk_common.h"
#include "vesk_devstack.h"

#include <dirent.h>
#ifdef _WIN32
#include "vesk_posix_win.h"
#else
#include <fnmatch.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

namespace vesk {

// Tells whether a library function was found. The set remembers the names already reported, so a
// missing function gives one message per run however many files and threads ask for it.
bool Bound(const void* fn, const char* name) {
    if (fn != nullptr) return true;
    static std::mutex mutex;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> lock(mutex);
    if (reported.insert(name).second) {
        Out().Error(std::string("the loaded library does not provide ") + name);
    }
    return false;
}

// ---- texts -------------------------------------------------------------------

namespace {

// Decodes one UTF-8 sequence at text[i]; -1 when invalid.
long DecodeUtf8(const std::string& text, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) { ++i; return c; }
    int extra;
    long cp;
    long min;
    // min is the smallest code point that needs this many bytes. It lets the check below reject
    // overlong forms: C0 AF decodes to 0x2F, which is below 0x80.
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; min = 0x10000; }
    else return -1;
    // The last continuation byte must lie inside the text: E4 BD at the end has i + 2 equal to the
    // size and is refused before anything is read past it.
    if (i + static_cast<size_t>(extra) >= text.size()) return -1;
    for (int k = 1; k <= extra; ++k) {
        unsigned char d = byte(i + k);
        if ((d & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Also refuses surrogates and values above the Unicode range, so the callers get a code point
    // that either encoding can hold.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    // i moves only on success. After -1 it still points at the bad byte, and the callers that
    // carry on rely on this to step over exactly one byte.
    i += extra + 1;
    return cp;
}

// Above 0xFFFF a pair is written: U+1F600 minus 0x10000 is 0xF600, whose upper bits 0x3D give D83D
// and whose lower ten bits 0x200 give DE00.
void AppendU16(std::u16string& out, long cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Does not check cp: the caller must have replaced lone surrogates already. As an example, U+00E9
// takes the second branch and becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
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

}  // namespace

// Strict form: stops at the first bad byte and returns false, with the text decoded so far left in
// `out`.
bool Utf8ToU16(const std::string& text, std::u16string& out) {
    out.clear();
    for (size_t i = 0; i < text.size();) {
        long cp = DecodeUtf8(text, i);
        if (cp < 0) return false;
        AppendU16(out, cp);
    }
    return true;
}

// Lenient form for text that must be shown or passed on whatever it holds. Each byte that cannot
// be decoded becomes one U+FFFD, so a cut-off E4 BD gives two of them.
std::u16string U16(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        long cp = DecodeUtf8(text, i);
        if (cp < 0) { cp = 0xFFFD; ++i; }
        AppendU16(out, cp);
    }
    return out;
}

std::string Utf8(const char16_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t cp = text[i];
        // Looking at text[i + 1] is within bounds because text[i] is not the terminator. D83D DE00
        // is joined to 0x10000 + (0x3D << 10) + 0x200 = U+1F600; a surrogate without its partner
        // becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

// Goes through the zero-terminated form, so text after an embedded zero is dropped.
std::string Utf8(const std::u16string& text) { return Utf8(text.c_str()); }

// Reads a fixed-width field, which has no terminator when it is full; the width therefore bounds
// the scan.
std::string AnsiField(const char* field, size_t width) {
    size_t n = 0;
    while (n < width && field[n] != 0) ++n;
    std::string raw(field, n);
    std::string out;
    for (size_t i = 0; i < raw.size();) {
        size_t start = i;
        long cp = DecodeUtf8(raw, i);
        // The -1 of a failed decode is also below 0x20. Only one byte is escaped per round:
        // U+0085, stored as C2 85, prints as \xC2, and the 85 left over is then invalid by itself
        // and prints as \x85. A backslash in the field is not doubled, so the result is for
        // reading, not for converting back.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {  // invalid, or a terminal control
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(raw[start]));
            out += buf;
            i = start + 1;
        } else {
            out.append(raw, start, i - start);
        }
    }
    return out;
}

// The library's own text, taken from the wide function when it is bound and otherwise from the
// narrow one. Empty when neither is available, which DescribeCode treats as a reason to use
// ErrMeaning.
std::string ErrText(ResultCode code) {
    if (VESK_BOUND(VeskGetErrInfoW)) {
        // 256 units: every listed text fits, so the replacement text never shows.
        char16_t text[256] = {};
        VeskGetErrInfoW(code, reinterpret_cast<wchar16*>(text), 256);
        return Utf8(text);
    }
    if (VESK_BOUND(VeskGetErrInfo)) {
        char text[256] = {};
        VeskGetErrInfo(code, text, 256);
        return AnsiField(text, sizeof text);
    }
    return "";
}

// English wording kept in vesk itself, so it works without the library. A code missing from the
// list must give an empty string, because DescribeCode tests for that before asking the library.
std::string ErrMeaning(ResultCode code) {
    switch (code) {
        case 0: return "success";
        case 1000: return "parameter error";
        case 1001: return "path error";
        case 1002: return "failed to open the service manager";
        case 1003: return "failed to open the service";
        case 1004: return "failed to create the service";
        case 1005: return "failed to start the service";
        case 1006: return "failed to delete the service";
        case 1007: return "failed to create a registry key";
        case 1008: return "failed to set a registry value";
        case 1010: return "cannot connect to the driver port";
        case 1011: return "the driver failed the request";
        case 1020: return "out of memory";
        case 1021: return "buffer too small";
        case 1030: return "path list empty";
        case 1040: return "the driver holds no such key";
        case 1041: return "cannot read the clock";
        case 1042: return "nobody is logged in";
        case 1043: return "cannot reach the tray program";
        case 1044: return "cannot generate a GUID";
        case 1045: return "file is not encrypted";
        case 1046: return "file is already encrypted";
        case 1047: return "header CRC check failed";
        case 1048: return "you are not the author of this file";
        case 1049: return "your secret level is below the file's";
        case 1050: return "you are not in the file's department";
        case 1051: return "no usable check mode";
        case 1052: return "update the privileged viewing range first";
        case 1053: return "privilege range file cannot be opened";
        case 1054: return "file outside the privileged viewing range";
        case 1055: return "privilege range empty";
        case 1056: return "no matching right";
        case 1060: return "cannot open the file";
        case 1061: return "cannot write the file";
        case 1062: return "cannot read the file";
        case 1063: return "cannot delete the file";
        case 1064: return "cannot rename the file";
        case 1065: return "target already exists";
        case 1070: return "malformed tray user information";
        case 1080: return "outside the file's authorization range";
        case 1081: return "the file may not be opened yet";
        case 1082: return "the file has expired";
        case 1083: return "no openings left";
        case 1084: return "authorization files may not be decrypted";
        case 1090: return "no authorization server configured";
        case 1091: return "cannot connect to the authorization server";
        case 1092: return "cannot send to the authorization server";
        case 1093: return "cannot receive from the authorization server";
        case 1094: return "wrong reply command from the server";
        case 1095: return "server error";
        case kNotBuilt: return "not available in the loaded library";
        default: return "";
    }
}

// The first of the three variables that is set and not empty decides, even against the later ones:
// LC_ALL=C with LANG=zh_CN.UTF-8 gives English. The answer is computed once, so later changes of
// the environment have no effect.
bool ChineseMessages() {
    static const bool chinese = [] {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* value = std::getenv(name);
            if (value != nullptr && *value != 0) return std::strncmp(value, "zh", 2) == 0;
        }
        return false;
    }();
    return chinese;
}

std::string DescribeCode(ResultCode code) {
    std::string out = std::to_string(code);
    // Answered before ErrText is tried, since the library need not know this code.
    if (code == kNotBuilt) return out + (ChineseMessages() ? " 已加载的库不提供此功能" : " not available in the loaded library");
    std::string text = ChineseMessages() ? ErrText(code) : ErrMeaning(code);
    // A text in the other language is preferred to none. If both sources are empty, the bare
    // number is returned; in an English run 1045 gives "1045 file is not encrypted".
    if (text.empty()) text = ChineseMessages() ? ErrMeaning(code) : ErrText(code);
    if (!text.empty()) out += " " + text;
    return out;
}

// Sorts codes by what a script can do about them: something did not answer, the user is refused,
// or the file is damaged. A code that is not listed counts as a plain failure, so a new refusal
// code has to be added here to be reported as one.
int ExitClass(ResultCode code) {
    switch (code) {
        case 0:
            return kExitOk;
        case VESK_E_PORT_CONNECT:
        case VESK_E_PIPE:
        case VESK_E_SERVER_ADDRESS:
        case VESK_E_SERVER_CONNECT:
            return kExitUnreachable;
        case VESK_E_NOT_AUTHOR:
        case VESK_E_LEVEL:
        case VESK_E_DEPARTMENT:
        case VESK_E_CHECK_MODE:
        case VESK_E_PRIV_RANGE_OUTSIDE:
        case VESK_E_NO_RIGHT:
        case VESK_E_AUTH_RANGE:
        case VESK_E_AUTH_NOT_YET:
        case VESK_E_AUTH_EXPIRED:
        case VESK_E_AUTH_COUNT:
        case VESK_E_AUTH_NO_DECRYPT:
            return kExitRefused;
        case VESK_E_HEADER_CRC:
            return kExitDamaged;
        default:
            return kExitFailed;
    }
}

// Keeps the class while all failures agree and falls back to kExitFailed once they differ. Two
// refusals leave kExitRefused; a damaged file after them makes it kExitFailed, and nothing added
// later changes that. Successes have no effect.
void ExitTally::Add(int exitClass) {
    if (exitClass == kExitOk) return;
    if (code_ == kExitOk) code_ = exitClass;
    else if (code_ != exitClass) code_ = kExitFailed;
}

// Returns an empty string for codes that are not about reaching something, so callers can pass it
// any code and test the result.
std::string UnreachableHint(ResultCode code) {
    // Trailing slashes are cut from the root because the paths appended below begin with one. A
    // root of "/" becomes empty, which gives the same absolute paths as no root at all.
    const char* rootEnv = std::getenv("ZAVIK_ROOT");
    std::string root = rootEnv ? rootEnv : "";
    while (!root.empty() && root.back() == '/') root.pop_back();
    std::string tried;
#ifdef _WIN32
    // Machine-wide names there: the pipes, and the system folder's settings.
    (void)root;
    const std::string start = "vesk dev up";
    if (code == VESK_E_PORT_CONNECT) tried = "the driver pipe \\\\.\\pipe\\ZvekPort";
    else if (code == VESK_E_PIPE) tried = "the tray pipe \\\\.\\pipe\\CtxTrayIconPipe" + CurrentAccount();
    else if (code == VESK_E_SERVER_ADDRESS || code == VESK_E_SERVER_CONNECT)
        tried = "the authorization server named in ServerInfo.ini of the system folder";
    else return "";
    std::string where = "PortTransport=pipe in ZavikDeploy.ini of the system folder selects the driver pipe";
#else
    const std::string start = "eval \"$(vesk dev up)\"";
    if (code == VESK_E_PORT_CONNECT) tried = "the driver port " + root + "/run/zavik/ZvekPort";
    else if (code == VESK_E_PIPE) tried = "the tray pipe " + root + "/run/zavik/pipe/CtxTrayIconPipe" + CurrentAccount();
    else if (code == VESK_E_SERVER_ADDRESS || code == VESK_E_SERVER_CONNECT)
        tried = "the authorization server named in " + root + "/etc/zavik/ServerInfo.ini";
    else return "";
    std::string where = rootEnv && *rootEnv ? "ZAVIK_ROOT=" + std::string(rootEnv) : std::string("ZAVIK_ROOT is not set");
#endif
    if (ChineseMessages())
        return "无法连接" + tried + " (" + where + ")；启动开发环境：" + start;
    return "no answer from " + tried + " (" + where + "); start the development stack with: " + start;
}

// Takes an errno value, not a library result code. An error without a Chinese wording falls
// through to the English list, and one missing there too gets the system's text.
std::string OsReason(int error) {
    if (ChineseMessages()) {
        switch (error) {
            case ENOENT: return "没有那个文件或目录";
            case EACCES: case EPERM: return "权限不够";
            case ENAMETOOLONG: return "文件名过长";
            case EROFS: return "只读文件系统";
            case ENOSPC: return "设备上没有空间";
            case EEXIST: return "目标已存在";
            case EISDIR: return "是一个目录";
#ifdef EDQUOT
            case EDQUOT: return "超出磁盘配额";
#endif
            default: break;
        }
    }
    switch (error) {
        case ENOENT: return "no such file or folder";
        case EACCES: case EPERM: return "permission denied";
        case ENAMETOOLONG: return "name too long";
        case EROFS: return "read-only file system";
        case ENOSPC: return "no space left on device";
        case EEXIST: return "target already exists";
        case EISDIR: return "is a folder";
#ifdef EDQUOT
        case EDQUOT: return "disk quota exceeded";
#endif
        default: break;
    }
    std::string text = std::strerror(error);
    // Lowered because the text follows a colon in the messages: "Bad file descriptor" becomes "bad
    // file descriptor".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// "text" is the library's wording and "meaning" is vesk's own; either may be empty. "hint" is
// present only when UnreachableHint has something to say.
Json CodeJson(ResultCode code) {
    Json j;
    j["code"] = code;
    j["text"] = code == kNotBuilt ? std::string() : ErrText(code);
    j["meaning"] = ErrMeaning(code);
    std::string hint = UnreachableHint(code);
    if (!hint.empty()) j["hint"] = hint;
    return j;
}

std::string AlgorithmName(uint32_t algorithm) {
    switch (algorithm) {
        case VESK_ALG_SEAL: return "SEAL";
        case VESK_ALG_RC4: return "RC4";
        case VESK_ALG_AES: return "AES";
        case VESK_ALG_SM4: return "SM4";
        default: return "unknown";
    }
}

std::string CheckModeName(uint32_t checkMode) {
    switch (checkMode) {
        case 0: return "reader's own";
        case VESK_CHECK_EVERYBODY: return "everybody";
        case VESK_CHECK_AUTHOR: return "author only";
        case VESK_CHECK_LEVEL: return "by secret level";
        case VESK_CHECK_DEPARTMENT: return "by department";
        default: return "not applicable";
    }
}

std::string HumanBytes(uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Division stops at the last unit, so the index stays inside the table and larger sizes simply
    // grow: 5 * 2^50 bytes print as "5120.0 TiB". A size of 1536 prints as "1.5 KiB", and anything
    // below 1024 stays an exact byte count.
    while (value >= 1024.0 && unit < 4) { value /= 1024.0; ++unit; }
    char buf[32];
    if (unit == 0) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    else std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

// digits is a minimum width, filled with zeros: 0x2A with 4 digits gives 0x002A, and a wider value
// is not cut.
std::string Hex32(uint32_t value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
    return buf;
}

std::string HexBytes(const void* data, size_t bytes) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve(bytes * 2);
    for (size_t i = 0; i < bytes; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

bool ParseU32(const std::string& text, uint32_t& out) {
    // strtoull accepts a sign and wraps a negative number into a large positive one, so signs are
    // turned away before it runs.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: 0x10 is 16 and 010 is 8.
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // Refuses overflow, trailing text such as the k in 12k, and values beyond 32 bits. `out` keeps
    // its old value when the result is false.
    if (errno != 0 || end == nullptr || *end != 0 || value > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// Returns exactly count bytes, or an empty string when the system source fails; a caller asking
// for more than zero bytes must check for that.
std::string RandomBytes(size_t count, bool nonzero) {
    std::string out;
    while (out.size() < count) {
        unsigned char buf[256];
        ssize_t n = getrandom(buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return "";
        }
        for (ssize_t i = 0; i < n && out.size() < count; ++i) {
            // Zero bytes are dropped and more are drawn, instead of being replaced by a fixed
            // value, so the values 1 to 255 stay equally likely.
            if (nonzero && buf[i] == 0) continue;
            out.push_back(static_cast<char>(buf[i]));
        }
    }
    return out;
}

size_t DefaultKeyLength(uint32_t algorithm) {
    switch (algorithm) {
        case VESK_ALG_SEAL: return 20;
        case VESK_ALG_RC4: return 16;
        case VESK_ALG_AES: return 32;
        case VESK_ALG_SM4: return 16;
        default: return 0;
    }
}

// Takes a name in any case or a number in any form ParseU32 accepts. A number is not compared with
// the known algorithms; for an unknown one AlgorithmName says "unknown" and DefaultKeyLength gives
// 0.
bool ParseAlgorithm(const std::string& text, uint32_t& out) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "seal") out = VESK_ALG_SEAL;
    else if (lower == "rc4") out = VESK_ALG_RC4;
    else if (lower == "aes") out = VESK_ALG_AES;
    else if (lower == "sm4") out = VESK_ALG_SM4;
    else return ParseU32(text, out);
    return true;
}

// Complement of the end-around-carry sum of little-endian 16-bit words, with an odd last byte
// added as a low half. The bytes 01 02 03 give 0x0201 + 0x03 = 0x0204, and the result is 0xFDFB.
uint16_t KeyCheckValue(const uint8_t* key, size_t length) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>(key[i] | (key[i + 1] << 8));
    if (i < length) sum += key[i];
    sum = (sum >> 16) + (sum & 0xFFFF);
    // The first fold can carry again: 0xFFFFFFFF becomes 0x1FFFE, and only the second fold brings
    // it down to 0xFFFF.
    sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

// ---- output --------------------------------------------------------------------

Output& Out() {
    static Output output;
    return output;
}

// Hook, text and line feed are written under one lock, so lines from several threads do not mix.
// In batch mode the flush is left out, and Flush pushes the lines out when needed.
void Output::Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    // The hook runs with the mutex held, so it must not call Line, Error or Flush: the mutex is
    // not recursive.
    if (beforeWrite) beforeWrite();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    if (!batch) std::fflush(stdout);
}

void Output::Flush() {
    std::lock_guard<std::mutex> lock(mutex);
    std::fflush(stdout);
}

void Output::Error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (beforeWrite) beforeWrite();
    std::string line = "vesk: " + text + "\n";
    // Pushes out earlier output first, even in batch mode, so that on a shared terminal the error
    // appears after the lines written before it.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void Output::Object(const Json& object) {
    // Indent -1 keeps the object on one line. With `replace`, invalid UTF-8 in a string becomes
    // U+FFFD, where the default would throw.
    Line(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void ReportFailure(const std::string& what, ResultCode code) {
    Out().Error(what + ": " + DescribeCode(code));
    std::string hint = UnreachableHint(code);
    // Left out in JSON mode, where CodeJson already puts the hint into the object.
    if (!hint.empty() && !Out().json) Out().Error(hint);
}

// True means that the problem has been reported and the caller should stop; false means that
// nothing was printed. A link whose target is missing passes this check, because StatPath counts
// the link itself as existing.
bool ReportPathProblem(const std::string& command, const std::string& path, bool folderIsProblem) {
    FileStat st = StatPath(path);
    std::string reason;
    if (!st.exists) reason = OsReason(ENOENT);
    else if (folderIsProblem && st.directory) reason = OsReason(EISDIR);
    else return false;
    if (Out().json) {
        Json j;
        PutPath(j, "path", path);
        j["action"] = command;
        j["status"] = "failed";
        j["error"] = {{"reason", reason}};
        Out().Object(j);
    } else {
        Out().Error(command + " " + path + ": " + reason);
    }
    return true;
}

bool ReportTargetExists(const std::string& command, const std::string& source, const std::string& destination) {
    // StatPath looks at the name itself, so a dangling link at the destination also counts as
    // taken.
    if (!StatPath(destination).exists) return false;
    if (Out().json) {
        Json j;
        PutPath(j, "path", source);
        PutPath(j, "destination", destination);
        j["action"] = command;
        j["status"] = "failed";
        // "path" names the source, so the file that actually stands in the way gets a field of its
        // own.
        PutPath(j, "culprit", destination);
        j["error"] = CodeJson(VESK_E_TARGET_EXISTS);
        Out().Object(j);
    } else {
        Out().Error(command + " " + source + ": " + destination + ": " + DescribeCode(VESK_E_TARGET_EXISTS));
    }
    return true;
}

// ---- files ---------------------------------------------------------------------

FileStat StatPath(const std::string& path) {
    FileStat st;
    struct stat s {};
    if (lstat(path.c_str(), &s) != 0) return st;
    st.exists = true;
    st.symlink = S_ISLNK(s.st_mode);
    // For a link, the remaining fields describe its target. If the target cannot be read, the
    // result says exists and symlink, with neither regular nor directory set.
    if (st.symlink && stat(path.c_str(), &s) != 0) return st;
    st.regular = S_ISREG(s.st_mode);
    st.directory = S_ISDIR(s.st_mode);
    st.size = static_cast<uint64_t>(s.st_size);
    return st;
}

namespace {

// `a` is the stat of `aPath`.
bool SameFile(const struct stat& a, const std::string& aPath, const std::string& path) {
#ifdef _WIN32
    // The CRT's stat has no inode numbers: compare the volume and file index.
    (void)a;
    return SameFileOnVolume(aPath, path);
#else
    (void)aPath;
    struct stat b {};
    // Compares identity instead of spelling, so a folder reached through a link or another path is
    // still recognized. A path that cannot be read matches nothing.
    return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#endif
}

std::string Lower(const std::string& text) {
    std::string out;
    for (char c : text) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

std::string BaseName(const std::string& path) {
    // Trailing slashes do not count: "/a/b/" gives "b". A lone "/" gives an empty name.
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
}

// The reason when a file's name is one of the product's settings files.
std::string OwnSettingsFile(const std::string& path) {
    std::string name = Lower(BaseName(path));
    for (const char* own : {"rdconf.ini", "zavikdeploy.ini", "zavikvercon.ini", "serverinfo.ini", "privrange.dat"})
        if (name == own) return "one of the product's settings files";
    return "";
}

void Walk(const std::string& folder, const std::string& relative, std::vector<std::string>& out,
          std::vector<std::string>* problems, const WalkFilter* filter, std::vector<std::string>* ownSkipped) {
    // A folder that cannot be opened is noted in `problems`, if given, and the walk goes on with
    // its neighbours.
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        if (problems) problems->push_back(folder + ": " + OsReason(errno));
        return;
    }
    struct Name {
        std::string name;
        bool regular;  // known from the listing to be a regular file
        bool operator<(const Name& other) const { return name < other.name; }
    };
    // The listing is read to the end and closed before any subfolder is entered, so one directory
    // handle is open at a time however deep the tree is. Sorting makes the order independent of
    // the file system.
    std::vector<Name> names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool regular = false;
#ifdef _DIRENT_HAVE_D_TYPE
        // Most file systems tell the kind in the listing: no stat per file.
        regular = entry->d_type == DT_REG;
#endif
        names.push_back({std::move(name), regular});
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& [name, listedRegular] : names) {
        std::string path = folder + (folder.ends_with('/') ? "" : "/") + name;
        std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat s {};
        // Only the type bits of st_mode are used below, so filling them in replaces the lstat.
        // Entries not listed as regular are looked up, and one that has vanished meanwhile is
        // skipped.
        if (listedRegular) s.st_mode = S_IFREG;
        else if (lstat(path.c_str(), &s) != 0) continue;
        if (!S_ISDIR(s.st_mode) && !S_ISREG(s.st_mode)) continue;
        // Links, sockets and devices are left alone: following links could
        // leave the tree or loop.
        std::string own = S_ISREG(s.st_mode) ? OwnSettingsFile(path) : ProductOwned(path);
        if (!own.empty()) {
            if (ownSkipped) ownSkipped->push_back(path);
            continue;
        }
        if (S_ISDIR(s.st_mode)) {
            // An excluded folder is not entered, so an include pattern cannot bring back a file
            // inside it. Include patterns are not applied to folders: with "*.txt" the walk still
            // goes down into all the others.
            if (filter && filter->Excludes(rel)) continue;
            Walk(path, rel, out, problems, filter, ownSkipped);
        } else if (!filter || filter->Takes(rel)) {
            out.push_back(path);
        }
    }
}

}  // namespace

namespace {
bool GlobMatches(const std::string& glob, const std::string& relative) {
    return fnmatch(glob.c_str(), BaseName(relative).c_str(), 0) == 0 ||
           fnmatch(glob.c_str(), relative.c_str(), 0) == 0;
}
}  // namespace

bool WalkFilter::Excludes(const std::string& relative) const {
    for (const auto& glob : exclude)
        if (GlobMatches(glob, relative)) return true;
    return false;
}

bool WalkFilter::Takes(const std::string& relative) const {
    // Exclusion wins over inclusion, and without include patterns every other file is taken.
    if (Excludes(relative)) return false;
    if (include.empty()) return true;
    for (const auto& glob : include)
        if (GlobMatches(glob, relative)) return true;
    return false;
}

// Returns the reason a path belongs to the product, or an empty string when it does not or cannot
// be read. Folders are recognized by identity or by their contents, files by name alone.
std::string ProductOwned(const std::string& path) {
    struct stat s {};
    if (stat(path.c_str(), &s) != 0) return "";
    if (S_ISDIR(s.st_mode)) {
        const char* rootEnv = std::getenv("ZAVIK_ROOT");
        std::string root = rootEnv ? rootEnv : "";
        if (!root.empty() && SameFile(s, path, root)) return "the relocation root (ZAVIK_ROOT)";
        if (SameFile(s, path, root + "/etc/zavik")) return "the product's system folder";
        if (SameFile(s, path, DefaultDevRoot())) return "the development stack root";
#ifdef _WIN32
        if (SameFile(s, path, WindowsSystemFolder())) return "the system folder";
#endif
        // Any stack root vesk made carries its state folder.
        if (StatPath(path + "/var/lib/zavik-dev/keys").directory && StatPath(path + "/etc/zavik").directory)
            return "a development stack root";
        return "";
    }
    return OwnSettingsFile(path);
}

std::vector<std::string> WalkFiles(const std::string& folder, std::vector<std::string>* problems,
                                   const WalkFilter* filter, std::vector<std::string>* ownSkipped) {
    std::vector<std::string> out;
    // The starting folder itself is not tested with ProductOwned; only what lies below it is. The
    // empty relative path makes the filter see names counted from this folder.
    Walk(folder, "", out, problems, filter, ownSkipped);
    return out;
}

// An empty result means that the name is valid UTF-8 and needs no second form. Otherwise bad bytes
// become \xNN and backslashes are doubled, so the exact name can be recovered.
std::string EscapedBytes(const std::string& name) {
    std::u16string unused;
    if (Utf8ToU16(name, unused)) return "";
    std::string out;
    for (size_t i = 0; i < name.size();) {
        size_t start = i;
        if (DecodeUtf8(name, i) < 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(name[start]));
            out += buf;
            i = start + 1;
        } else if (name[start] == '\\') {
            out += "\\\\";
        } else {
            out.append(name, start, i - start);
        }
    }
    return out;
}

void PutPath(Json& j, const char* key, const std::string& path) {
    // JSON text cannot hold arbitrary bytes, so this form may contain U+FFFD. In that case a
    // second field, such as "pathBytes" for "path", carries the exact name.
    j[key] = Utf8(U16(path));
    std::string bytes = EscapedBytes(path);
    if (!bytes.empty()) j[std::string(key) + "Bytes"] = bytes;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart. After
    // a read error `out` keeps the part that was read.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

namespace {

bool WriteWithMode(const std::string& path, const std::string& bytes, mode_t mode) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. O_TRUNC empties an
    // existing file at once, so a later failure leaves it short, without its old content.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // An existing file keeps its old mode through O_CREAT; set it explicitly.
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    // The mode is set before the first byte goes in, and nothing is written if that failed. write
    // may take only part of the bytes, hence the loop.
    while (ok && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (close(fd) != 0) ok = false;
    return ok;
}

}  // namespace

bool WriteOwnerOnly(const std::string& path, const std::string& bytes) {
    return WriteWithMode(path, bytes, 0600);
}

bool WritePlain(const std::string& path, const std::string& bytes) {
    return WriteWithMode(path, bytes, 0644);
}

bool MakeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
#ifdef _WIN32
    // Drive letters and both separators; folders get the parent's ACL.
    (void)mode;
    std::error_code ec;
    std::u8string name(reinterpret_cast<const char8_t*>(path.data()), path.size());
    std::filesystem::create_directories(std::filesystem::path(name), ec);
    // The folder's presence decides, not ec, so a folder that was already there counts as success.
    return StatPath(path).directory;
#endif
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Starts one past the last slash, so a leading slash never forms a prefix of its own:
        // "/a/b" creates "/a", then "/a/b".
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is accepted above even when the name is a file, so the full path is checked once
    // more.
    return StatPath(path).directory;
}

std::string CurrentAccount() {
#ifdef _WIN32
    // The name the library's tray client and the driver's user record use.
    wchar_t name[257];
    DWORD size = 257;
    // size includes the terminating zero, so a value above 1 means that the name is not empty.
    if (GetUserNameW(name, &size) && size > 1) return Utf8(reinterpret_cast<const char16_t*>(name));
#else
    // Goes by the effective user; the USER variable is consulted only when there is no account
    // entry.
    if (passwd* pw = getpwuid(geteuid())) return pw->pw_name;
#endif
    if (const char* user = std::getenv("USER")) return user;
    return "user";
}

bool ReadHeaderBlock(const std::string& path, std::vector<uint8_t>& block) {
    block.assign(4096, 0);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    size_t n = std::fread(block.data(), 1, block.size(), f);
    std::fclose(f);
    // A file shorter than 4096 bytes gives false, with its bytes at the start of the block and
    // zeros after them.
    return n == block.size();
}

}  // namespace vesk
