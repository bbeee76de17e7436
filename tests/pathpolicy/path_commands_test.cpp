// The path-list exports against the in-process driver peer: every message
// is checked byte for byte as the driver receives it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "machine_folders.h"
#include "platform/faults.h"
#include "rdconf_writer.h"
#include "support/driver_peer.h"
#include "support/sandbox.h"
#include "vesk.h"

namespace zavik::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low byte first, whatever the byte order of the machine running the test: 17 becomes
// 11 00 00 00 in hex.
void PutLe32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Writes two bytes for a UTF-16 unit, low byte first, and no terminator: '/' becomes 2F 00. The
// length fields in the messages below rely on this when they count size() * 2.
void PutUtf16(Bytes& out, const std::u16string& text) {
    for (char16_t unit : text) {
        out.push_back(static_cast<uint8_t>(unit));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
}

// Builds a message of command, path length in bytes and path. The path "/last" has 5 units, so its
// length field holds 10 and the message is 18 bytes long; an empty path leaves just the 8 bytes of
// the two numbers.
Bytes PathMessage(uint32_t command, const std::u16string& path) {
    Bytes out;
    PutLe32(out, command);
    PutLe32(out, static_cast<uint32_t>(path.size() * 2));
    PutUtf16(out, path);
    return out;
}

// Builds command 23, whose extension sits in a fixed field while the path may have any length.
// `extension` must hold at most 10 units, because the resize below would cut a longer one while
// its length field still counted it in full.
Bytes NotEncMessage(uint32_t type, const std::u16string& extension, const std::u16string& path) {
    Bytes out;
    PutLe32(out, 23);
    PutLe32(out, type);
    PutLe32(out, static_cast<uint32_t>(extension.size() * 2));
    PutUtf16(out, extension);
    // Three numbers take 12 bytes and the extension field 20, so zeros fill up to 32. The path
    // length then starts at offset 32 and the path at 36, however short the extension is.
    out.resize(32, 0);
    PutLe32(out, static_cast<uint32_t>(path.size() * 2));
    PutUtf16(out, path);
    return out;
}

// The peer is a member with an initializer, so it exists before SetUp runs and the exports called
// in a test find a driver. GoogleTest builds a new fixture object for every test, so no message
// carries over from one to the next.
class PathCommands : public ::testing::Test {
protected:
    void SetUp() override {
        Sandbox::Get().ClearDebugOutput();
#if defined(_WIN32)
        const std::string documents = Sandbox::Get().TestDir() + "/Documents";
        std::filesystem::create_directories(documents);
        redirect_ = std::make_unique<DocumentsRedirect>(documents);
#endif
        // Looked up after the redirection, so that on Windows the documents entry names the test's
        // own folder.
        folders_ = Folders::Get();
    }
    // Puts back the deployment settings, which a test may have overwritten, even when that test
    // stopped at a failed assertion.
    void TearDown() override {
        Sandbox::Get().DefaultDeploy();
#if defined(_WIN32)
        redirect_.reset();
#endif
    }

    // Copies the messages in the order of the peer's list into plain byte vectors, so that a whole
    // exchange can be compared with one EXPECT_EQ.
    std::vector<Bytes> Received() const {
        std::vector<Bytes> out;
        for (const auto& message : peer_->Messages()) out.emplace_back(message.begin(), message.end());
        return out;
    }
    // The redirected list of the machine without RdConf.ini, as sent.
    std::vector<Bytes> FixedRdMessages() const {
        std::vector<Bytes> out;
        for (const std::u16string& path : folders_.FixedRd()) out.push_back(PathMessage(17, path));
        return out;
    }

    Folders folders_;
#if defined(_WIN32)
    std::unique_ptr<DocumentsRedirect> redirect_;
#endif
    RdConfFile file_;
    std::unique_ptr<DriverPeer> peer_ = std::make_unique<DriverPeer>();
};

// Shows that the exports connect before they gather entries. The file has an entry in all three
// sections, yet a failed connection must leave no sign that a folder was looked up or the file
// read.
TEST_F(PathCommands, DriverAbsentGives1010WithoutReadingTheFile) {
    peer_->Stop();
    peer_.reset();
    file_.Write({{"RD", {{"k", EncipherConfigValue("D:/x")}}},
                 {"NOT_RD", {{"k", EncipherConfigValue("D:/x")}}},
                 {"NOT_ENC", {{"k", EncipherConfigValue("5|pdf")}}}});
    // Reading the file without a ConfigKey would leave a trace naming it.
    Sandbox::Get().WriteDeploySettings("[Deployment]\nAesIv=000102030405060708090A0B0C0D0E0F\n");
    // Starts the count here, so that it covers the three calls below and nothing from the setup.
    faults::ResetCounts();
    EXPECT_EQ(VeskInsertRdPath(), VESK_E_PORT_CONNECT);
    EXPECT_EQ(VeskInsertNotRdPath(), VESK_E_PORT_CONNECT);
    EXPECT_EQ(VeskInsertNotEncPath(), VESK_E_PORT_CONNECT);
    EXPECT_EQ(faults::Uses(faults::Point::KnownFolder), 0u);
    std::string output = Sandbox::Get().ReadDebugOutput();
    EXPECT_NE(output.find("Err:-"), std::string::npos) << output;
    EXPECT_EQ(output.find("ConfigKey"), std::string::npos) << output;
}

// The not-encrypted list has no fixed entries, so without a file it is empty and gives an error
// with nothing sent. The other two lists still have their fixed entries and succeed, with command
// 17 for redirected and 18 for not-redirected paths.
TEST_F(PathCommands, WithoutConfigFileFixedEntriesOnly) {
    EXPECT_EQ(VeskInsertNotEncPath(), VESK_E_NO_PATH_LIST);
    EXPECT_TRUE(Received().empty());

    EXPECT_EQ(VeskInsertRdPath(), VESK_OK);
    EXPECT_EQ(Received(), FixedRdMessages());

    peer_->ClearMessages();
    EXPECT_EQ(VeskInsertNotRdPath(), VESK_OK);
    std::vector<Bytes> expected;
    for (const std::u16string& path : folders_.FixedNotRd()) expected.push_back(PathMessage(18, path));
    EXPECT_EQ(Received(), expected);
}

// Configured entries go out last key first, without their drive, and ahead of the fixed ones. The
// empty value of r2 is not skipped: it keeps its place as a message with an empty path.
TEST_F(PathCommands, RedirectedListSendsConfigEntriesFirst) {
    file_.Write({{"RD",
                  {{"r1", EncipherConfigValue(Native("D:/first"))},
                   {"r2", ""},
                   {"r3", EncipherConfigValue(Native("C:/last"))}}}});
    EXPECT_EQ(VeskInsertRdPath(), VESK_OK);
    std::vector<Bytes> expected{PathMessage(17, Native(u"/last")), PathMessage(17, u""),
                                PathMessage(17, Native(u"/first"))};
    for (Bytes& message : FixedRdMessages()) expected.push_back(message);
    std::vector<Bytes> got = Received();
    EXPECT_EQ(got, expected);
    // Stops the test here if too little arrived, since the next line reads the second message.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1].size(), 8u);  // the empty path

    // The driver's lists accumulate: a second insert sends everything again.
    peer_->ClearMessages();
    EXPECT_EQ(VeskInsertRdPath(), VESK_OK);
    EXPECT_EQ(Received(), expected);
}

TEST_F(PathCommands, NotEncryptedMessagesAndDebugLines) {
    // One separator, 62 times 'a' and "ZZZ" make 66 units. The message must carry them all, while
    // the debug line ends after 63, just before the first Z.
    const std::u16string longPath = Native(u"/") + std::u16string(62, u'a') + u"ZZZ";
    file_.Write({{"NOT_ENC",
                  {{"k1", EncipherConfigValue(Native("2|D:/docs|abcdefghij"))},
                   {"k2", ""},
                   {"k3", EncipherConfigValue("7|abcdefghijkl")},
                   {"k4", EncipherConfigValue("0|E:" + Utf8(longPath))}}}});
    EXPECT_EQ(VeskInsertNotEncPath(), VESK_OK);
    // Last key first again. The 12-unit extension of k3 arrives cut to 10 units, its type 7 leaves
    // the path empty, and the empty k2 becomes type 0 with both texts empty.
    std::vector<Bytes> expected{NotEncMessage(0, u"", longPath), NotEncMessage(7, u"abcdefghij", u""),
                                NotEncMessage(0, u"", u""), NotEncMessage(2, u"abcdefghij", Native(u"/docs"))};
    std::vector<Bytes> got = Received();
    EXPECT_EQ(got, expected);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].size(), 36u);
    // "/docs" has 5 units, so 10 bytes follow the 36 bytes before the path.
    EXPECT_EQ(got[3].size(), 36u + 10u);

    std::string output = Sandbox::Get().ReadDebugOutput();
    for (const std::string& line :
         {Native(std::string("zavik-->type:2  ext:abcdefghij  path:/docs")), std::string("zavik-->type:7  ext:abcdefghij  path:"),
          std::string("zavik-->type:0  ext:  path:"), "zavik-->type:0  ext:  path:" + Utf8(longPath.substr(0, 63))}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    // Only the first 63 units of a path are shown.
    EXPECT_EQ(output.find("ZZZ"), std::string::npos) << output;
}

