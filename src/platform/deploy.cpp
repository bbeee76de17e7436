// Deployment settings: ZavikDeploy.ini in the system folder, section [Deployment].
// Read at every export call so that a changed file takes effect without a
// restart.
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/number.h"
#include "platform/platform.h"

namespace zavik::platform {

namespace {

constexpr size_t kMaxValue = 256;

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

// A whole-text unsigned 32-bit number, decimal or 0x hexadecimal.
std::optional<uint32_t> SettingNumber(const std::string& text) {
    const ParsedNumber n = ParseNumber(std::string_view(text), kSettingNumber);
    if (!n.ok) return std::nullopt;
    return static_cast<uint32_t>(n.value);
}

}  // namespace

DeploySettings ReadDeploySettings() {
    DeploySettings settings;
    const std::string path = DeploySettingsPath();
    enum { kAesIv, kSm4Iv, kConfigKey, kPrivRangeKey, kListenerContext, kAnsiCodePage, kPortTransport,
           kFileThreads };
    std::vector<std::string> values = IniGetStrings(
        path.c_str(), "Deployment",
        {"AesIv", "Sm4Iv", "ConfigKey", "PrivRangeKey", "ListenerContext", "AnsiCodePage", "PortTransport",
         "FileThreads"},
        kMaxValue);
    // The keys' raw texts are wiped with the rest when `values` goes.
    struct WipeAll {
        std::vector<std::string>& v;
        ~WipeAll() {
            for (std::string& text : v) SecureWipe(text.data(), text.size());
        }
    } wipe{values};

    settings.aesIv = ParseIv(values[kAesIv]);
    settings.sm4Iv = ParseIv(values[kSm4Iv]);
    settings.configKey = ParseAsciiKey(values[kConfigKey], 32);
    settings.privRangeKey = ParseAsciiKey(values[kPrivRangeKey], 6);
    settings.listenerContext = SettingNumber(values[kListenerContext]);
    std::optional<uint32_t> page = SettingNumber(values[kAnsiCodePage]);
    if (page && (*page == 65001 || *page == 936)) settings.ansiCodePage = *page;
    if (EqualNoCaseAscii(values[kPortTransport].c_str(), "pipe")) settings.portTransport = "pipe";
    std::optional<uint32_t> threads = SettingNumber(values[kFileThreads]);
    if (threads && *threads >= 1) settings.fileThreads = threads;
    return settings;
}

}  // namespace zavik::platform
