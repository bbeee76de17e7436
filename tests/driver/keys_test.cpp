// Keys: check values against independent answers, what VeskInsertKey sends
// and records, and the two key requests with honest and hostile replies.
#include <random>

#include "driver/key_reply.h"
#include "driver/port.h"
#include "driver_fixture.h"
#include "support/driver_peer.h"
#include "vesk.h"

namespace zavik::test {
namespace {

using KeyTest = DriverTest;

std::string Utf8Of(const std::u16string& text) { return Utf8(text); }

TEST(KeyCheckValue, KnownAnswers) {
    const uint8_t ff[] = {0xFF};
    const uint8_t pair[] = {0x01, 0x02};
    // RFC 1071 section 3 example bytes; its big-endian sum 0xDDF2 is 0xF2DD
    // read little-endian, whose complement is 0x0D22.
    const uint8_t rfc[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(KeyCheckValue(ff, 1), 0xFF00);
    EXPECT_EQ(KeyCheckValue(pair, 2), 0xFDFE);
    EXPECT_EQ(KeyCheckValue(rfc, 8), 0x0D22);
    EXPECT_EQ(KeyCheckValue(rfc, 0), 0xFFFF);
}

TEST(KeyCheckValue, AgreesWithTheReferenceDriver) {
    std::mt19937 gen(7);
    for (uint32_t length : {1u, 2u, 3u, 16u, 31u, 255u, 1024u}) {
        std::vector<uint8_t> key(length);
        for (auto& b : key) b = static_cast<uint8_t>(gen());
        // All 0xFF bytes drive the carries furthest.
        std::vector<uint8_t> ones(length, 0xFF);
        EXPECT_EQ(KeyCheckValue(key.data(), length), zvekd::ModelCheckValue(key)) << length;
        EXPECT_EQ(KeyCheckValue(ones.data(), length), zvekd::ModelCheckValue(ones)) << length;
    }
}

TEST_F(KeyTest, InsertKeySendsTheKeyRecordAndLogsOnlyItsCheckValue) {
    DriverPeer peer;
    const std::vector<uint8_t> key = {0xC3, 0x5A, 0x7E, 0x91, 0x0F};
    ASSERT_EQ(VeskInsertKey(key.data(), 5, 1, VESK_ALG_AES), VESK_OK);
    auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].message, Concat(Le32({10, VESK_ALG_AES, 1, 5}), key));
    EXPECT_EQ(requests[0].replyCapacity, 0u);

    uint16_t check = KeyCheckValue(key.data(), 5);
    std::string log = ErrorLog();
    EXPECT_EQ(Count(log, "[ERRORLEVEL=LEVEL_ERROR, FILE=ZavikCore, LINE="), 1u) << log;
    EXPECT_NE(log.find(", ERROR=0, ERRORINFO=" + Utf8Of(u"插入密钥，加密密钥：") + std::to_string(check) + "]\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(peer.State().keys.at(0).bytes, key);
}

TEST_F(KeyTest, InsertKeyOfAnyOtherTypeLogsTheEnterpriseText) {
    DriverPeer peer;
    const uint8_t key[] = {0xFF};
    ASSERT_EQ(VeskInsertKey(key, 1, 7, VESK_ALG_SM4), VESK_OK);
    EXPECT_NE(ErrorLog().find(Utf8Of(u"插入密钥，企业密钥：") + "65280]"), std::string::npos) << ErrorLog();
}

TEST_F(KeyTest, InsertKeyRecordsEvenWhenTheRequestFails) {
    const uint8_t key[] = {0x01, 0x02};
    EXPECT_EQ(VeskInsertKey(key, 2, 1, VESK_ALG_RC4), VESK_E_PORT_CONNECT);
    EXPECT_NE(ErrorLog().find(Utf8Of(u"加密密钥：") + "65022]"), std::string::npos) << ErrorLog();
    {
        DriverPeer peer;
        peer.FailCommand(kCmdInsertKey, static_cast<int32_t>(0x80070057));
        EXPECT_EQ(VeskInsertKey(key, 2, 1, VESK_ALG_RC4), VESK_E_PORT_SEND);
        faults::Arm(faults::Point::Alloc, 1, 12);
        EXPECT_EQ(VeskInsertKey(key, 2, 1, VESK_ALG_RC4), VESK_E_NO_MEMORY);
        faults::Disarm();
    }
    EXPECT_EQ(Count(ErrorLog(), "65022]\r\n"), 3u) << ErrorLog();
}

TEST_F(KeyTest, InsertKeyInvalidArgumentsWriteTheDebugTextAndNoRecord) {
    DriverPeer peer;
    const uint8_t key[] = {1};
    EXPECT_EQ(VeskInsertKey(nullptr, 4, 1, 1), VESK_E_PARAM);
    EXPECT_EQ(VeskInsertKey(key, 0, 1, 1), VESK_E_PARAM);
    EXPECT_EQ(Trace(), "Vesk--> Insert key invalid param \nVesk--> Insert key invalid param \n");
    EXPECT_EQ(ErrorLog(), "");
    EXPECT_TRUE(peer.Messages().empty());
}

TEST_F(KeyTest, KeyBytesNeverReachTraceOrErrorLog) {
    // A distinctive key, looked for raw and as hex in both outputs.
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    std::string raw(key.begin(), key.end());
    const char* hexDigits = "0123456789abcdef";
    std::string hex, HEX;
    for (uint8_t b : key) {
        hex += hexDigits[b >> 4];
        hex += hexDigits[b & 15];
    }
    for (char c : hex) HEX += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    {
        DriverPeer peer;
        ASSERT_EQ(VeskInsertKey(key.data(), 32, 1, VESK_ALG_AES), VESK_OK);
        ASSERT_NE(GetCurrentKey(1), nullptr);
        peer.FailCommand(kCmdInsertKey, -1);
        EXPECT_EQ(VeskInsertKey(key.data(), 32, 2, VESK_ALG_AES), VESK_E_PORT_SEND);
    }
    EXPECT_EQ(VeskInsertKey(key.data(), 32, 1, VESK_ALG_AES), VESK_E_PORT_CONNECT);
    for (const std::string& output : {Trace(), ErrorLog()}) {
        EXPECT_EQ(output.find(raw.substr(0, 8)), std::string::npos);
        EXPECT_EQ(output.find(hex.substr(0, 8)), std::string::npos);
        EXPECT_EQ(output.find(HEX.substr(0, 8)), std::string::npos);
    }
}

TEST_F(KeyTest, KeyRequestsSendTheirArgumentAndDecodeTheRecord) {
    DriverPeer peer;
    const std::vector<uint8_t> encryption = {1, 2, 3, 4, 5, 6, 7};
    const std::vector<uint8_t> enterprise(1024, 0x3C);
    peer.AddKey(1, VESK_ALG_SM4, encryption);
    peer.AddKey(2, VESK_ALG_AES, enterprise);

    auto key = GetCurrentKey(1);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->algorithm, uint32_t{VESK_ALG_SM4});
    EXPECT_EQ(key->value, 1u);
    EXPECT_EQ(std::vector<uint8_t>(key->bytes, key->bytes + key->length), encryption);

    key = GetCurrentKey(9);  // any type but 1 is the enterprise key
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(key->bytes, key->bytes + key->length), enterprise);

