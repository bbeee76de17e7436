// zavik-trayd: reference tray serving the user-info pipe of one account.
//   zavik-trayd --root DIR [--account NAME] (--reply TEXT | --reply-file FILE)
//               [--daemon] [--pidfile FILE]
// On Windows the pipe is \\.\pipe\CtxTrayIconPipe<account>, the account by
// default the one running the tray; ROOT is kept for the shared command line.
#ifdef _WIN32
#include "pipe_security.h"
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "peer_daemon.h"
#include "tray_model.h"

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: zavik-trayd --root DIR [--account NAME] (--reply TEXT | --reply-file FILE)\n"
                 "                   [--daemon] [--pidfile FILE]\n");
}

std::string ConsoleUser(const std::string& root) {
#ifdef _WIN32
    // The console user is whoever runs the tray.
    (void)root;
    wchar_t name[257] = {};
    DWORD size = 257;
    return GetUserNameW(name, &size) ? zavik::peer::Narrow(name) : std::string();
#else
    std::ifstream in(root + "/run/zavik/console-user");
    std::string line;
    if (in && std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (!line.empty()) return line;
    }
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : std::string();
#endif
}

bool ReadWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, account, reply, replyFile, pidFile;
    bool haveReply = false, daemonize = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--root")
            ok = value(root);
        else if (arg == "--account")
            ok = value(account);
        else if (arg == "--reply")
            ok = haveReply = value(reply);
        else if (arg == "--reply-file")
            ok = value(replyFile);
        else if (arg == "--pidfile")
            ok = value(pidFile);
        else if (arg == "--daemon")
            daemonize = true;
        else if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else
            ok = false;
        if (!ok) {
            Usage();
            return 2;
        }
    }
    if (root.empty() || haveReply == !replyFile.empty()) {
        Usage();
        return 2;
    }
    if (account.empty()) account = ConsoleUser(root);
    if (account.empty() || account.find_first_of("/\\") != std::string::npos) {
        std::fprintf(stderr, "zavik-trayd: no usable account name\n");
        return 1;
    }

    // SIGTERM and SIGINT are taken synchronously below; block them first so
    // the serving thread never receives them.
#ifdef _WIN32
    // No fork: the detached copy serves, this process waits until it does.
    if (daemonize) return zavik::peer::RelaunchDetached("zavik-trayd");
#endif
    zavik::peer::StopSignals stop;
#ifndef _WIN32
    if (daemonize && ::daemon(1, 0) != 0) {
        std::perror("zavik-trayd: daemon");
        return 1;
    }
#endif
    stop.Block();

    zavik::tray::TrayServer server;
    if (haveReply) {
        server.SetReply(zavik::tray::UnescapeReply(reply));
    } else {
        // Re-read on every connection, so a test or an operator can change
        // who is logged in without restarting the tray.
        server.SetReplySource([replyFile](std::string& out) { return ReadWhole(replyFile, out); });
    }
    std::string error;
    if (!server.Start(zavik::tray::TraySocketPath(root, account), &error)) {
        zavik::peer::ReportFailure("zavik-trayd: " + error);
        return 1;
    }
    if (!pidFile.empty() && !zavik::peer::WritePidFile(pidFile)) {
        zavik::peer::ReportFailure("zavik-trayd: cannot write " + pidFile);
        return 1;
    }
    zavik::peer::ReportReady();
    stop.Wait();
    server.Stop();
    if (!pidFile.empty()) zavik::peer::RemovePidFile(pidFile);
    return 0;
}
