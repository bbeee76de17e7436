// Hostile peers met through the exports: a driver whose replies are too
// long, too short, empty or cut off; a tray that floods, babbles or never
// writes; an authorization server that lies or never answers. Each ends in a
// defined result within its time limit, writes nothing outside the caller's
// records, and leaves the files of a file operation as they were.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "driver/key_reply.h"
#include "driver/port.h"
#include "reliability_common.h"
#include "support/auth_peer.h"
#include "support/faults_util.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Le32(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return out;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A caller's output record with guard bytes on both sides.
class Guarded {
public:
    explicit Guarded(size_t size) : size_(size), memory_(kGuard + size + kGuard, kGuardByte) {
        std::memset(data(), kFill, size);
    }
    uint8_t* data() { return memory_.data() + kGuard; }
    template <typename T>
    T* as() {
        return reinterpret_cast<T*>(data());
    }
    bool GuardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            if (memory_[i] != kGuardByte || memory_[kGuard + size_ + i] != kGuardByte) return false;
        }
        return true;
    }
    bool Untouched() const {
        for (size_t i = 0; i < size_; ++i) {
            if (memory_[kGuard + i] != kFill) return false;
        }
        return true;
    }

private:
    static constexpr size_t kGuard = 64;  // keeps the record 16-byte aligned
    static constexpr uint8_t kGuardByte = 0xA5;
    static constexpr uint8_t kFill = 0x5C;
    size_t size_;
    std::vector<uint8_t> memory_;
};

// What a driver can send back instead of an honest reply. `frame` replies
// replace the whole packet (status, count, bytes); the others are the reply
// bytes of a successful send.
struct HostileReply {
    const char* name;
    bool frame;
    std::vector<uint8_t> bytes;
};

std::vector<HostileReply> HostileReplies() {
    return {
        {"8 KiB reply", false, std::vector<uint8_t>(8192, 0xEE)},
        {"one byte", false, {0x01}},
        {"empty reply", false, {}},
        {"closed without an answer", true, {}},
        {"shorter than a reply header", true, {0, 0}},
        {"count larger than the bytes sent", true, Concat(Le32({0, 5000}), std::vector<uint8_t>(10, 0xEE))},
        {"count beyond 4 GiB", true, Concat(Le32({0, 0xFFFFFFFF}), std::vector<uint8_t>(16, 0xEE))},
    };
}