    uint16_t check = KeyCheckValue(encryption.data(), 7);
    key = GetKeyByCheckValue(check);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->length, 7u);

    auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].message, Le32({12, 1}));
    EXPECT_EQ(requests[1].message, Le32({12, 9}));
    EXPECT_EQ(requests[2].message, Le32({13, check}));
    for (const auto& r : requests) EXPECT_EQ(r.replyCapacity, 1040u);
}

TEST_F(KeyTest, KeyRequestFailuresGiveNoKey) {
    EXPECT_EQ(GetCurrentKey(1), nullptr);  // no driver
    EXPECT_NE(Trace().find("Err:" + std::to_string(kNoSocketStatus)), std::string::npos);

    DriverPeer peer;
    Sandbox::Get().ClearDebugOutput();
    EXPECT_EQ(GetKeyByCheckValue(0x1234), nullptr);  // no matching key
    EXPECT_NE(Trace().find("Err:" + std::to_string(kNoKeyStatus) + "\n"), std::string::npos) << Trace();

    peer.AddKey(1, 3, {9, 9});
    for (uint32_t nth : {1u, 2u}) {  // the request buffer, then the key copy
        Sandbox::Get().ClearDebugOutput();
        faults::Arm(faults::Point::Alloc, nth, 12);
        EXPECT_EQ(GetCurrentKey(1), nullptr) << nth;
        EXPECT_TRUE(faults::Fired());
        EXPECT_EQ(Trace(), "");
    }
}

TEST_F(KeyTest, HostileKeyRepliesGiveNoKey) {
    DriverPeer peer;
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        bool key;
        uint32_t length;
    };
    std::vector<uint8_t> full = Concat(Le32({0, 3, 1, 1024}), std::vector<uint8_t>(1024, 7));
    std::vector<Case> cases = {
        {"length 1025", Concat(Le32({0, 3, 1, 1025}), std::vector<uint8_t>(1024, 7)), false, 0},
        {"length 0xFFFFFFFF", Le32({0, 3, 1, 0xFFFFFFFF}), false, 0},
        {"more than the capacity", Concat(full, {1, 2, 3}), false, 0},
        {"length 0", Le32({0, 3, 1, 0}), true, 0},
        {"exactly 1024", full, true, 1024},
        {"short record", {0, 0, 0, 0, 3}, true, 0},  // unwritten fields stay zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.SetRawReply(kCmdGetCurrentKey, c.reply);
        auto key = GetCurrentKey(1);
        ASSERT_EQ(key != nullptr, c.key);
        if (key) {
            EXPECT_EQ(key->length, c.length);
        }
    }
    peer.SetRawFrame(kCmdGetCurrentKey, {0, 0});  // shorter than a reply header
    EXPECT_EQ(GetCurrentKey(1), nullptr);
    peer.SetRawFrame(kCmdGetCurrentKey, {});  // closed without an answer
    EXPECT_EQ(GetCurrentKey(1), nullptr);
}

TEST(KeyReply, DecodingNeverReadsPastTheReply) {
    std::vector<uint8_t> record = Concat(Le32({0, 4, 2, 6}), {1, 2, 3, 4, 5, 6});
    auto key = DecodeKeyReply(record.data(), record.size());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->algorithm, 4u);
    EXPECT_EQ(key->value, 2u);
    EXPECT_EQ(key->length, 6u);
    EXPECT_EQ(key->bytes[5], 6);
    EXPECT_EQ(key->bytes[6], 0);
    // One byte short of the claimed length (ASan would see a read past it).
    std::vector<uint8_t> cut(record.begin(), record.end() - 1);
    EXPECT_EQ(DecodeKeyReply(cut.data(), cut.size()), nullptr);
    EXPECT_EQ(DecodeKeyReply(record.data(), 15), nullptr);
}

}  // namespace
}  // namespace zavik::test
