// Profile-style ini reading with the Win32 semantics.
//
// Debian's libinih cannot serve here: its build cuts lines at 200 bytes,
// treats " ;" inside a value as the start of a comment and joins indented
// lines to the previous value. Windows does none of that, and our files
// carry long values (path lists) and ';' as data. So a small parser:
// - names of sections and keys compare case-insensitively (ASCII);
// - the first matching section is the one read, and within it the first
//   matching key;
// - names and values are trimmed of spaces and tabs, and a value enclosed in
//   a matching pair of quotes loses them;
// - lines starting with ';' are comments; there are no inline comments;
// - a line without '=' inside a section is a key without a value.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.h"
#include "platform/number.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace zavik::platform {

namespace {

// The whole file; empty when it cannot be read (the profile functions then
// give their defaults). The ini layer has no fault point: a missing file is
// an ordinary answer, not a failure.
std::string ReadWhole(const char* path) {
    std::string data;
    if (path != nullptr) posix::ReadSmallFile(path, data);
    return data;
}

// Holds the file text and wipes it on release: some ini values are keys.
struct IniText {
    std::string text;
    explicit IniText(const char* path) : text(ReadWhole(path)) {}
    ~IniText() { SecureWipe(text.data(), text.size()); }
};

std::string_view Trim(std::string_view s) {
    size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    size_t end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

struct Entry {
    std::string_view name;
    std::string_view value;
    bool hasValue = false;
};

// Entries of the first section named `section`, in file order.
std::vector<Entry> SectionEntries(std::string_view text, std::string_view section) {
    std::vector<Entry> entries;
    // A UTF-8 byte-order mark would otherwise hide the first section.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    bool inSection = false;
    bool found = false;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == ';') continue;
        if (trimmed.front() == '[') {
            if (found) break;  // only the first matching section counts
            size_t close = trimmed.find(']');
            std::string_view name = Trim(trimmed.substr(1, close == std::string_view::npos ? std::string_view::npos
                                                                                            : close - 1));
            inSection = EqualNoCaseAscii(name, section);
            found = inSection;
            continue;
        }
        if (!inSection) continue;
        Entry entry;
        size_t eq = trimmed.find('=');
        if (eq == std::string_view::npos) {
            entry.name = trimmed;
        } else {
            entry.name = Trim(trimmed.substr(0, eq));
            entry.value = Trim(trimmed.substr(eq + 1));
            entry.hasValue = true;
            if (entry.value.size() >= 2 && (entry.value.front() == '"' || entry.value.front() == '\'') &&
                entry.value.back() == entry.value.front()) {
                entry.value = entry.value.substr(1, entry.value.size() - 2);
            }
        }
        entries.push_back(entry);
    }
    return entries;
}

// The value of the first matching key; false when missing or valueless.
bool FindValue(std::string_view text, const char* section, const char* key, std::string_view* value) {
    if (section == nullptr || key == nullptr) return false;
    std::string_view wanted = Trim(key);
    for (const Entry& entry : SectionEntries(text, Trim(section))) {
        if (EqualNoCaseAscii(entry.name, wanted)) {
            if (!entry.hasValue) return false;
            *value = entry.value;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string IniGetString(const char* path, const char* section, const char* key, const char* def,
                         size_t maxChars) {
    if (maxChars == 0) return {};
    IniText ini(path);
    std::string_view value;
    std::string result;
    if (FindValue(ini.text, section, key, &value)) {
        result.assign(value);
    } else if (def != nullptr) {
        // The default is trimmed of trailing blanks, as Windows does.
        std::string_view d(def);
        size_t end = d.find_last_not_of(" \t");
        result.assign(end == std::string_view::npos ? std::string_view() : d.substr(0, end + 1));
    }
    if (result.size() > maxChars - 1) result.resize(maxChars - 1);
    return result;
}

std::vector<std::string> IniGetStrings(const char* path, const char* section,
                                       const std::vector<const char*>& keys, size_t maxChars) {
    std::vector<std::string> values(keys.size());
    if (maxChars == 0) return values;
    IniText ini(path);
    for (size_t k = 0; k < keys.size(); ++k) {
        std::string_view value;
        if (FindValue(ini.text, section, keys[k], &value)) values[k].assign(value.substr(0, maxChars - 1));
    }
    return values;
}

int32_t IniGetInt(const char* path, const char* section, const char* key, int32_t def) {
    IniText ini(path);
    std::string_view value;
    // A missing key and an empty value both give the default.
    if (!FindValue(ini.text, section, key, &value) || value.empty()) return def;
    // The leading number in C notation: optional sign, decimal or 0x hex;
    // parsing stops at the first other character ("55zz" is 55, "zz" is 0).
    return static_cast<int32_t>(ParseNumber(value, kProfileInteger).value);
}

std::vector<std::string> IniGetKeys(const char* path, const char* section, size_t bufferBytes) {
    std::vector<std::string> keys;
    if (section == nullptr || bufferBytes < 2) return keys;
    IniText ini(path);
    // Emulate the buffer: names joined by NULs with a double NUL at the end.
    // When they do not fit, Windows fills bufferBytes - 2 characters, cutting
    // the last name, and ends with two NULs.
    size_t used = 0;
    const size_t room = bufferBytes - 2;
    std::vector<Entry> entries = SectionEntries(ini.text, Trim(section));
    size_t total = 1;
    for (const Entry& entry : entries) total += entry.name.size() + 1;
    bool fits = total <= bufferBytes;
    for (const Entry& entry : entries) {
        if (fits) {
            keys.emplace_back(entry.name);
            continue;
        }
        if (used >= room) break;
        size_t take = std::min(entry.name.size(), room - used);
        if (take > 0) keys.emplace_back(entry.name.substr(0, take));
        used += take + 1;
    }
    return keys;
}

bool SettingsFileStamp(const std::string& path, SettingsStamp& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.file = static_cast<uint64_t>(st.st_ino);
    out.size = static_cast<uint64_t>(st.st_size);
    out.modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    out.changed = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

}  // namespace zavik::platform