// The peer's code 0x8007001F is logged as the signed number -2147024865, while the caller gets the
// general send error.
TEST_F(PathCommands, SendFailureStopsTheList) {
    peer_->FailCommand(17, static_cast<int32_t>(0x8007001F));
    EXPECT_EQ(VeskInsertRdPath(), VESK_E_PORT_SEND);
    // Allows for one message, so the check holds whether or not the peer records the one it
    // refuses; a second would mean that the list went on.
    EXPECT_LE(Received().size(), 1u);
    EXPECT_NE(Sandbox::Get().ReadDebugOutput().find("Err:-2147024865"), std::string::npos);
}

TEST_F(PathCommands, MessageAllocationFailureStopsTheList) {
    const std::vector<Bytes> all = FixedRdMessages();
    // Fails the first allocation, then the second and so on, until a run ends without reaching the
    // armed one. With six fixed entries, runs 1 to 6 fail and run 7 sends the complete list.
    for (uint32_t n = 1;; ++n) {
        peer_->ClearMessages();
        faults::Arm(faults::Point::Alloc, n, ENOMEM);
        ResultCode result = VeskInsertRdPath();
        bool fired = faults::Fired();
        faults::Disarm();
        std::vector<Bytes> got = Received();
        if (!fired) {
            EXPECT_EQ(result, VESK_OK);
            EXPECT_EQ(got, all);
            break;
        }
        // Ends the loop if more allocations can fail than there are messages, and keeps the
        // iterator range below within `all`.
        ASSERT_LE(n, all.size());
        EXPECT_EQ(result, VESK_E_NO_MEMORY) << n;
        // A failure at allocation n must leave the n - 1 messages before it sent: with n = 3, the
        // first two have arrived.
        EXPECT_EQ(got, std::vector<Bytes>(all.begin(), all.begin() + (n - 1))) << n;
    }
}

}  // namespace
}  // namespace zavik::test
