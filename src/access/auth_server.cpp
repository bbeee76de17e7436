// The authorization server exchange: one request and one reply on a fresh
// TCP connection per question, unless the driver's user is the author.
#include <chrono>
#include <cstring>
#include <string>

#include "access/access.h"
#include "access/auth_wire.h"
#include "frame/wtext.h"
#include "identity/tray.h"
#include "platform/handle.h"
#include "platform/platform.h"

namespace zavik {
namespace {

// A server that never answers must not hang the caller: each phase has a
// limit, and the whole reply must arrive within kReceiveMs.
constexpr uint32_t kConnectMs = 3000;
constexpr uint32_t kSendMs = 3000;
constexpr uint32_t kReceiveMs = 5000;

// The author test of the server exchange: byte for byte, case significant;
// the author ends at its first NUL or at the end of its 32-byte field.
bool IsAuthor(const UserInfo& user, const EnFileInfo& info) {
    size_t a = strnlen(user.accountName, sizeof(user.accountName));
    size_t b = strnlen(info.author, sizeof(info.author));
    return a == b && std::memcmp(user.accountName, info.author, a) == 0;
}

// Server address from ServerInfo.ini in the system folder; false when the
// port is 0 or the address is empty (also when the file is missing).
bool ReadServerAddress(std::string& ip, uint16_t& port) {
    std::string iniPath;
    if (!platform::FolderIniPath(platform::Folder::System, u"ServerInfo.ini", iniPath)) return false;
    ip = platform::IniGetString(iniPath.c_str(), "ServerIp", "ip", "", 32);
    port = static_cast<uint16_t>(platform::IniGetInt(iniPath.c_str(), "ServerPort", "port", 0) & 0xFFFF);
    return port != 0 && !ip.empty();
}

}  // namespace

ResultCode AskAuthServer(const char16_t* path, const char16_t* userName, uint32_t kind, uint32_t* status,
                         AuthGrant* grant) {
    if (status == nullptr || grant == nullptr) return VESK_E_PARAM;

    EnFileInfo info;
    std::memset(&info, 0, sizeof(info));
    ResultCode result = VeskGetEnFileInfoW(ToWchar16(path), &info);
    if (result != VESK_OK) return result;

    uint8_t reply[kTrayReplySize] = {};
    if (!ReadTrayReply(reply)) return VESK_E_PIPE;
    if (std::strcmp(reinterpret_cast<const char*>(reply), "-1") == 0) return VESK_E_NOT_LOGGED_IN;

    UserInfo user;
    std::memset(&user, 0, sizeof(user));
    result = VeskGetUserInfo(&user);
    if (result != VESK_OK) return result;

    if (IsAuthor(user, info)) {
        *status = 0;
        grant->head[0] = 1;
        grant->head[1] = 1;
        grant->head[2] = 0;
        return VESK_OK;
    }

    // A name that cannot be placed in the request is never sent.
    std::string name;
    if (userName == nullptr || !platform::Utf16ToAnsi(userName, name) || name.size() > kAuthUserNameMax ||
        name.find('\0') != std::string::npos) {
        return VESK_E_PARAM;
    }
    AuthRequest request;
    std::memset(&request, 0, sizeof(request));
    request.header.command = kAuthCommand;
    request.header.kind = kind;
    request.header.payloadLength = kAuthPayloadSize;
    std::memcpy(request.minorFileId, info.minorFileId, strnlen(info.minorFileId, sizeof(info.minorFileId) - 1));
    std::memcpy(request.userName, name.data(), name.size());

    std::string ip;
    uint16_t port = 0;
    if (!ReadServerAddress(ip, port)) return VESK_E_SERVER_ADDRESS;

    platform::UniqueSocket connection;
    if (!platform::TcpConnect(ip.c_str(), port, kConnectMs, connection.out())) return VESK_E_SERVER_CONNECT;
    if (!platform::TcpSend(connection.get(), &request, sizeof(request), kSendMs)) return VESK_E_SERVER_SEND;

    // Receive the reply as it comes, with no pause between pieces, within
    // one overall limit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReceiveMs);
    AuthReplyReader reader;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        uint32_t got = 0;
        if (left.count() <= 0 ||
            !platform::TcpRecv(connection.get(), reader.next(), reader.missing(), &got,
                               static_cast<uint32_t>(left.count()))) {
            return VESK_E_SERVER_RECV;
        }
        switch (reader.Advance(got, &result)) {
            case AuthReplyReader::Step::More:
                continue;
            case AuthReplyReader::Step::Failed:
                return result;
            case AuthReplyReader::Step::Done:
                return reader.Finish(status, grant);
        }
    }
}

}  // namespace zavik
