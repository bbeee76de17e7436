// Deployment settings: ZavikDeploy.ini in the system folder, section [Deployment].
// Read at every call so that a changed file takes effect without a restart.
#include <string>

#include "platform/backend.h"
#include "platform/platform.h"

namespace zavik::platform {

namespace {

constexpr size_t kMaxValue = 256;

// Wipes a value that may be key material when it goes out of scope.
struct Secret {
    std::string text;
    ~Secret() { SecureWipe(text.data(), text.size()); }
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::array<uint8_t, 16>> ParseIv(const std::string& text) {
    if (text.size() != 32) return std::nullopt;
    std::array<uint8_t, 16> iv{};
    for (size_t i = 0; i < 16; ++i) {
        int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        iv[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return iv;
}

// Printable ASCII only: a key read from a text file has no control bytes.
std::optional<std::string> ParseAsciiKey(const std::string& text, size_t length) {
    if (text.size() != length) return std::nullopt;
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) return std::nullopt;
    }
    return text;
}

std::optional<uint32_t> ParseNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const char* digits = text.c_str();
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        digits += 2;
        base = 16;
    }
    if (*digits == '\0') return std::nullopt;
    uint64_t value = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        int d = HexDigit(*p);
        if (d < 0 || d >= base) return std::nullopt;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

DeploySettings ReadDeploySettings() {
    DeploySettings settings;
    std::string path = DeploySettingsPath();
    const char* file = path.c_str();
    auto get = [&](const char* key) { return IniGetString(file, "Deployment", key, "", kMaxValue); };

    settings.aesIv = ParseIv(get("AesIv"));
    settings.sm4Iv = ParseIv(get("Sm4Iv"));
    {
        Secret value{get("ConfigKey")};
        settings.configKey = ParseAsciiKey(value.text, 32);
    }
    {
        Secret value{get("PrivRangeKey")};
        settings.privRangeKey = ParseAsciiKey(value.text, 6);
    }
    settings.listenerContext = ParseNumber(get("ListenerContext"));
    std::optional<uint32_t> page = ParseNumber(get("AnsiCodePage"));
    if (page && (*page == 65001 || *page == 936)) settings.ansiCodePage = *page;
    std::string transport = get("PortTransport");
    if (EqualNoCaseAscii(transport.c_str(), "pipe")) settings.portTransport = "pipe";
    return settings;
}

}  // namespace zavik::platform
