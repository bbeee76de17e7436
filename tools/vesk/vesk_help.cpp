// The help texts' examples, and the descriptions of the short driver
// commands, in one table: every command's --help describes itself and shows
// how it is used (the man page is written from the same texts).
#include <sstream>

#include "vesk_commands.h"

namespace vesk {

namespace {

// Completes the --help footers of subcommands from one table. AddHelpTexts takes each row of
// kHelp, lets Find resolve the row's words to a registered command, and merges the row's
// description and examples into the footer that command already has. The merge looks for the
// headings DESCRIPTION, EXAMPLES and EXIT STATUS as plain text, so footers written elsewhere must
// spell them exactly so. The commands have to be registered before AddHelpTexts runs, because a
// row whose command is not found is passed over without a message.
struct HelpText {
    // Split at white space by Find, one level of subcommand per word: "driver key add" goes three
    // levels down.
    const char* path;         // command words below 'vesk'
    // The text brings its own indent and final line end; AddHelpTexts adds just the heading and a
    // blank line. "" suits a command that already has a footer, since with an empty footer the
    // heading would have no text under it.
    const char* description;  // "" keeps the command's own DESCRIPTION
    // Indented and ended like the description. Used only when the footer has no EXAMPLES yet.
    const char* examples;
};

// Each row is looked up from the root, so the order of rows does not affect the result, and a
// parent such as "driver key" needs a row of its own. The demo and dev rows that differ by
// platform (paths, eval of the shell output) are chosen at compile time.
const HelpText kHelp[] = {
    {"info", "", "  vesk info report.doc\n  vesk --json info -r docs\n"},
    {"verify", "", "  vesk verify docs\n  vesk -v verify report.doc\n"},
    {"inventory", "", "  vesk inventory docs\n  vesk --json inventory docs\n"},
    {"encrypt", "", "  vesk encrypt -r docs --exclude '*.iso'\n  vesk encrypt -n -r docs\n  vesk encrypt --alg sm4 memo.txt\n"},
    {"decrypt", "", "  vesk decrypt -r docs\n  vesk decrypt report.doc -o report-plain.doc\n"},
    {"status", "", "  vesk status docs\n  vesk status -r ~/Documents | grep '^U'\n"},
    {"clean", "", "  vesk clean -r docs\n  vesk clean -n report.doc\n"},
    {"access", "", "  vesk access report.doc\n  vesk --json access docs/*.doc\n"},
    {"auth-check", "", "  vesk auth-check note.aut --user guest\n  vesk auth-check note.aut --user dev --consent\n"},
    {"authfile", "", "  vesk authfile note.txt note.aut\n  vesk authfile --approve note.aut note-approved.aut\n"},
    {"set-level", "", "  vesk set-level report.doc 5\n"},
    {"new-minor-id", "", "  vesk new-minor-id report.doc\n"},
    {"whoami", "", "  vesk whoami\n  vesk --json whoami\n"},
    {"login-check", "", "  vesk login-check && echo logged in\n"},
    {"errtext", "", "  vesk errtext 1049\n  vesk --json errtext 0x424 1060\n"},
#ifdef _WIN32
    {"demo", "", "  vesk demo\n  vesk demo --root C:\\stack --keep\n"},
    {"dev", "", "  vesk dev up\n  vesk dev status\n"},
    {"dev up", "", "  vesk dev up\n  vesk dev up --root C:\\stack\n"},
    {"dev down", "", "  vesk dev down\n  vesk dev down --root C:\\stack\n"},
#else
    {"demo", "", "  vesk demo\n  vesk demo --root /tmp/stack --keep\n"},
    {"dev", "", "  eval \"$(vesk dev up)\"\n  vesk dev status\n"},
    {"dev up", "", "  eval \"$(vesk dev up)\"\n  eval \"$(vesk dev up --root /tmp/stack)\"\n"},
    {"dev down", "", "  vesk dev down\n  vesk dev down --root /tmp/stack\n"},
#endif
    {"dev status", "", "  vesk dev status\n  vesk --json dev status\n"},
    {"dev user", "", "  vesk dev user --level 5\n  vesk dev user --department 7 Sales --check-mode 8\n"},
    {"dev export-keys", "", "  vesk dev export-keys ~/dev-keys.txt\n"},
    {"dev import-keys", "", "  vesk dev import-keys ~/dev-keys.txt --root /tmp/stack\n"},
    {"driver", "", "  vesk driver status\n  vesk driver key list\n"},
    {"driver status",
     "  Reads the driver's status block (--size bytes, shown in hex), its value and\n"
     "  its encryption mode.\n",
     "  vesk driver status\n  vesk --json driver status --size 16\n"},
    {"driver suspend", "  Asks the driver to stop filtering until 'resume'.\n", "  vesk driver suspend\n"},
    {"driver resume", "  Asks a suspended driver to filter again.\n", "  vesk driver resume\n"},
    {"driver mode", "  Without N, shows the driver's encryption mode; with N, sets it.\n",
     "  vesk driver mode\n  vesk driver mode 1\n"},
    {"driver value", "  Without N, shows the driver's value; with N, sets it.\n",
     "  vesk driver value\n  vesk driver value 0x10\n"},
    {"driver install",
     "  Registers the driver as a file-system filter service (a second install\n"
     "  changes nothing).\n",
     "  vesk driver install\n"},
    {"driver start", "  Starts the registered driver service.\n", "  vesk driver start\n"},
    {"driver uninstall", "  Stops the driver service and removes its registration.\n", "  vesk driver uninstall\n"},
    {"driver key", "  Loads, lists or clears the content keys of the driver.\n",
     "  vesk driver key list\n  vesk driver key add --type 1 --alg aes --generate\n"},
    {"driver key add", "", "  vesk driver key add --type 1 --alg sm4 --generate --save sm4.key\n"
                           "  vesk driver key add --type 2 --alg sm4 --file enterprise.key\n"},
    {"driver key list", "", "  vesk driver key list\n"},
    {"driver key clear",
     "  Drops every key the driver holds; files encrypted with them cannot be\n"
     "  opened until the keys are loaded again.\n",
     "  vesk driver key clear\n"},
    {"driver user", "  Sets or shows the user identity the driver holds.\n",
     "  vesk driver user get\n  vesk driver user set --account guest\n"},
    {"driver user set",
     "  Stores an account name and check mode (1 everybody, 2 author, 4 level,\n"
     "  8 department) in the driver; new headers carry this check mode when\n"
     "  PrivMode is on.\n",
     "  vesk driver user set --account guest --check-mode 2\n"},
    {"driver user get", "  Shows the account name and check mode the driver holds.\n", "  vesk driver user get\n"},
    {"driver proc", "  Trusted processes of the driver.\n", "  vesk driver proc add 4242 1\n"},
    {"driver proc add", "  Tells the driver that process PID of type TYPE is trusted.\n",
     "  vesk driver proc add 4242 1\n"},
    {"driver proc trust", "  Asks the driver whether process PID is trusted.\n", "  vesk driver proc trust 4242\n"},
    {"driver paths",
     "  The redirected, not-redirected and not-encrypted path lists, built from\n"
     "  RdConf.ini and the fixed folders.\n",
     "  vesk driver paths push\n"},
    {"driver paths push",
     "  Sends the three path lists to the driver; an empty list is reported and not\n"
     "  sent.\n",
     "  vesk driver paths push\n"},
    {"driver paths clear",
     "  Clears the redirected and not-encrypted lists (the driver does not confirm).\n",
     "  vesk driver paths clear\n"},
    {"driver policy", "  Opaque policy records of the driver.\n", "  vesk driver policy add rule.bin\n"},
    {"driver policy add", "  Sends the bytes of FILE to the driver as one policy record.\n",
     "  vesk driver policy add rule.bin\n"},
    {"driver policy clear", "  Deletes every policy record and shows the driver's answer.\n",
     "  vesk driver policy clear\n"},
    {"driver listen", "", "  vesk driver listen | jq .id\n"},
};

// Walks down from app one word at a time and returns nullptr as soon as a word has no match, so
// "dev up" fails at the second word if dev has no such subcommand. An empty path returns app
// itself.
CLI::App* Find(CLI::App& app, const std::string& path) {
    CLI::App* at = &app;
    std::istringstream words(path);
    std::string word;
    while (words >> word) {
        CLI::App* next = nullptr;
        // The filter that accepts everything matters: without one, CLI11 returns the subcommands
        // parsed from the command line, not the registered ones.
        for (auto* sub : at->get_subcommands([](CLI::App*) { return true; }))
            if (sub->get_name() == word) next = sub;
        if (next == nullptr) return nullptr;
        at = next;
    }
    return at;
}

}  // namespace

// Running this twice changes nothing more, because the second pass finds the headings the first
// one put in.
void AddHelpTexts(CLI::App& app) {
    for (const auto& h : kHelp) {
        CLI::App* cmd = Find(app, h.path);
        // Lets the table name a command that is not registered in this program.
        if (cmd == nullptr) continue;
        std::string footer = cmd->get_footer();
        // With no footer at all, one is built from the description and the exit status text. A
        // footer that exists is kept, and the description goes in front of it only when the row
        // has one and the footer has no DESCRIPTION heading.
        if (footer.empty()) footer = "DESCRIPTION\n" + std::string(h.description) + "\n" + ExitStatusHelp();
        else if (*h.description && footer.find("DESCRIPTION") == std::string::npos)
            footer = "DESCRIPTION\n" + std::string(h.description) + "\n" + footer;
        // The search covers the whole footer, so the capitalised word in running text would also
        // count as the heading.
        if (footer.find("EXAMPLES") == std::string::npos) {
            std::string examples = "EXAMPLES\n" + std::string(h.examples) + "\n";
            // Examples go in before the exit status, which gives the order DESCRIPTION, EXAMPLES,
            // EXIT STATUS. The extra line end after the examples keeps a blank line between the
            // two sections. Without an exit status section they go to the end.
            size_t exit = footer.find("EXIT STATUS");
            if (exit == std::string::npos) footer += "\n" + examples;
            else footer.insert(exit, examples);
        }
        // The changes were made to a copy of the footer, so it has to be set again.
        cmd->footer(footer);
    }
}

}  // namespace vesk
