// The tray reply parser in its three forms, as one table of replies and the
// records they must give.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "identity/tray.h"

// Rows name only the fields that matter; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zavik::test {
namespace {

constexpr TrayForm E = TrayForm::Export;
constexpr TrayForm A = TrayForm::Access;
constexpr TrayForm H = TrayForm::Header;

struct Expect {
    std::string account;
    int32_t level = 0;
    std::string department;
    int32_t departmentId = 0;
    uint32_t checkMode = 0;
    uint32_t bit11 = 0, bit2 = 0, bit21 = 0, privileged = 0;
};

struct Case {
    const char* name;
    std::string reply;
    TrayForm form;
    ResultCode result;
    Expect record;
    bool untouched = false;  // the record must stay exactly as the caller gave it
};

TrayUserInfo Build(const Expect& e) {
    TrayUserInfo r;
    std::memset(&r, 0, sizeof(r));
    std::memcpy(r.accountName, e.account.data(), e.account.size());
    r.secretLevel = e.level;
    std::memcpy(r.departmentName, e.department.data(), e.department.size());
    r.departmentId = e.departmentId;
    r.checkMode = e.checkMode;
    r.permissionBit11 = e.bit11;
    r.permissionBit2 = e.bit2;
    r.permissionBit21 = e.bit21;
    r.privilegedViewing = e.privileged;
    return r;
}

std::string Join(std::initializer_list<std::string> fields, const std::string& sep = "\r\n") {
    std::string out;
    for (const auto& f : fields) out += (out.empty() ? "" : sep) + f;
    return out;
}

const std::string kAlice = Join({"alice", "x", "131072", "3", "y", "12", "Sales"});
const std::string kName32(32, 'n');
const std::string kName33(33, 'n');
const std::string kDept63(63, 'd');
const std::string kDept64(64, 'd');

TEST(TrayReply, TableOfRepliesAndRecords) {
    const Expect alice{"alice", 3, "Sales", 12, 1};
    Expect aliceHeader = alice;
    aliceHeader.checkMode = 0;

    const Case cases[] = {
        {"seven fields E", kAlice, E, 0, alice},
        {"seven fields A", kAlice, A, 0, alice},
        {"seven fields H", kAlice, H, 0, aliceHeader},
        {"empty line after each field", Join({"alice", "x", "131072", "3", "y", "12", "Sales", ""}, "\r\n\r\n"), E,
         0, alice},
        {"mixed runs of CR and LF, leading and trailing", "\n\r\r\n" + Join({"alice", "x", "131072", "3", "y", "12",
                                                                         "Sales"}, "\n\n\r") + "\r\r\n",
         A, 0, alice},
        {"fields after seven are ignored", kAlice + "\r\nextra\r\nmore", E, 0, alice},
        {"bits 19+20: mode 10 E", Join({"u", "x", "1572864", "1", "y", "2", "D"}), E, 0, {"u", 1, "D", 2, 10}},
        {"bits 19+20: mode 10 A", Join({"u", "x", "1572864", "1", "y", "2", "D"}), A, 0, {"u", 1, "D", 2, 10}},
        {"bits 17+20: 9 E", Join({"u", "x", "1179648", "1", "y", "2", "D"}), E, 0, {"u", 1, "D", 2, 9}},
        {"bits 17+20: 8 A", Join({"u", "x", "1179648", "1", "y", "2", "D"}), A, 0, {"u", 1, "D", 2, 8}},
        {"bit 18: 4", Join({"u", "x", "262144", "1", "y", "2", "D"}), E, 0, {"u", 1, "D", 2, 4}},
        {"bit 23 only E", Join({"u", "x", "8388608", "1", "y", "2", "D"}), E, 0, {"u", 1, "D", 2, 0}},
        {"bit 23 only A", Join({"u", "x", "8388608", "1", "y", "2", "D"}), A, 0, {"u", 1, "D", 2, 1, 0, 0, 0, 1}},
        {"bits 11, 2, 21 E", Join({"u", "x", "2099204", "1", "y", "2", "D"}), E, 0, {"u", 1, "D", 2, 0, 1, 1, 1}},
        {"bits 11, 2, 21 A", Join({"u", "x", "2099204", "1", "y", "2", "D"}), A, 0, {"u", 1, "D", 2, 1, 1, 1, 1}},
        {"marker fields 1, 6, 7", Join({"\x01", "x", "131072", "3", "y", "\x01", "\x01"}), E, 0, {"", 3, "", 0, 1}},
        {"marker in numeric fields", Join({"u", "x", "\x01", "\x01", "y", "5", "D"}), A, 0, {"u", 0, "D", 5, 1}},
        {"exactly five fields", Join({"u", "x", "131072", "7", "y"}), E, 0, {"u", 7, "", 0, 1}},
        {"four fields E: 1070 after name and level", Join({"u", "x", "131072", "7"}), E, VESK_E_TRAY_INFO,
         {"u", 7}},
        {"four fields A", Join({"u", "x", "131072", "7"}), A, VESK_E_TRAY_INFO, {"u", 7}},
        {"four fields H", Join({"u", "x", "131072", "7"}), H, 0, {"u", 7}},
        {"two fields: only the name", Join({"u", "x"}), E, VESK_E_TRAY_INFO, {"u"}},
        {"empty reply E", "", E, VESK_E_TRAY_INFO, {}},
        {"empty reply A", "", A, VESK_E_TRAY_INFO, {}},
        {"empty reply H", "", H, 0, {}},
        {"only line ends A", "\r\n\n\r", A, VESK_E_TRAY_INFO, {}},
        {"only line ends H", "\r\n\n\r", H, 0, {}},
        {"33-byte name E", Join({kName33, "x", "131072", "3", "y", "12", "S"}), E, 0, {}, true},
        {"33-byte name A", Join({kName33, "x", "131072", "3", "y", "12", "S"}), A, 0, {}, true},
        {"33-byte name H", Join({kName33, "x", "131072", "3", "y", "12", "S"}), H, 0, {}, true},
        {"32-byte name fills the field", Join({kName32, "x", "131072", "3", "y", "12", "S"}), E, 0,
         {kName32, 3, "S", 12, 1}},
        {"63-byte department copied", Join({"u", "x", "131072", "3", "y", "12", kDept63}), A, 0,
         {"u", 3, kDept63, 12, 1}},
        {"64-byte department not copied", Join({"u", "x", "131072", "3", "y", "12", kDept64}), A, 0,
         {"u", 3, "", 12, 1}},
        {"64-byte department not copied H", Join({"u", "x", "1", "3", "y", "12", kDept64}), H, 0, {"u", 3, "", 12}},
        {"nobody logged in E", "-1", E, VESK_E_NOT_LOGGED_IN, {}, true},
        {"nobody logged in A", "-1", A, VESK_E_NOT_LOGGED_IN, {}, true},
        {"nobody logged in H", "-1", H, VESK_E_NOT_LOGGED_IN, {}, true},
        {"-1 then CR LF is an ordinary reply", "-1\r\n", E, VESK_E_TRAY_INFO, {"-1"}},
        {"level -1 is kept as -1", Join({"u", "x", "131072", "-1", "y", "1", "D"}), A, 0, {"u", -1, "D", 1, 1}},
        {"levels clamp high", Join({"u", "x", "131072", "99999999999", "y", "-99999999999", "D"}), A, 0,
         {"u", 2147483647, "D", INT32_MIN, 1}},
        {"white space, sign, trailing text", Join({"u", "x", " \t+131072xyz", "  +42abc", "y", "-7-", "D"}), E, 0,
         {"u", 42, "D", -7, 1}},
        {"flags beyond int32 clamp to 0x7FFFFFFF", Join({"u", "x", "4294967296", "1", "y", "1", "D"}), E, 0,
         {"u", 1, "D", 1, 15, 1, 1, 1}},
        {"no digits reads 0", Join({"u", "x", "abc", "--3", "y", "+", "D"}), A, 0, {"u", 0, "D", 0, 1}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrayUserInfo record;
        std::memset(&record, c.untouched ? 0x5A : 0, sizeof(record));
        TrayUserInfo expected;
        if (c.untouched) {
            std::memset(&expected, 0x5A, sizeof(expected));
        } else {
            expected = Build(c.record);
        }
        EXPECT_EQ(ParseTrayReply(c.reply.c_str(), &record, c.form), c.result);
        EXPECT_EQ(std::memcmp(&record, &expected, sizeof(record)), 0)
            << "account '" << std::string(record.accountName, strnlen(record.accountName, 32)) << "' level "
            << record.secretLevel << " dept " << record.departmentId << " mode " << record.checkMode << " bits "
            << record.permissionBit11 << record.permissionBit2 << record.permissionBit21 << " priv "
            << record.privilegedViewing;
    }
}

// The header form writes only name, level and department, whatever the flags.
TEST(TrayReply, HeaderFormLeavesModeAndFlagFields) {
    TrayUserInfo record;
    std::memset(&record, 0, sizeof(record));
    record.checkMode = 77;
    record.permissionBit11 = 5;
    record.privilegedViewing = 9;
    ASSERT_EQ(ParseTrayReply(Join({"u", "x", "16777215", "2", "y", "3", "D"}).c_str(), &record, H), 0u);
    EXPECT_EQ(record.checkMode, 77u);
    EXPECT_EQ(record.permissionBit11, 5u);
    EXPECT_EQ(record.privilegedViewing, 9u);
    EXPECT_EQ(record.secretLevel, 2);
    EXPECT_EQ(record.departmentId, 3);
}

}  // namespace
}  // namespace zavik::test
