#include "pathpolicy/rdconf.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/cipher.h"
#include "frame/trace.h"
#include "platform/number.h"
#include "platform/platform.h"

namespace zavik {

namespace {

constexpr char kRdConfName[] = "RdConf.ini";
constexpr size_t kConfigKeyLength = 32;

#if defined(ZAVIK_TEST_HOOKS)
std::string& RdConfFolderOverride() {
    static std::string folder;
    return folder;
}
#endif

// Alphabet index of a Base64 character, -1 for "=", -2 for anything else.
int Base64Index(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return -1;
    return -2;
}

// The ANSI text up to the first zero byte as UTF-16. A text that is not
// valid in the code page (a value written with another key) still yields a
// text: ASCII bytes stand for themselves, others become U+FFFD.
std::u16string EntryText(const uint8_t* bytes, size_t capacity) {
    size_t length = 0;
    while (length < capacity && bytes[length] != 0) ++length;
    std::u16string text;
    if (platform::AnsiToUtf16(reinterpret_cast<const char*>(bytes), length, text)) return text;
    text.clear();
    for (size_t i = 0; i < length; ++i) {
        text.push_back(bytes[i] < 0x80 ? static_cast<char16_t>(bytes[i]) : u'\uFFFD');
    }
    return text;
}

// The ConfigKey setting, wiped on destruction.
struct ConfigKey {
    std::array<uint8_t, kConfigKeyLength> bytes{};
    bool present = false;
    ~ConfigKey() { platform::SecureWipe(bytes.data(), bytes.size()); }
};

void LoadConfigKey(ConfigKey& key) {
    const platform::DeploySettingsScope scope;
    const platform::DeploySettings& settings = scope.secrets();
    if (settings.configKey && settings.configKey->size() == kConfigKeyLength &&
        settings.configKey->find('\0') == std::string::npos) {
        std::memcpy(key.bytes.data(), settings.configKey->data(), kConfigKeyLength);
        key.present = true;
    }
}

}  // namespace

std::vector<uint8_t> DecodeConfigBase64(const char* value, size_t length) {
    std::vector<uint8_t> out;
    out.reserve(std::min(length / 4 * 3, kConfigValueBytes));
    uint32_t group = 0;
    int counted = 0;
    int yield = 3;  // bytes per complete group; every "=" lowers it for good
    for (size_t i = 0; i < length; ++i) {
        int index = Base64Index(static_cast<unsigned char>(value[i]));
        if (index == -2) continue;
        if (index == -1) {
            index = 0;
            --yield;
        }
        group = (group << 6) | static_cast<uint32_t>(index);
        if (++counted < 4) continue;
        size_t bytes = 1 + (yield > 1 ? 1 : 0) + (yield > 2 ? 1 : 0);
        if (out.size() + bytes > kConfigValueBytes) break;
        out.push_back(static_cast<uint8_t>(group >> 16));
        if (bytes > 1) out.push_back(static_cast<uint8_t>(group >> 8));
        if (bytes > 2) out.push_back(static_cast<uint8_t>(group));
        group = 0;
        counted = 0;
    }
    return out;
}

bool RdConfPath(std::string& out) {
#if defined(ZAVIK_TEST_HOOKS)
    if (!RdConfFolderOverride().empty()) {
        out = RdConfFolderOverride() + kRdConfName;
        return true;
    }
#endif
    std::string exe;
    if (!platform::ExecutablePathAnsi(exe)) return false;
    size_t cut = exe.rfind(static_cast<char>(platform::kPathSep));
    out = (cut == std::string::npos ? std::string() : exe.substr(0, cut + 1)) + kRdConfName;
    return true;
}

#if defined(ZAVIK_TEST_HOOKS)
void SetRdConfFolderForTesting(const std::string& folder) { RdConfFolderOverride() = folder; }
#endif

std::vector<std::u16string> ReadConfigSection(const char* section, size_t valueLimit) {
    std::vector<std::u16string> texts;
    std::string path;
    if (!RdConfPath(path)) {
        ZAVIK_TRACE("Vesk--> RdConf.ini path unknown: %d", platform::LastError());
        return texts;
    }
    std::vector<std::string> keys = platform::IniGetKeys(path.c_str(), section, kConfigKeyListBytes);
    if (keys.empty()) return texts;

    ConfigKey key;
    LoadConfigKey(key);
    if (!key.present) {
        ZAVIK_TRACE("Vesk--> deployment setting ConfigKey missing or malformed, RdConf.ini not read");
        return texts;
    }
    CipherEngine engine;
    if (!CipherInit(engine, key.bytes.data(), kConfigKeyLength, kCipherAes)) {
        // Without a working cipher the values would reach the driver still
        // enciphered; the section reads as empty instead.
        ZAVIK_TRACE("Vesk--> RdConf.ini cipher unavailable");
        CipherTeardown(engine);
        return texts;
    }
    std::array<uint8_t, kConfigValueBytes> plain{};
    for (const std::string& name : keys) {
        std::string value = platform::IniGetString(path.c_str(), section, name.c_str(), "", valueLimit + 1);
        std::vector<uint8_t> decoded = DecodeConfigBase64(value.data(), value.size());
        plain.fill(0);
        std::copy(decoded.begin(), decoded.end(), plain.begin());
        if (!decoded.empty()) CipherDecryptAes(engine, plain.data(), plain.data(), decoded.size());
        texts.push_back(EntryText(plain.data(), plain.size()));
    }
    platform::SecureWipe(plain.data(), plain.size());
    CipherTeardown(engine);
    return texts;
}

NotEncFields ParseNotEncEntry(const std::u16string& text) {
    std::vector<std::u16string> fields;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(u'|', pos);
        if (start == std::u16string::npos) break;
        size_t end = text.find(u'|', start);
        if (end == std::u16string::npos) end = text.size();
        fields.push_back(text.substr(start, end - start));
        pos = end;
    }
    auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::u16string(); };

    NotEncFields entry;
    // Decimal with leading blanks and a sign; out-of-range values saturate.
    entry.type = static_cast<int32_t>(ParseNumber(std::u16string_view(field(0)), kLenientDecimal).value);
    if (entry.type == 0) {
        entry.path = field(1);
    } else if (entry.type == 2) {
        entry.path = field(1);
        entry.extension = field(2);
    } else {
        entry.extension = field(1);
    }
    return entry;
}

}  // namespace zavik
