// vesk: command-line client of the ZavikCore interface.
#ifdef _WIN32
#include "vesk_posix_win.h"
#else
#include <dlfcn.h>
#endif
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstdio>

#include "vesk_commands.h"
#include "vesk_common.h"

namespace vesk {

std::string ExitStatusHelp() {
    return "EXIT STATUS\n"
           "  0    every operation succeeded\n"
           "  1    some operation failed (each is printed with its result code and text)\n"
           "  2    usage error\n"
           "  3    the driver, the tray or the authorization server cannot be reached\n"
           "  4    refused: an access rule or the authorization server said no\n"
           "  5    damaged: a header or its content does not check out\n"
           "  130  interrupted (the file in progress was finished first)\n"
           "  When failures of different kinds mix, the status is 1.\n";
}

// Wraps the counts in one object under "summary", so a reader of the JSON lines can tell it by
// that key.
Json SummaryJson(const std::string& command, size_t files, size_t done, size_t skipped, size_t failed,
                 uint64_t bytes, double seconds, const Json& extra) {
    Json s;
    s["command"] = command;
    s["files"] = files;
    s["done"] = done;
    s["skipped"] = skipped;
    s["failed"] = failed;
    s["bytes"] = bytes;
    s["seconds"] = seconds;
    // Merged last, so a key in extra that equals one set above, such as "done", replaces that
    // value.
    for (auto& [k, v] : extra.items()) s[k] = v;
    return Json{{"summary", s}};
}

namespace {

#ifndef VESK_VERSION
#define VESK_VERSION "unknown"
#endif

// The loaded library's version, from the file name the dynamic linker
// resolved (libzavikcore.so.X.Y.Z).
std::string LibraryVersion() {
#ifdef _WIN32
    // The DLL's name carries no version; show which file was loaded.
    HMODULE module = GetModuleHandleW(L"zavikcore.dll");
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = module != nullptr ? GetModuleFileNameW(module, path, MAX_PATH + 1) : 0;
    // On a path that does not fit, GetModuleFileNameW cuts it and returns the buffer size,
    // MAX_PATH + 1, so the second test rejects a truncated name.
    if (n == 0 || n > MAX_PATH) return "unknown";
    return std::string(VESK_VERSION) + " (" + Utf8(reinterpret_cast<const char16_t*>(path)) + ")";
#else
    Dl_info info{};
    // dladdr maps the function's address back to the object that holds it, so the answer names the
    // file really loaded. The bound check comes first because without the library there is no
    // address to look up.
    if (!VESK_BOUND(VeskGetErrInfoW) ||
        dladdr(reinterpret_cast<const void*>(&VeskGetErrInfoW), &info) == 0 || info.dli_fname == nullptr)
        return "unknown";
    char resolved[PATH_MAX];
    // The linker often reports a symbolic link such as libzavikcore.so.1; realpath follows it to
    // the file whose name carries the full version. When that fails, the linker's own name is
    // used.
    std::string file = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
    size_t so = file.rfind(".so.");
    // Skips the four characters of ".so.", so libzavikcore.so.1.2.3 gives "1.2.3".
    std::string version = so == std::string::npos ? "unknown" : file.substr(so + 4);
    return version + " (" + file + ")";
#endif
}

// Levenshtein distance kept in a single row: after pass i, row[j] is the cost of turning the first
// i characters of a into the first j of b. "dve" against "dev" gives 2, since a swap counts as two
// substitutions.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous pass's value for j - 1, which the single row has already overwritten
        // by the time the substitution cost needs it.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Checks the words before CLI11 sees them, so that a mistyped command or an
// unknown option is named as such instead of as a missing argument.
bool PreCheck(CLI::App& app, const std::vector<std::string>& args) {
    CLI::App* current = &app;
    // The commands entered so far, outermost first. Options are looked up in all of them because
    // the parser falls through to the parents, so a global flag may follow a command name.
    std::vector<CLI::App*> chain{&app};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") break;
        // A lone "-" is not an option and is handled below like an ordinary word.
        if (arg.size() > 1 && arg[0] == '-') {
            std::string name = arg.substr(0, arg.find('='));
            bool known = false;
            if (name.size() > 2 && name[1] != '-') {
                // A cluster of short flags: -rq. An option that takes a
                // value takes the rest of the word: -j8.
                known = true;
                bool valueFollows = false;
                // Letters are checked until one takes a value. In -j8 the j ends the loop, so 8 is
                // never looked up as a flag; in -rq both letters must be known.
                for (size_t k = 1; k < name.size() && known && !valueFollows; ++k) {
                    bool found = false;
                    for (auto* a : chain) {
                        const CLI::Option* opt = a->get_option_no_throw(std::string("-") + name[k]);
                        if (opt == nullptr) continue;
                        found = true;
                        valueFollows = opt->get_expected_min() > 0;
                    }
                    known = found;
                }
                if (known && valueFollows) continue;
            } else {
                for (auto* a : chain) known |= a->get_option_no_throw(name) != nullptr;
            }
            if (!known) {
                Out().Error(std::string(ChineseMessages() ? "未知选项 '" : "unknown option '") + name + "'" +
                            (current == &app ? "" : " for '" + current->get_name() + "'") +
                            "; see 'vesk help" + (current == &app ? "" : " " + current->get_name()) + "'");
                return false;
            }
            // An option's value is the next word unless given with '='.
            for (auto* a : chain) {
                const CLI::Option* opt = a->get_option_no_throw(name);
                if (opt == nullptr) continue;
                // Steps over the option's values so that they are not read as command names: in
                // "--jobs 8" i moves one word further. A flag expects no value and skips nothing.
                if (opt->get_expected_min() > 0 && arg.find('=') == std::string::npos)
                    i += static_cast<size_t>(std::max(1, opt->get_type_size_min()) * opt->get_expected_min());
                break;
            }
            continue;
        }
        auto subs = current->get_subcommands([](CLI::App*) { return true; });
        if (subs.empty()) continue;  // a positional argument
        CLI::App* next = nullptr;
        for (auto* sub : subs)
            if (sub->check_name(arg)) next = sub;
        if (next == nullptr) {
            // A command that can run without a subcommand may take this word as its own argument,
            // so it is left for the parser to judge.
            if (current->get_require_subcommand_min() == 0) continue;
            std::string best;
            // Only names at distance 1 or 2 are suggested, and on a tie the first one found stays.
            size_t bestDistance = 3;
            for (auto* sub : subs) {
                size_t d = EditDistance(arg, sub->get_name());
                if (d < bestDistance) { bestDistance = d; best = sub->get_name(); }
            }
            std::string where = current == &app ? "" : current->get_name() + " ";
            if (ChineseMessages())
                Out().Error("未知命令 '" + where + arg + "'" + (best.empty() ? "" : "（您是指 '" + where + best + "' 吗？）"));
            else
                Out().Error("unknown command '" + where + arg + "'" +
                            (best.empty() ? "" : " (did you mean '" + where + best + "'?)") + "; see 'vesk help'");
            return false;
        }
        // From here on words are matched against this command's own subcommands, as "up" is after
        // "dev".
        current = next;
        chain.push_back(next);
    }
    return true;
}

int Main(int argc, char** argv) {
    CLI::App app{"vesk - encrypt, decrypt and inspect files, and control the filter driver", "vesk"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Show the help of every command");
    bool json = false;
    app.add_flag("--json", json, "Machine output: one JSON object per line on stdout")->configurable(false);
    bool quiet = false, verbose = false;
    app.add_flag("-q,--quiet", quiet, "Print only failures (and summaries of failed runs)");
    app.add_flag("-v,--verbose", verbose, "Also print what went well and what was skipped");
    bool version = false;
    app.add_flag("--version", version, "Print vesk's and the library's versions");
    // Set before the commands are added, because a CLI11 subcommand copies this setting from its
    // parent when it is created.
    app.fallthrough();
    app.footer(
        "DESCRIPTION\n"
        "  vesk talks to the ZavikCore library only through its exported interface.\n"
        "  The library finds the driver, the tray and the deployment settings below\n"
        "  ZAVIK_ROOT; 'vesk dev up' starts a development stack and prints the line\n"
        "  that sets it. Run 'vesk COMMAND --help' for each command.\n\n"
        "ENVIRONMENT\n"
        "  ZAVIK_ROOT          relocates /etc/zavik, /var/lib, /run/zavik ...\n"
        "  ZAVIK_DEBUG_OUTPUT  the library's debug texts: unset, 'stderr' or a file\n"
        "  ZAVIK_PEER_DIR      where 'vesk dev' finds zvekd, zavik-trayd, zavik-authd\n\n" +
        ExitStatusHelp());

    // Shared by reference with the functions that add commands. Whatever it holds after the parse
    // is run at the very end, once the output flags are in place.
    Action action;
    AddInspectCommands(app, action);
    AddCryptCommands(app, action);
    AddStateCommands(app, action);
    AddAccessCommands(app, action);
    AddUserCommands(app, action);
    AddDriverCommands(app, action);
    AddDevCommands(app, action);
    AddDemoCommand(app, action);
    AddHelpTexts(app);

    std::vector<std::string> args(argv + 1, argv + argc);
    // 'vesk help [COMMAND...]' is 'vesk COMMAND... --help'.
    if (!args.empty() && args[0] == "help") {
        // "help dev up" becomes "dev up --help", and a bare "help" becomes "--help" for the whole
        // program.
        args.erase(args.begin());
        args.push_back("--help");
    }
    // Answered before any checking, since a bare --version would otherwise fail for want of the
    // required subcommand. It wins wherever it stands in the arguments.
    if (std::find(args.begin(), args.end(), "--version") != args.end()) {
        std::printf("vesk %s\nlibrary %s\n", VESK_VERSION, LibraryVersion().c_str());
        return kExitOk;
    }
    if (!PreCheck(app, args)) return kExitUsage;
    // CLI11's vector overload of parse takes its words from the back, so they must be handed over
    // in reverse order.
    std::reverse(args.begin(), args.end());
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // exit prints the message and returns CLI11's own error number, which is folded into the
        // documented usage status.
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    Out().json = json;
    // With both -q and -v given, verbose wins.
    Out().quiet = quiet && !verbose;
    Out().verbose = verbose;
    if (!action) return kExitUsage;
    return action();
}

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
#ifdef _WIN32
    // The same bytes as on Linux: UTF-8 text with LF line ends, also on a
    // console.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
#else
    // A closed pipe (vesk ... | head) ends the output quietly.
    signal(SIGPIPE, SIG_DFL);
#endif
    // Exceptions that escape a command end here as one line on stderr and a failure status,
    // instead of terminating the process.
    try {
        return vesk::Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk: %s\n", e.what());
        return vesk::kExitFailed;
    }
}
