// vesk: command-line client of the ZavikCore interface.
#include <signal.h>

#include <clocale>
#include <cstdio>

#include "vesk_commands.h"
#include "vesk_common.h"

namespace vesk {

std::string ExitStatusHelp() {
    return "EXIT STATUS\n"
           "  0  every operation succeeded\n"
           "  1  some operation failed (each is printed with its result code and text)\n"
           "  2  usage error\n";
}

namespace {

int Main(int argc, char** argv) {
    CLI::App app{"vesk - encrypt, decrypt and inspect files, and control the filter driver", "vesk"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Show the help of every command");
    bool json = false;
    app.add_flag("--json", json, "Machine output: one JSON object per line on stdout")->configurable(false);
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

    Action action;
    AddInspectCommands(app, action);
    AddCryptCommands(app, action);
    AddAccessCommands(app, action);
    AddUserCommands(app, action);
    AddDriverCommands(app, action);
    AddDevCommands(app, action);
    AddDemoCommand(app, action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    Out().json = json;
    if (!action) return kExitUsage;
    return action();
}

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // A closed pipe (vesk ... | head) ends the output quietly.
    signal(SIGPIPE, SIG_DFL);
    try {
        return vesk::Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk: %s\n", e.what());
        return vesk::kExitFailed;
    }
}
