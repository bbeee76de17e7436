// Subcommands of vesk. Each Add* function registers its subcommands; the
// parsed subcommand stores its work in `action`, which main runs after
// parsing and whose result is the exit status. The Run* functions are the
// commands' work, shared with the demo.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "vesk_common.h"

namespace vesk {

using Action = std::function<int()>;

void AddInspectCommands(CLI::App& app, Action& action);
void AddCryptCommands(CLI::App& app, Action& action);
void AddAccessCommands(CLI::App& app, Action& action);
void AddUserCommands(CLI::App& app, Action& action);
void AddDriverCommands(CLI::App& app, Action& action);
void AddDevCommands(CLI::App& app, Action& action);
void AddDemoCommand(CLI::App& app, Action& action);
void AddStateCommands(CLI::App& app, Action& action);
// Descriptions and examples for every command's --help (after all Add*).
void AddHelpTexts(CLI::App& app);

int RunInfo(const std::vector<std::string>& paths, bool recursive);
int RunVerify(const std::vector<std::string>& paths);
int RunInventory(const std::string& folder);

struct CryptOptions {
    bool decrypt = false;
    bool recursive = false;
    std::string destination;  // -o, single file only
    bool dryRun = false;      // -n: say what would be done
    WalkFilter filter;        // --include / --exclude
    std::string algorithm;    // encrypt: make this development key current first
};
int RunCrypt(const std::vector<std::string>& paths, const CryptOptions& options);

int RunAccess(const std::vector<std::string>& files);
int RunClean(const std::vector<std::string>& paths, bool recursive, bool dryRun);
int RunStatus(const std::vector<std::string>& paths, bool recursive);

// The one summary shape of every command that works on several files:
// {"summary": {"command", "files", "done", "skipped", "failed", "bytes", "seconds", ...extra}}.
Json SummaryJson(const std::string& command, size_t files, size_t done, size_t skipped, size_t failed,
                 uint64_t bytes, double seconds, const Json& extra = Json::object());

// Common footer of the help texts.
std::string ExitStatusHelp();

}  // namespace vesk