void Apply(DriverPeer& driver, uint32_t command, const HostileReply& reply) {
    driver.ClearOverrides();
    if (reply.frame) {
        driver.SetRawFrame(command, reply.bytes);
    } else {
        driver.SetRawReply(command, reply.bytes);
    }
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class HostilePeers : public FileOpsTest {};

TEST_F(HostilePeers, DriverRepliesStayInsideTheCallersRecords) {
    struct Export {
        const char* name;
        uint32_t command;
        size_t size;
        std::function<ResultCode(Guarded&)> call;
    };
    const Export exports[] = {
        {"VeskGetUserInfo", kCmdGetUserInfo, sizeof(UserInfo),
         [](Guarded& g) { return VeskGetUserInfo(g.as<UserInfo>()); }},
        {"VeskGetValueBuf", kCmdGetValueBuf, 4096, [](Guarded& g) { return VeskGetValueBuf(g.data()); }},
        {"VeskGetStatus", kCmdGetStatus, 40, [](Guarded& g) { return VeskGetStatus(g.data(), 40); }},
        {"VeskGetValue", kCmdGetValue, 4, [](Guarded& g) { return VeskGetValue(g.as<uint32_t>()); }},
        {"VeskGetEnMode", kCmdGetEnMode, 4, [](Guarded& g) { return VeskGetEnMode(g.as<uint32_t>()); }},
        {"VeskIsProcTrust", kCmdIsProcTrust, 4, [](Guarded& g) { return VeskIsProcTrust(42, g.as<uint32_t>()); }},
        {"VeskDeleteAllPolicy", kCmdDeleteAllPolicy, 4,
         [](Guarded& g) { return VeskDeleteAllPolicy(g.as<uint32_t>()); }},
    };
    for (const Export& e : exports) {
        for (const HostileReply& reply : HostileReplies()) {
            SCOPED_TRACE(std::string(e.name) + ", " + reply.name);
            Apply(*driver_, e.command, reply);
            Guarded out(e.size);
            const auto start = std::chrono::steady_clock::now();
            const ResultCode result = e.call(out);
            EXPECT_LT(SecondsSince(start), 10.0);
            EXPECT_TRUE(result == VESK_OK || result == VESK_E_PORT_SEND) << result;
            EXPECT_TRUE(out.GuardsIntact()) << "written outside the caller's record";
            if (result != VESK_OK) {
                EXPECT_TRUE(out.Untouched()) << "a failed call wrote its output";
            }
        }
    }
    // The driver is fine again afterwards.
    driver_->ClearOverrides();
    Guarded user(sizeof(UserInfo));
    EXPECT_EQ(VeskGetUserInfo(user.as<UserInfo>()), VESK_OK);
}

// Hostile key replies in the middle of a file operation: the operation
// fails (no content is written with a key that was not really given) and
// the files stay as they were.
TEST_F(HostilePeers, HostileKeyRepliesFailFileOperationsWithoutTouchingFiles) {
    const std::string plain = PatternBytes(20000, 4);
    WriteFile(Path("plain"), plain);
    WriteFile(Path("encrypted"), plain);
    ASSERT_EQ(VeskEncryptFileW(WPath("encrypted").c_str(), WPath("encrypted").c_str()), VESK_OK);
    const std::string cipherKey = key_.bytes;
    std::vector<HostileReply> replies = HostileReplies();
    replies.push_back({"key length 1025", false,
                       Concat(Le32({0, key_.algorithm, 1, 1025}), std::vector<uint8_t>(1024, 0x33))});
    replies.push_back({"key length 0xFFFFFFFF", false, Le32({0, key_.algorithm, 1, 0xFFFFFFFF})});
    replies.push_back({"record cut in the key bytes", false,
                       Concat(Le32({0, key_.algorithm, 1, 16}), std::vector<uint8_t>(8, 0x33))});
    const auto before = FolderSnapshot(dir_);
    for (const HostileReply& reply : replies) {
        for (uint32_t command : {uint32_t{kCmdGetCurrentKey}, uint32_t{kCmdGetKeyByCheckValue}}) {
            SCOPED_TRACE(std::string(reply.name) + ", command " + std::to_string(command));
            Apply(*driver_, command, reply);
            const auto start = std::chrono::steady_clock::now();
            const ResultCode encrypt = VeskEncryptFileW(WPath("plain").c_str(), WPath("plain").c_str());
            const ResultCode decrypt = VeskDecryptFileW(WPath("encrypted").c_str(), WPath("encrypted").c_str());
            EXPECT_LT(SecondsSince(start), 20.0);
            driver_->ClearOverrides();
            // Replies that still carry a usable record may let an operation
            // through; its result must then be sound.
            if (encrypt == VESK_OK || decrypt == VESK_OK) {
                const std::string now = ReadFile(Path(encrypt == VESK_OK ? "plain" : "encrypted"));
                EXPECT_EQ(WholeProblem(now, plain), "") << "a hostile key reply produced a broken file";
                // Put the starting files back for the next case.
                WriteFile(Path("plain"), plain);
                WriteFile(Path("encrypted"), before.at("encrypted"));
                continue;
            }
            EXPECT_TRUE(FolderSnapshot(dir_) == before) << "files changed: " << encrypt << " " << decrypt;
        }
    }
}

// A driver record whose key bytes do not have the check value asked for must
// not be used: in place, encryption would replace the plain file by content
// no one can decipher, and decryption the encrypted file by garbage.
TEST_F(HostilePeers, KeyRecordOfAnotherKeyIsRefused) {
    const std::string plain = PatternBytes(20000, 4);
    WriteFile(Path("plain"), plain);
    WriteFile(Path("encrypted"), plain);
    ASSERT_EQ(VeskEncryptFileW(WPath("encrypted").c_str(), WPath("encrypted").c_str()), VESK_OK);
    const auto before = FolderSnapshot(dir_);
    driver_->SetRawReply(kCmdGetKeyByCheckValue,
                         Concat(Le32({0, key_.algorithm, 1, 16}), std::vector<uint8_t>(16, 0x33)));
    EXPECT_EQ(VeskEncryptFileW(WPath("plain").c_str(), WPath("plain").c_str()), VESK_E_NO_KEY);
    EXPECT_EQ(VeskDecryptFileW(WPath("encrypted").c_str(), WPath("encrypted").c_str()), VESK_E_NO_KEY);
    EXPECT_TRUE(FolderSnapshot(dir_) == before);
}

// A tray that floods, babbles or never writes: the user-info export and the
// access decision in front of a decryption fail or succeed in a defined way,
// in bounded time, and the encrypted file stays as it is.
TEST_F(HostilePeers, HostileTrayBeforeDecryption) {
    const std::string plain = PatternBytes(9000, 6);
    WriteFile(Path("doc"), plain);
    ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
    const std::string encrypted = ReadFile(Path("doc"));
    std::mt19937 random(5);
    std::string garbage(900, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    struct Case {
        const char* name;
        std::function<void(TrayPeer&)> mode;
        bool mustRefuse;  // false: a reply that still names a user may let it through
    };
    const Case cases[] = {
        {"1 MiB reply", [](TrayPeer& t) { t.SetReply(std::string(1 << 20, 'A')); }, false},
        {"1 MiB of line ends", [](TrayPeer& t) { t.SetReply(std::string(1 << 20, '\n')); }, false},
        {"random bytes", [&](TrayPeer& t) { t.SetReply(garbage); }, false},
        {"fields that are not numbers",
         [&](TrayPeer& t) { t.SetReply(TrayPeer::Fields(account_, "x", "-99999999999", "", std::string(600, 'D'))); },
         false},
        {"never writes", [](TrayPeer& t) { t.NeverWrite(); }, true},
        {"closes without writing", [](TrayPeer& t) { t.CloseWithoutWriting(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tray_->Answer();
        c.mode(*tray_);
        Guarded info(sizeof(TrayUserInfo));
        auto start = std::chrono::steady_clock::now();
        const ResultCode userInfo = VeskGetUserInfoEx(info.as<TrayUserInfo>());
        EXPECT_LT(SecondsSince(start), 10.0);
        EXPECT_TRUE(info.GuardsIntact());
        if (userInfo != VESK_OK) {
            EXPECT_TRUE(info.Untouched());
        }
        start = std::chrono::steady_clock::now();
        const ResultCode result = VeskDecryptFileW(WPath("doc").c_str(), WPath("doc").c_str());
        EXPECT_LT(SecondsSince(start), 10.0);
        if (c.mustRefuse) {
            EXPECT_EQ(userInfo, VESK_E_PIPE);
            EXPECT_EQ(result, VESK_E_PIPE);
        }
        EXPECT_TRUE(ReadFile(Path("doc")) == (result == VESK_OK ? plain : encrypted));
        EXPECT_EQ(Names(), std::vector<std::string>{"doc"});
        WriteFile(Path("doc"), encrypted);
    }
}

// An authorization server that lies, closes early or never answers: the
// question gives a defined code in bounded time with the caller's records
// untouched, and decrypting the authorization file leaves it as it was. A
// trickling server is slow but honest.
TEST_F(HostilePeers, HostileServerBeforeDecryptingAnAuthorizationFile) {
    WriteZavikVerCon("[ContextMenu]\nShowDecAuth=1\n");
    AuthServerPeer server("* * allow\n");
    server.WriteServerInfo();
    WriteFile(Path("doc"), PatternBytes(7000, 9));
    ASSERT_EQ(VeskGenAutFileW(WPath("doc").c_str(), WPath("doc.aut").c_str()), VESK_OK);
    const std::string aut = ReadFile(Path("doc.aut"));
    // The server is asked only when the driver's user is not the author.
    UserInfo other;
    std::memset(&other, 0, sizeof other);
    std::strcpy(other.accountName, "someone-else");
    driver_->SetUserInfo(other);
    struct Case {
        const char* name;
        std::function<void(AuthServerPeer&)> mode;
    };
    const Case cases[] = {
        {"lying length", [](AuthServerPeer& s) { s.LyingLength(); }},
        {"wrong command", [](AuthServerPeer& s) { s.WrongCommand(); }},
        {"closes early", [](AuthServerPeer& s) { s.CloseEarly(); }},
        {"never answers", [](AuthServerPeer& s) { s.NeverAnswer(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.mode(server);
        // The question itself, with guard bytes around both outputs.
        Guarded status(sizeof(uint32_t)), grant(sizeof(AuthGrant));
        auto asked = std::chrono::steady_clock::now();
        const ResultCode answer =
            VeskCanAccessAuthW(WPath("doc.aut").c_str(), ToWchar16(u"bob"), status.as<uint32_t>(), grant.as<AuthGrant>());
        EXPECT_LT(SecondsSince(asked), 15.0);
        EXPECT_TRUE(answer >= VESK_E_SERVER_RECV && answer <= VESK_E_SERVER) << answer;
        EXPECT_TRUE(status.GuardsIntact() && grant.GuardsIntact()) << "written outside the caller's records";
        EXPECT_TRUE(status.Untouched() && grant.Untouched()) << "a failed question wrote its outputs";

        const auto start = std::chrono::steady_clock::now();
        const ResultCode result = VeskDecryptFileW(WPath("doc.aut").c_str(), WPath("doc.aut").c_str());
        EXPECT_LT(SecondsSince(start), 15.0);
        EXPECT_TRUE(result >= VESK_E_SERVER_RECV && result <= VESK_E_SERVER) << result;
        EXPECT_TRUE(ReadFile(Path("doc.aut")) == aut);
        EXPECT_EQ(Names(), (std::vector<std::string>{"doc", "doc.aut"}));
        WriteFile(Path("doc.aut"), aut);
    }
    // A reply trickling in byte by byte is still a reply, and soon complete.
    server.Trickle();
    Guarded status(sizeof(uint32_t)), grant(sizeof(AuthGrant));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(VeskCanAccessAuthW(WPath("doc.aut").c_str(), ToWchar16(u"bob"), status.as<uint32_t>(), grant.as<AuthGrant>()),
              VESK_OK);
    EXPECT_LT(SecondsSince(asked), 5.0);
    EXPECT_EQ(*status.as<uint32_t>(), 0u);
    EXPECT_TRUE(status.GuardsIntact() && grant.GuardsIntact());
    server.Behave();
    EXPECT_EQ(VeskDecryptFileW(WPath("doc.aut").c_str(), WPath("out").c_str()), VESK_OK);
    std::remove(sandbox_->Path("etc/zavik/ServerInfo.ini").c_str());
}

}  // namespace
}  // namespace zavik::test
