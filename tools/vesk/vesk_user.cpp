// whoami, login-check, errtext.
#include "vesk_commands.h"
#include "vesk_common.h"

namespace vesk {

// Registers three subcommands that query the vesk library and print the answer as text or JSON.
// CLI11 runs a callback during parsing, and each callback here only stores a lambda in action; the
// library is asked when that lambda is run later. The callbacks hold action by reference, so it
// must outlive the parse. Each stored lambda returns the process exit code, and Out() carries the
// choice between the two output forms.
void AddUserCommands(CLI::App& app, Action& action) {
    auto* whoami = app.add_subcommand("whoami", "Show the logged-in user as the tray reports it");
    whoami->footer(
        "DESCRIPTION\n"
        "  Asks the tray program for the logged-in user: account, secret level,\n"
        "  department, check mode and permission bits; also shows the identity the\n"
        "  driver holds, when it answers.\n\n" + ExitStatusHelp());
    whoami->callback([&action] {
        action = []() -> int {
            TrayUserInfo tray{};
            // Both queries are made before any output and their codes are kept apart, since either
            // the tray or the driver may fail while the other answers.
            ResultCode code = VESK_CALL_EXPORT(VeskGetUserInfoEx, &tray);
            UserInfo driver{};
            ResultCode driverCode = VESK_CALL_EXPORT(VeskGetUserInfo, &driver);
            if (Out().json) {
                Json j;
                j["result"] = code;
                if (code != 0) {
                    j["error"] = CodeJson(code);
                } else {
                    j["account"] = AnsiField(tray.accountName, sizeof tray.accountName);
                    j["secretLevel"] = tray.secretLevel;
                    j["departmentId"] = tray.departmentId;
                    j["departmentName"] = AnsiField(tray.departmentName, sizeof tray.departmentName);
                    j["checkMode"] = tray.checkMode;
                    j["permissionBit11"] = tray.permissionBit11;
                    j["permissionBit2"] = tray.permissionBit2;
                    j["permissionBit21"] = tray.permissionBit21;
                }
                // JSON carries the driver part even when the tray failed, whereas the text form
                // stops at the tray's failure and leaves the driver's answer out.
                if (driverCode == 0)
                    j["driver"] = {{"account", AnsiField(driver.accountName, sizeof driver.accountName)},
                                   {"checkMode", driver.checkMode}};
                else
                    j["driver"] = {{"error", CodeJson(driverCode)}};
                Out().Object(j);
            } else if (code != 0) {
                ReportFailure("whoami", code);
            } else {
                Out().Line("account:       " + AnsiField(tray.accountName, sizeof tray.accountName));
                Out().Line("secret level:  " + std::to_string(tray.secretLevel));
                Out().Line("department:    " + std::to_string(tray.departmentId) + " \"" +
                           AnsiField(tray.departmentName, sizeof tray.departmentName) + "\"");
                Out().Line("check mode:    " + std::to_string(tray.checkMode) + " (" +
                           CheckModeName(tray.checkMode) + ")");
                Out().Line("permissions:   bit 2=" + std::to_string(tray.permissionBit2) +
                           " bit 11=" + std::to_string(tray.permissionBit11) +
                           " bit 21=" + std::to_string(tray.permissionBit21));
                if (driverCode == 0)
                    Out().Line("driver user:   " + AnsiField(driver.accountName, sizeof driver.accountName) +
                               ", check mode " + std::to_string(driver.checkMode));
                else
                    Out().Line("driver user:   unavailable, " + DescribeCode(driverCode));
            }
            // Only the tray's code sets the exit status: a driver that does not answer shows up in
            // the output, but the command still ends with kExitOk.
            return code == 0 ? kExitOk : kExitFailed;
        };
    });

    auto* login = app.add_subcommand("login-check", "Is anybody logged in to the product?");
    login->footer(
        "DESCRIPTION\n"
        "  Asks the tray program whether a user is logged in.\n\n"
        "EXIT STATUS\n  0 logged in, 1 nobody logged in or the tray cannot be reached,\n  2 usage error.\n");
    login->callback([&action] {
        action = []() -> int {
            uint32_t loggedIn = 0;
            ResultCode code = VESK_CALL_EXPORT(VeskLoginCheck, &loggedIn);
            if (Out().json) {
                Json j;
                j["result"] = code;
                // loggedIn is present only when the call succeeded, so a reader of the JSON can
                // tell "nobody" from "no answer", which the exit code does not separate.
                if (code != 0) j["error"] = CodeJson(code);
                else j["loggedIn"] = loggedIn != 0;
                Out().Object(j);
            } else if (code != 0) {
                ReportFailure("login-check", code);
            } else {
                Out().Line(loggedIn ? "logged in" : "not logged in");
            }
            // A successful call that reports 0 also ends in kExitFailed, so a script can use the
            // command directly as a condition.
            return code == 0 && loggedIn ? kExitOk : kExitFailed;
        };
    });

    // The option fills this vector during parsing, after AddUserCommands has returned, so a plain
    // local would dangle. The shared_ptr copies in the callback and in the stored action keep it
    // alive until the codes are read.
    auto codes = std::make_shared<std::vector<std::string>>();
    auto* errtext = app.add_subcommand("errtext", "Show the text of result codes");
    errtext->add_option("CODE", *codes, "Result codes, decimal or 0x-hex")->required();
    errtext->footer(
        "DESCRIPTION\n"
        "  Prints the library's text for each CODE (as VeskGetErrInfoW gives it) with a\n"
        "  short English meaning.\n\n" + ExitStatusHelp());
    errtext->callback([&action, codes] {
        action = [codes]() -> int {
            std::vector<uint32_t> values;
            // All codes are parsed before the first is printed: for "5 abc" nothing is shown for
            // 5, only the error, and the run ends with kExitUsage.
            for (const auto& text : *codes) {
                uint32_t value = 0;
                if (!ParseU32(text, value)) {
                    Out().Error("not a result code: " + text);
                    return kExitUsage;
                }
                values.push_back(value);
            }
            bool unknown = false;
            for (uint32_t value : values) {
                // The library answers every code; unlisted ones get its generic text.
                bool listed = !ErrMeaning(value).empty() && value != kNotBuilt;
                // One unlisted code makes the whole run end in kExitFailed, but the codes after it
                // are still printed.
                unknown |= !listed;
                if (Out().json) {
                    Json j = CodeJson(value);
                    j["known"] = listed;
                    Out().Object(j);
                } else if (listed) {
                    Out().Line(DescribeCode(value));
                } else {
                    Out().Error(std::to_string(value) + ": " +
                                (ChineseMessages() ? "未知的结果代码" : "not a known result code"));
                }
            }
            return unknown ? kExitFailed : kExitOk;
        };
    });
}

}  // namespace vesk
