// The authorization server exchange against a real TCP server on
// 127.0.0.1: the author shortcut, the server address, the request on the
// wire and every way a reply can go wrong.
#include <gtest/gtest.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "access/access.h"
#include "access/auth_wire.h"
#include "access_fixture.h"
#include "authsrv_model.h"
#include "enfile_builder.h"
#include "frame/wtext.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "support/auth_peer.h"

namespace zavik::test {
namespace {

// In the system folder, which on Windows is the machine's own.
std::string ServerInfoPath() {
#if defined(_WIN32)
    char folder[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryA(folder, MAX_PATH + 1);
    return std::string(folder, n <= MAX_PATH ? n : 0) + "\\ServerInfo.ini";
#else
    return Sandbox::Get().Path("etc/zavik/ServerInfo.ini");
#endif
}

uint32_t U32At(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

class AuthExchange : public AccessTest {
protected:
    void SetUp() override {
        AccessTest::SetUp();
        std::filesystem::remove(ServerInfoPath());
        SetDriverUser("bob");
        HeaderSpec spec;
        spec.fileType = kFileTypeAuthorization;
        spec.author = "Alice";
        path_ = WriteEncryptedFile(dir_, "grant.aut", spec);
        wpath_ = U16(path_);
        server_ = std::make_unique<AuthServerPeer>("bob * allow\ncarol * deny 1083\nmallory * refuse\n");
        server_->WriteServerInfo();
        std::memset(&grant_, 0x5A, sizeof(grant_));
    }
    void TearDown() override {
        server_.reset();
        std::filesystem::remove(ServerInfoPath());
        AccessTest::TearDown();
    }
    ResultCode Ask(const char16_t* name, uint32_t kind = kAuthQuery) {
        status_ = 0x5A5A5A5A;
        std::memset(&grant_, 0x5A, sizeof(grant_));
        return AskAuthServer(wpath_.c_str(), name, kind, &status_, &grant_);
    }
    bool Untouched() const {
        AuthGrant pristine;
        std::memset(&pristine, 0x5A, sizeof(pristine));
        return status_ == 0x5A5A5A5A && std::memcmp(&grant_, &pristine, sizeof(pristine)) == 0;
    }

    std::string path_;
    std::u16string wpath_;
    std::unique_ptr<AuthServerPeer> server_;
    uint32_t status_ = 0;
    AuthGrant grant_;
};

TEST_F(AuthExchange, AuthorIsGrantedWithoutAnyServer) {
    SetDriverUser("Alice");
    std::filesystem::remove(ServerInfoPath());
    ASSERT_EQ(Ask(u"whoever"), 0u);
    EXPECT_EQ(status_, 0u);
    EXPECT_EQ(grant_.head[0], 1u);
    EXPECT_EQ(grant_.head[1], 1u);
    EXPECT_EQ(grant_.head[2], 0u);
    for (uint8_t b : grant_.rest) ASSERT_EQ(b, 0x5A) << "the rest stays the caller's";
    EXPECT_EQ(server_->Connections(), 0u);
    // Not even a missing user name matters for the author.
    EXPECT_EQ(Ask(nullptr), 0u);
}

TEST_F(AuthExchange, AuthorComparisonIsCaseSensitive) {
    SetDriverUser("alice");
    server_->SetRules("alice * deny 1080\n* * allow\n");
    ASSERT_EQ(Ask(u"alice"), 0u);
    EXPECT_EQ(status_, 1080u);
    EXPECT_EQ(server_->Connections(), 1u);
}

TEST_F(AuthExchange, AllowDenyRefuse) {
    const struct {
        const char16_t* name;
        ResultCode result;
        uint32_t status;
    } cases[] = {{u"bob", 0, 0}, {u"carol", 0, 1083}, {u"dave", 0, 1080}, {u"mallory", VESK_E_SERVER, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.name));
        ASSERT_EQ(Ask(c.name), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(Untouched());
            continue;
        }
        EXPECT_EQ(status_, c.status);
        std::vector<uint8_t> expected = authsrv::ReplyPayload(
            authsrv::Decide({{"bob", "*", authsrv::Decision::Allow, 0}, {"carol", "*", authsrv::Decision::Deny, 1083}},
                            Utf8(c.name), ""),
            kAuthQuery, server_->Requests().back().minorId);
        EXPECT_EQ(std::memcmp(&grant_, expected.data() + 100, sizeof(grant_)), 0);
    }
}

TEST_F(AuthExchange, RequestOnTheWire) {
    ASSERT_EQ(Ask(u"bob", kAuthQuery), 0u);
    ASSERT_EQ(Ask(u"bob", kAuthConsent), 0u);
    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::vector<uint8_t>& query = requests[0].raw;
    const std::vector<uint8_t>& consent = requests[1].raw;
    ASSERT_EQ(query.size(), 268u);
    ASSERT_EQ(consent.size(), 268u);
    EXPECT_EQ(U32At(query, 8), 1200u);
    EXPECT_EQ(U32At(query, 12), 2u);
    EXPECT_EQ(U32At(consent, 12), 1u);
    EXPECT_EQ(U32At(query, 52), 212u);
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7}) EXPECT_EQ(query[i], 0) << i;
    for (size_t i = 16; i < 52; ++i) EXPECT_EQ(query[i], 0) << i;
    // The requests differ only in the request kind.
    for (size_t i = 0; i < 268; ++i) {
        if (i != 12) {
            EXPECT_EQ(query[i], consent[i]) << i;
        }
    }
    // Payload: the minor file id text as the header info gives it, then the name.
    EnFileInfo info;
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(VeskGetEnFileInfoW(ToWchar16(wpath_.c_str()), &info), 0u);
    std::string expectedPayload(212, '\0');
    std::memcpy(&expectedPayload[0], info.minorFileId, std::strlen(info.minorFileId));
    std::memcpy(&expectedPayload[48], "bob", 3);
    EXPECT_EQ(std::strlen(info.minorFileId), 32u);
    EXPECT_EQ(std::string(query.begin() + 56, query.end()), expectedPayload);
}

TEST_F(AuthExchange, UserNameThatCannotBePlaced) {
    std::u16string longest(163, u'b');
    server_->SetRules("* * allow\n");
    EXPECT_EQ(Ask(longest.c_str()), 0u);
    EXPECT_EQ(server_->Requests().back().user, std::string(163, 'b'));
    unsigned connections = server_->Connections();
    std::u16string tooLong(164, u'b');
    EXPECT_EQ(Ask(tooLong.c_str()), VESK_E_PARAM);
    EXPECT_TRUE(Untouched());
    EXPECT_EQ(Ask(nullptr), VESK_E_PARAM);
    EXPECT_EQ(server_->Connections(), connections) << "nothing is sent";
}

// The name goes on the wire in the ANSI code page; one that has no ANSI form
// is never sent.
TEST_F(AuthExchange, UserNameInTheAnsiCodePage) {
    server_->SetRules("* * allow\n");
    const std::u16string zhangSan = u"\u5F20\u4E09";
#if defined(_WIN32)
    // The process's own code page, which the setting does not change.
    if (GetACP() != 936) {
        unsigned connections = server_->Connections();
        EXPECT_EQ(Ask(zhangSan.c_str()), VESK_E_PARAM) << "code page " << GetACP() << " has no such name";
        EXPECT_EQ(server_->Connections(), connections);
        GTEST_SKIP() << "ANSI code page " << GetACP() << ", not 936";
    }
#else
    ASSERT_EQ(Ask(zhangSan.c_str()), 0u);
    EXPECT_EQ(server_->Requests().back().user, "\xE5\xBC\xA0\xE4\xB8\x89");  // UTF-8 by default

    std::string gbk = Sandbox::kDefaultDeployIni;
    gbk.replace(gbk.find("AnsiCodePage=65001"), 18, "AnsiCodePage=936");
    Sandbox::Get().WriteDeploySettings(gbk);
#endif
    ASSERT_EQ(Ask(zhangSan.c_str()), 0u);
    EXPECT_EQ(server_->Requests().back().user, "\xD5\xC5\xC8\xFD");  // GBK
    uint32_t status = 0;
    AuthGrant grant;
    ASSERT_EQ(VeskCanAccessAuthA(path_.c_str(), "\xD5\xC5\xC8\xFD", &status, &grant), 0u);
    EXPECT_EQ(server_->Requests().back().user, "\xD5\xC5\xC8\xFD");

    unsigned connections = server_->Connections();
    const char16_t emoji[] = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(Ask(emoji), VESK_E_PARAM);
    Sandbox::Get().DefaultDeploy();
    const char16_t lone[] = {u'a', 0xD800, 0};
    EXPECT_EQ(Ask(lone), VESK_E_PARAM);
    EXPECT_EQ(server_->Connections(), connections);
}

TEST_F(AuthExchange, ServerAddress) {
    const struct {
        const char* name;
        std::string ini;  // empty: no file
    } cases[] = {
        {"no ServerInfo.ini", ""},
        {"no port key", "[ServerIp]\nip=127.0.0.1\n"},
        {"port 0", "[ServerIp]\nip=127.0.0.1\n[ServerPort]\nport=0\n"},
        {"port without ip", "[ServerPort]\nport=" + std::to_string(server_->port()) + "\n"},
        {"port 65536 is 0 in 16 bits", "[ServerIp]\nip=127.0.0.1\n[ServerPort]\nport=65536\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(ServerInfoPath());
        if (!c.ini.empty()) WriteFile(ServerInfoPath(), c.ini);
        EXPECT_EQ(Ask(u"bob"), VESK_E_SERVER_ADDRESS);
        EXPECT_TRUE(Untouched());
    }
    EXPECT_EQ(server_->Connections(), 0u);
    // A host name is not resolved, and nobody listens on 127.0.0.1 port 1.
    WriteFile(ServerInfoPath(), "[ServerIp]\nip=localhost\n[ServerPort]\nport=4000\n");
    EXPECT_EQ(Ask(u"bob"), VESK_E_SERVER_CONNECT);
    WriteFile(ServerInfoPath(), "[ServerIp]\nip=127.0.0.1\n[ServerPort]\nport=1\n");
    EXPECT_EQ(Ask(u"bob"), VESK_E_SERVER_CONNECT);
}

TEST_F(AuthExchange, PortIsTakenModulo65536) {
    authsrv::AuthServer server;
    std::string error;
    if (!server.Start(4464, &error)) GTEST_SKIP() << "port 4464 busy: " << error;
    server.SetRules({{"*", "*", authsrv::Decision::Deny, 1081}});
    WriteFile(ServerInfoPath(), "[ServerIp]\nip=127.0.0.1\n[ServerPort]\nport=70000\n");
    EXPECT_EQ(Ask(u"bob"), 0u);
    EXPECT_EQ(status_, 1081u);
    EXPECT_EQ(server.Connections(), 1u);
}

TEST_F(AuthExchange, HostileReplies) {
    const struct {
        const char* name;
        std::function<void(AuthServerPeer&)> mode;
        ResultCode result;
    } cases[] = {
        {"wrong command", [](AuthServerPeer& s) { s.WrongCommand(); }, VESK_E_SERVER_COMMAND},
        {"announced length above 212", [](AuthServerPeer& s) { s.LyingLength(); }, VESK_E_SERVER_RECV},
        {"closed after the header", [](AuthServerPeer& s) { s.CloseEarly(); }, VESK_E_SERVER_RECV},
        {"never answers", [](AuthServerPeer& s) { s.NeverAnswer(); }, VESK_E_SERVER_RECV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.mode(*server_);
        EXPECT_EQ(Ask(u"bob"), c.result);
        EXPECT_TRUE(Untouched());
    }
}

TEST_F(AuthExchange, ShortAndTricklingReplies) {
    server_->SetRules("* * deny 1083\n");
    server_->ShortPayload(0);
    ASSERT_EQ(Ask(u"bob"), 0u);
    EXPECT_EQ(status_, 0u);
    AuthGrant zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(&grant_, &zero, sizeof(zero)), 0);

    server_->ShortPayload(100);
    ASSERT_EQ(Ask(u"bob"), 0u);
    EXPECT_EQ(status_, 1083u);
    EXPECT_EQ(std::memcmp(&grant_, &zero, sizeof(zero)), 0);

    server_->Trickle();
    server_->SetRules("* * allow\n");
    ASSERT_EQ(Ask(u"bob", kAuthConsent), 0u);
    EXPECT_EQ(status_, 0u);
    EXPECT_EQ(grant_.head[0], 1u);
    EXPECT_EQ(grant_.head[1], kAuthConsent);
}

TEST_F(AuthExchange, RefusalsBeforeTheServer) {
    tray_->SetReply("-1");
    EXPECT_EQ(Ask(u"bob"), VESK_E_NOT_LOGGED_IN);
    tray_->Stop();
    EXPECT_EQ(Ask(u"bob"), VESK_E_PIPE);
    tray_ = std::make_unique<TrayPeer>("anything");
    driver_->Stop();
    EXPECT_NE(Ask(u"bob"), 0u);
    EXPECT_TRUE(Untouched());
    EXPECT_EQ(AskAuthServer(nullptr, u"bob", kAuthQuery, &status_, &grant_), VESK_E_PARAM);
    EXPECT_EQ(AskAuthServer(wpath_.c_str(), u"bob", kAuthQuery, nullptr, &grant_), VESK_E_PARAM);
    EXPECT_EQ(AskAuthServer(wpath_.c_str(), u"bob", kAuthQuery, &status_, nullptr), VESK_E_PARAM);
    EXPECT_EQ(server_->Connections(), 0u);
}

TEST_F(AuthExchange, InjectedSocketFailures) {
    const struct {
        faults::Point point;
        ResultCode result;
    } cases[] = {
        {faults::Point::TcpConnect, VESK_E_SERVER_CONNECT},
        {faults::Point::TcpSend, VESK_E_SERVER_SEND},
        {faults::Point::TcpRecv, VESK_E_SERVER_RECV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(faults::PointName(c.point));
        faults::Arm(c.point, 1, 104);
        EXPECT_EQ(Ask(u"bob"), c.result);
        EXPECT_TRUE(faults::Fired());
        EXPECT_TRUE(Untouched());
    }
}

TEST_F(AuthExchange, ExportsWAndA) {
    uint32_t status = 7;
    AuthGrant grant;
    ASSERT_EQ(VeskCanAccessAuthW(ToWchar16(wpath_.c_str()), ToWchar16(u"carol"), &status, &grant), 0u);
    EXPECT_EQ(status, 1083u);
    ASSERT_EQ(VeskCertiyAuthW(ToWchar16(wpath_.c_str()), ToWchar16(u"bob"), &status, &grant), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(grant.head[1], kAuthConsent);
    ASSERT_EQ(VeskCanAccessAuthA(path_.c_str(), "bob", &status, &grant), 0u);
    EXPECT_EQ(grant.head[1], kAuthQuery);
    ASSERT_EQ(VeskCertiyAuthA(path_.c_str(), "carol", &status, &grant), 0u);
    EXPECT_EQ(status, 1083u);
    EXPECT_EQ(VeskCertiyAuthA(nullptr, "bob", &status, &grant), VESK_E_PARAM);
    EXPECT_EQ(VeskCanAccessAuthA(path_.c_str(), nullptr, &status, &grant), VESK_E_PARAM);
    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].kind, 2u);
    EXPECT_EQ(requests[1].kind, 1u);
    EXPECT_EQ(requests[2].kind, 2u);
    EXPECT_EQ(requests[3].kind, 1u);
}

// A long-running server remembers only its latest requests.
TEST_F(AuthExchange, ServerKeepsOnlyTheLatestRequests) {
    const size_t asked = authsrv::kKeptRequests + 5;
    for (size_t i = 0; i < asked; ++i) {
        std::u16string name = U16("user" + std::to_string(i));
        ASSERT_EQ(Ask(name.c_str()), 0u) << i;
    }
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), authsrv::kKeptRequests);
    EXPECT_EQ(requests.front().user, "user5");
    EXPECT_EQ(requests.back().user, "user" + std::to_string(asked - 1));
}

}  // namespace
}  // namespace zavik::test
