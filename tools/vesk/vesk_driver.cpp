// driver ...: the control, key, user, process, path-list and policy commands,
// the service registration and the message listener.
#include <cstdio>
#include <cstring>

#include "vesk_commands.h"
#include "vesk_common.h"
#include "vesk_devstack.h"

namespace vesk {

namespace {

// One control request: prints "ok" or the failure; `fields` go into JSON.
int Report(const std::string& what, ResultCode code, const Json& fields = Json::object(),
           const std::string& text = "") {
    // The exit status comes from the result code in both output modes. In JSON mode one object is
    // printed whether or not the output is quiet, and on failure "error" takes the place of
    // `fields`, so callers may pass fields filled from output variables that a failed request
    // never set. In text mode quiet hides only the success line, never a failure.
    if (Out().json) {
        Json j;
        j["command"] = what;
        j["result"] = code;
        if (code != 0) j["error"] = CodeJson(code);
        else for (auto& [k, v] : fields.items()) j[k] = v;
        Out().Object(j);
    } else if (code != 0) {
        ReportFailure(what, code);
    } else if (!Out().quiet) {
        Out().Line(text.empty() ? what + ": ok" : text);
    }
    return ExitClass(code);
}

// The listener's callback gets only the payload address. The platform's
// 16-byte message header sits just before it in the same receive buffer:
// u32 reply length, u32 zero, u64 message id.
constexpr size_t kMessageHeader = 16;
// Both the length scan and the clearing in OnDriverMessage cover this many bytes from the payload
// address, so the receive buffer must have at least that much readable and writable room after its
// header.
constexpr size_t kMaxPayload = 6200;

// Runs once per message, called back from inside ZvekGetMessage. It prints the message as one JSON
// object whatever output mode was chosen, then wipes the payload area for the next message.
void VESK_CALL OnDriverMessage(void* payload) {
    auto* bytes = static_cast<uint8_t*>(payload);
    uint64_t id = 0;
    // The id starts 8 bytes into the 16-byte header, so it is read from 8 bytes before the
    // payload. Copying with memcpy puts no alignment demand on that address.
    std::memcpy(&id, bytes - kMessageHeader + 8, sizeof id);
    // The payload length is not passed; the buffer is cleared after each
    // message, so trailing zero bytes are the unused part.
    size_t length = kMaxPayload;
    while (length > 0 && bytes[length - 1] == 0) --length;
    // Only the zeros at the end were cut: a payload of 01 00 02 00 00 gives length 3 and keeps the
    // inner zero, and an all-zero payload gives length 0. A message that really ends in zero bytes
    // is therefore shown shorter than it was sent.
    Json j;
    j["id"] = id;
    j["length"] = length;
    j["hex"] = HexBytes(bytes, length);
    Out().Object(j);
    // Without this, a 10-byte message arriving after a 40-byte one would still have the old tail
    // behind it and be printed as 40 bytes. It must come after the hex text has been built,
    // because it erases the payload.
    std::memset(bytes, 0, kMaxPayload);
}

// On failure the message has already been printed, so the caller only has to return its usage
// status. `value` should be used only when this returns true.
bool ParseOptionalU32(const std::string& text, uint32_t& value) {
    if (ParseU32(text, value)) return true;
    Out().Error("not a number: " + text);
    return false;
}

}  // namespace

// Parsing and doing are kept apart: a subcommand's callback only stores a closure in `action`, and
// the driver is called when the caller later runs it. The callbacks hold `action` by reference, so
// it must outlive the parse, while the closures own what they need and stay valid after this
// function returns.
void AddDriverCommands(CLI::App& app, Action& action) {
    auto* driver = app.add_subcommand("driver", "Control the filter driver");
    driver->require_subcommand(1);
    driver->footer(
        "DESCRIPTION\n"
        "  Commands to the filter driver over its port, and its service registration.\n"
        "  Key bytes are never printed; keys are named by their check value.\n\n" + ExitStatusHelp());

    // CLI11 keeps a reference to the option's variable and writes to it during parsing, after this
    // function has returned. A local would be gone by then; the shared pointer captured by the
    // callback and by the action keeps it alive. The other option holders below follow the same
    // pattern.
    auto statusSize = std::make_shared<uint32_t>(64);
    auto* status = driver->add_subcommand("status", "Show the driver's status block, value and mode");
    status->add_option("--size", *statusSize, "Bytes of status block to ask for")->check(CLI::Range(1u, 65536u));
    status->callback([&action, statusSize] {
        action = [statusSize]() -> int {
            // The vector starts zeroed, so bytes the driver leaves unwritten show as 00. The full
            // requested size is printed, not the part that was filled.
            std::vector<uint8_t> block(*statusSize);
            ResultCode code = VESK_CALL_EXPORT(VeskGetStatus, block.data(), *statusSize);
            uint32_t value = 0, mode = 0;
            // Value and mode are asked for only once the status block has been read. Otherwise
            // both take over its failure code, and the driver is not called again.
            ResultCode valueCode = code == 0 ? VESK_CALL_EXPORT(VeskGetValue, &value) : code;
            ResultCode modeCode = code == 0 ? VESK_CALL_EXPORT(VeskGetEnMode, &mode) : code;
            if (Out().json) {
                Json j;
                j["command"] = "status";
                j["result"] = code;
                if (code != 0) {
                    j["error"] = CodeJson(code);
                } else {
                    j["status"] = HexBytes(block.data(), block.size());
                    // A failed value or mode read leaves its field out, while "result" still holds
                    // the code of the status block. A JSON reader has to treat these two fields as
                    // optional; the exit status also reflects the failure.
                    if (valueCode == 0) j["value"] = value;
                    if (modeCode == 0) j["mode"] = mode;
                }
                Out().Object(j);
            } else if (code != 0) {
                ReportFailure("driver status", code);
            } else {
                Out().Line("status: " + HexBytes(block.data(), block.size()));
                Out().Line("value:  " + (valueCode == 0 ? std::to_string(value) : DescribeCode(valueCode)));
                Out().Line("mode:   " + (modeCode == 0 ? std::to_string(mode) : DescribeCode(modeCode)));
            }
            ExitTally tally;
            // All three codes count, so a readable status block with a failed mode read does not
            // pass as a full success.
            for (ResultCode c : {code, valueCode, modeCode}) tally.AddCode(c);
            return tally.Code();
        };
    });

    driver->add_subcommand("suspend", "Suspend the driver")->callback([&action] {
        action = [] { return Report("suspend", VESK_CALL_EXPORT(VeskSuspend)); };
    });
    driver->add_subcommand("resume", "Resume the driver")->callback([&action] {
        action = [] { return Report("resume", VESK_CALL_EXPORT(VeskResume)); };
    });

    // mode [N] and value [N]: get without N, set with it.
    for (bool isMode : {true, false}) {
        // This holder is created inside the loop, so "mode" and "value" each have their own
        // argument. It stays a string so that an omitted N (empty) can be told from a given 0.
        auto arg = std::make_shared<std::string>();
        auto* cmd = driver->add_subcommand(isMode ? "mode" : "value",
                                           isMode ? "Get or set the encryption mode" : "Get or set the driver value");
        cmd->add_option("N", *arg, "New value (decimal or 0x-hex); omit to read");
        cmd->callback([&action, arg, isMode] {
            action = [arg, isMode]() -> int {
                const std::string name = isMode ? "mode" : "value";
                if (arg->empty()) {
                    uint32_t v = 0;
                    // The code is stored in its own statement before Report is called, because the
                    // arguments below read `v` and C++ does not fix the order in which arguments
                    // are evaluated.
                    ResultCode code = isMode ? VESK_CALL_EXPORT(VeskGetEnMode, &v) : VESK_CALL_EXPORT(VeskGetValue, &v);
                    return Report(name, code, Json{{name, v}}, name + ": " + std::to_string(v));
                }
                uint32_t v = 0;
                // CLI11 sees only a string here, so a bad number is found when the action runs,
                // before any request reaches the driver.
                if (!ParseOptionalU32(*arg, v)) return kExitUsage;
                ResultCode code = isMode ? VESK_CALL_EXPORT(VeskSetEnMode, v) : VESK_CALL_EXPORT(VeskSetValue, v);
                return Report(name, code, Json{{name, v}}, name + " set to " + std::to_string(v));
            };
        });
    }

    driver->add_subcommand("install", "Register the driver service")->callback([&action] {
        action = [] { return Report("install", VESK_CALL_EXPORT(VeskInstall)); };
    });
    driver->add_subcommand("start", "Start the driver service")->callback([&action] {
        action = [] { return Report("start", VESK_CALL_EXPORT(VeskStart)); };
    });
    driver->add_subcommand("uninstall", "Stop and remove the driver service")->callback([&action] {
        action = [] { return Report("uninstall", VESK_CALL_EXPORT(VeskUnInstall)); };
    });

    // ---- keys
    auto* key = driver->add_subcommand("key", "Load or clear content keys");
    // Exactly one subcommand is required, so a bare "driver key" is a usage error and no action is
    // set.
    key->require_subcommand(1);
    struct KeyArgs {
        uint32_t type = VESK_KEY_ENCRYPTION;
        std::string algorithm;
        std::string file;
        bool generate = false;
        std::string save;
    };
    auto ka = std::make_shared<KeyArgs>();
    auto* keyAdd = key->add_subcommand("add", "Load a key into the driver (it becomes the current key of its type)");
    keyAdd->add_option("--type", ka->type, "Key type: 1 encryption, 2 enterprise")->required();
    keyAdd->add_option("--alg", ka->algorithm, "Algorithm: seal, rc4, aes, sm4 (or 1-4)")->required();
    auto* fileOpt = keyAdd->add_option("--file", ka->file, "File holding the raw key bytes");
    auto* genOpt = keyAdd->add_flag("--generate", ka->generate, "Generate a random key");
    keyAdd->add_option("--save", ka->save, "With --generate: keep the key in this file (owner-only)")->needs(genOpt);
    // The exclusion works in both directions, so the action sees at most one key source. Giving
    // neither passes the parser and is caught by the action itself.
    fileOpt->excludes(genOpt);
    keyAdd->footer(
        "DESCRIPTION\n"
        "  Loads a content key. Prints its key check value, never its bytes. Generated\n"
        "  keys have no zero byte: 20 bytes for SEAL, 16 for RC4 and SM4, 32 for AES.\n");
    keyAdd->callback([&action, ka] {
        action = [ka]() -> int {
            uint32_t alg = 0;
            if (!ParseAlgorithm(ka->algorithm, alg)) {
                Out().Error("unknown algorithm: " + ka->algorithm);
                return kExitUsage;
            }
            std::string bytes;
            if (ka->generate) {
                size_t length = DefaultKeyLength(alg);
                if (length == 0) {
                    Out().Error("no default key length for algorithm " + ka->algorithm);
                    return kExitUsage;
                }
                bytes = RandomBytes(length, true);
                if (bytes.empty()) {
                    Out().Error("cannot generate random bytes");
                    return kExitFailed;
                }
                // The key is saved before it is loaded, so a key that could not be written to its
                // file never becomes the current one. If the load then fails, the saved file stays
                // behind.
                if (!ka->save.empty() && !WriteOwnerOnly(ka->save, bytes)) {
                    Out().Error("cannot write " + ka->save);
                    return kExitFailed;
                }
            } else if (ka->file.empty()) {
                Out().Error("give --file KEYFILE or --generate");
                return kExitUsage;
            } else if (!ReadWholeFile(ka->file, bytes) || bytes.empty()) {
                // An empty file is refused like an unreadable one, so VeskInsertKey is not called
                // with zero bytes.
                Out().Error("cannot read a key from " + ka->file);
                return kExitFailed;
            }
            const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
            // The check value has to be computed before the buffer is overwritten below, since the
            // report needs it afterwards.
            uint16_t check = KeyCheckValue(data, bytes.size());
            ResultCode code = VESK_CALL_EXPORT(VeskInsertKey, data, static_cast<uint32_t>(bytes.size()), ka->type, alg);
            // Filling keeps the string's size, so the bytes.size() calls in the report below still
            // give the key length; clear() would make them 0. This runs whether or not the driver
            // accepted the key.
            std::fill(bytes.begin(), bytes.end(), '\0');
            return Report("key add", code,
                          Json{{"keyType", ka->type}, {"algorithm", alg}, {"length", bytes.size()},
                               {"keyCheckValue", Hex32(check, 4)}},
                          "key loaded: type " + std::to_string(ka->type) + ", " + AlgorithmName(alg) + ", " +
                              std::to_string(bytes.size()) + " bytes, check value " + Hex32(check, 4));
        };
    });
    auto* keyList = key->add_subcommand("list", "Show the development stack's keys and which are current");
    keyList->footer(
        "DESCRIPTION\n"
        "  The driver's interface has no request that lists its keys, so this lists the\n"
        "  keys of the development stack at $ZAVIK_ROOT (which 'dev up' loaded) by type,\n"
        "  algorithm and check value, never their bytes, and marks the current one of\n"
        "  each type. 'vesk encrypt --alg' changes the current encryption key.\n\n" +
        ExitStatusHelp());
    keyList->callback([&action] {
        action = []() -> int {
            std::string root = StackRootFromEnvironment();
            std::vector<DevKeyInfo> keys = DevKeys(root);
            size_t present = 0;
            for (const auto& k : keys) {
                // DevKeys can return entries whose key is absent. They are skipped and not
                // counted, which is why the failure test below looks at `present` and not at
                // whether the list is empty.
                if (!k.present) continue;
                ++present;
                // Any type other than enterprise is labelled "encryption"; the JSON output also
                // carries the numeric type.
                std::string type = k.type == VESK_KEY_ENTERPRISE ? "enterprise" : "encryption";
                if (Out().json) {
                    Out().Object(Json{{"type", k.type}, {"typeName", type}, {"algorithm", AlgorithmName(k.algorithm)},
                                      {"keyCheckValue", Hex32(k.checkValue, 4)}, {"length", k.length},
                                      {"current", k.current}});
                } else {
                    std::string line = type + " " + AlgorithmName(k.algorithm);
                    // Sets a 16-character first column. "enterprise" and a space take 11, so a
                    // four-letter algorithm name gives 15 and one space of padding. The resize
                    // also cuts, so a name longer than five letters would lose its end on an
                    // enterprise line.
                    line.resize(16, ' ');
                    Out().Line(line + Hex32(k.checkValue, 4) + "  " + std::to_string(k.length) + " bytes" +
                               (k.current ? "  current" : ""));
                }
            }
            if (present == 0) {
                Out().Error("key list: no development stack keys in " + KeyFolder(root));
                return kExitFailed;
            }
            return kExitOk;
        };
    });
    key->add_subcommand("clear", "Drop every key the driver holds")->callback([&action] {
        action = [] { return Report("key clear", VESK_CALL_EXPORT(VeskDelAllKey)); };
    });

    // ---- user
    auto* user = driver->add_subcommand("user", "Set or show the identity the driver holds");
    user->require_subcommand(1);
    struct UserArgs {
        std::string account;
        uint32_t checkMode = VESK_CHECK_EVERYBODY;
    };
    auto ua = std::make_shared<UserArgs>();
    auto* userSet = user->add_subcommand("set", "Store the user identity in the driver");
    userSet->add_option("--account", ua->account, "Account name (default: the calling user)");
    // Other values cannot be applied by the access decision: refused here.
    userSet->add_option("--check-mode", ua->checkMode, "Check mode: 1 everybody, 2 author, 4 level, 8 department")
        ->check(CLI::IsMember({1u, 2u, 4u, 8u}));
    userSet->callback([&action, ua] {
        action = [ua]() -> int {
            // Zeroing matters twice: the copy below adds no terminator and relies on the zeros
            // after the name, and fields not set here go to the driver as zero.
            UserInfo info{};
            std::string account = ua->account.empty() ? CurrentAccount() : ua->account;
            // The comparison is >= so that at least one zero byte remains after the name. With the
            // 103-byte limit named in the message, 103 bytes pass and 104 are refused.
            if (account.size() >= sizeof info.accountName) {
                Out().Error("account name too long (at most 103 bytes)");
                return kExitUsage;
            }
            std::memcpy(info.accountName, account.data(), account.size());
            info.checkMode = ua->checkMode;
            ResultCode code = VESK_CALL_EXPORT(VeskInsertUserInfo, &info);
            return Report("user set", code, Json{{"account", account}, {"checkMode", ua->checkMode}},
                          "driver user: " + account + ", check mode " + std::to_string(ua->checkMode));
        };
    });
    user->add_subcommand("get", "Show the user identity the driver holds")->callback([&action] {
        action = []() -> int {
            UserInfo info{};
            ResultCode code = VESK_CALL_EXPORT(VeskGetUserInfo, &info);
            // The field is decoded before the code is looked at. That does no harm to the output,
            // because Report leaves out both the fields and the text when the request failed.
            std::string account = AnsiField(info.accountName, sizeof info.accountName);
            return Report("user get", code, Json{{"account", account}, {"checkMode", info.checkMode}},
                          "driver user: " + account + ", check mode " + std::to_string(info.checkMode) + " (" +
                              CheckModeName(info.checkMode) + ")");
        };
    });

    // ---- processes
    auto* proc = driver->add_subcommand("proc", "Trusted processes");
    proc->require_subcommand(1);
    auto pa = std::make_shared<std::pair<uint32_t, uint32_t>>(0, 0);
    auto* procAdd = proc->add_subcommand("add", "Add a trusted process");
    procAdd->add_option("PID", pa->first, "Process id")->required();
    procAdd->add_option("TYPE", pa->second, "Process type (the driver's meaning)")->required();
    procAdd->callback([&action, pa] {
        action = [pa] {
            // No success text is passed, so the text output is the plain "proc add: ok"; the pid
            // and type appear only in JSON.
            return Report("proc add", VESK_CALL_EXPORT(VeskInsertProc, pa->first, pa->second),
                          Json{{"pid", pa->first}, {"type", pa->second}});
        };
    });
    auto trustPid = std::make_shared<uint32_t>(0);
    auto* procTrust = proc->add_subcommand("trust", "Ask whether a process is trusted");
    procTrust->add_option("PID", *trustPid, "Process id")->required();
    procTrust->callback([&action, trustPid] {
        action = [trustPid]() -> int {
            uint32_t trusted = 0;
            ResultCode code = VESK_CALL_EXPORT(VeskIsProcTrust, *trustPid, &trusted);
            // The exit status says whether the question could be answered, not what the answer
            // was: an untrusted process also ends with code 0. Scripts must read the "trusted"
            // field or the text.
            return Report("proc trust", code, Json{{"pid", *trustPid}, {"trusted", trusted != 0}},
                          "process " + std::to_string(*trustPid) + (trusted ? " is trusted" : " is not trusted"));
        };
    });

    // ---- path lists
    auto* paths = driver->add_subcommand("paths", "Path lists from RdConf.ini and the fixed folders");
    paths->require_subcommand(1);
    paths->add_subcommand("push", "Send the redirected, not-redirected and not-encrypted lists")->callback([&action] {
        action = []() -> int {
            bool failed = false;
            struct Item {
                const char* name;
                ResultCode code;
            };
            // The initializers run from left to right, so all three requests are sent in this
            // order before anything is printed. A failure of one does not hold back the others.
            Item items[] = {{"redirected", VESK_CALL_EXPORT(VeskInsertRdPath)},
                            {"not-redirected", VESK_CALL_EXPORT(VeskInsertNotRdPath)},
                            {"not-encrypted", VESK_CALL_EXPORT(VeskInsertNotEncPath)}};
            for (const auto& item : items) {
                // An empty list (1030) is not a failure: RdConf.ini may simply
                // have no such section.
                bool empty = item.code == VESK_E_NO_PATH_LIST;
                if (item.code != 0 && !empty) failed = true;
                if (Out().json) {
                    Json j;
                    j["command"] = "paths push";
                    j["list"] = item.name;
                    // The raw code is kept even for an empty list, so 1030 appears here beside
                    // "empty": true and without an "error". Readers should test "empty" before
                    // taking a nonzero result as a failure.
                    j["result"] = item.code;
                    j["empty"] = empty;
                    if (item.code != 0 && !empty) j["error"] = CodeJson(item.code);
                    Out().Object(j);
                } else if (empty) {
                    Out().Line(std::string(item.name) + ": empty, nothing sent");
                } else if (item.code != 0) {
                    ReportFailure(std::string("paths push ") + item.name, item.code);
                } else {
                    Out().Line(std::string(item.name) + ": sent");
                }
            }
            return failed ? kExitFailed : kExitOk;
        };
    });
    paths->add_subcommand("clear", "Clear the redirected and not-encrypted lists")->callback([&action] {
        action = []() -> int {
            // Both clear exports report nothing; the driver's trace shows failures.
            bool bound = VESK_BOUND(VeskClearRdPath) && VESK_BOUND(VeskClearNotEncPath);
            // Either both exports are called or neither, so a library that has only one of them
            // does not leave the lists half cleared. They are called directly because they return
            // no code that could be reported.
            if (bound) {
                VeskClearRdPath();
                VeskClearNotEncPath();
            }
            return Report("paths clear", bound ? 0 : kNotBuilt, Json::object(),
                          "paths clear: sent (the driver does not confirm)");
        };
    });

    // ---- policies
    auto* policy = driver->add_subcommand("policy", "Opaque policy records");
    policy->require_subcommand(1);
    auto policyFile = std::make_shared<std::string>();
    auto* policyAdd = policy->add_subcommand("add", "Send the bytes of FILE as one policy");
    policyAdd->add_option("FILE", *policyFile, "File holding the policy bytes")->required();
    policyAdd->callback([&action, policyFile] {
        action = [policyFile]() -> int {
            std::string bytes;
            // An empty file is refused here, so a policy of zero bytes is never sent.
            if (!ReadWholeFile(*policyFile, bytes) || bytes.empty()) {
                Out().Error("cannot read a policy from " + *policyFile);
                return kExitFailed;
            }
            ResultCode code = VESK_CALL_EXPORT(VeskInsertOnePolicy, bytes.data(), static_cast<uint32_t>(bytes.size()));
            return Report("policy add", code, Json{{"bytes", bytes.size()}});
        };
    });
    policy->add_subcommand("clear", "Delete every policy")->callback([&action] {
        action = []() -> int {
            uint32_t value = 0;
            ResultCode code = VESK_CALL_EXPORT(VeskDeleteAllPolicy, &value);
            // `value` is the driver's own answer and is shown as it came; success is judged by
            // `code` alone.
            return Report("policy clear", code, Json{{"value", value}},
                          "policies cleared, driver answered " + std::to_string(value));
        };
    });

    // ---- listener
    auto* listen = driver->add_subcommand("listen", "Print each driver message as a JSON line until interrupted");
    listen->footer(
        "DESCRIPTION\n"
        "  Connects as the driver's listener and prints one JSON object per message:\n"
        "  {\"id\": message id, \"length\": payload bytes up to the last nonzero byte,\n"
        "  \"hex\": payload}. Runs until interrupted; returns 1 when it cannot start.\n");
    listen->callback([&action] {
        action = []() -> int {
            // This call stays in the library while messages arrive, and OnDriverMessage does the
            // printing. The lines below are reached only when listening could not start or has
            // ended.
            ResultCode code = VESK_CALL_EXPORT(ZvekGetMessage, &OnDriverMessage);
            ReportFailure("driver listen", code);
            // Listening is meant to last until an interrupt, so a return with code 0 is still
            // given a failing exit status instead of the success that ExitClass is used for
            // elsewhere.
            return code == 0 ? kExitFailed : ExitClass(code);
        };
    });
}

}  // namespace vesk
