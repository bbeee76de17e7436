// The development stack: a sandbox root with generated deployment settings
// and keys, and the reference driver, tray and authorization server running
// in it. The library is pointed at it with ZAVIK_ROOT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk_common.h"

namespace vesk {

// ${XDG_STATE_HOME:-~/.local/state}/zavik/dev
std::string DefaultDevRoot();
// $ZAVIK_ROOT when set (the stack the shell uses), else the default root.
std::string StackRootFromEnvironment();
std::string KeyFolder(const std::string& root);

// A key of the development stack, named by its check value (never its bytes).
struct DevKeyInfo {
    std::string file;
    uint32_t type = 0;
    uint32_t algorithm = 0;
    bool present = false;
    size_t length = 0;
    uint16_t checkValue = 0;
    bool current = false;  // the key of its type that new files get
};
std::vector<DevKeyInfo> DevKeys(const std::string& root);
// Loads the stack's encryption key of `algorithm` last, so that it becomes
// current, and records that for later 'dev up' runs. `error` is set when
// the stack has no such key (the result is then 0).
ResultCode MakeDevKeyCurrentIn(const std::string& root, uint32_t algorithm, uint16_t& check, std::string& error);
// Why the deployment settings cannot be used as plain text ("" when fine).
std::string DeploymentProblem(const std::string& root);

struct DevUpResult {
    int exitCode = 0;
    bool startedAny = false;  // at least one daemon was started by this call
};
// Creates what is missing, starts what is not running, loads keys, user
// identity and path lists, and sets ZAVIK_ROOT in this process. `announce`
// prints the environment line on stdout.
DevUpResult DevUp(const std::string& root, bool announce);
// While armed, an interrupt (SIGINT, SIGTERM, SIGHUP, SIGPIPE) stops the
// daemons this process started before it exits: the demo's temporary stack
// must not outlive it.
void StopStartedDaemonsOnSignal(bool armed);

// Stops the daemons whose pid files this stack wrote.
int DevDown(const std::string& root, bool quiet);
int DevStatus(const std::string& root);

// The tray's reply for a user (fields joined by CR LF); written to the file
// the tray daemon re-reads on every connection.
std::string TrayReplyText(const std::string& account, uint32_t flags, int level, int departmentId,
                          const std::string& departmentName);
bool WriteTrayReply(const std::string& root, const std::string& text);
// The default reply of the stack for the calling user.
std::string DefaultTrayReply();

}  // namespace vesk
