// zavik-authd: reference authorization server answering from a rules file.
//   zavik-authd --root DIR --rules FILE [--port N] [--daemon] [--pidfile FILE]
// It writes ServerInfo.ini where the library reads it (ServerInfoPath):
// below ROOT on POSIX, the system folder on Windows.
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "authsrv_model.h"
#include "peer_daemon.h"

namespace {

void Usage() {
    std::fprintf(stderr, "usage: zavik-authd --root DIR --rules FILE [--port N] [--daemon] [--pidfile FILE]\n");
}

const char* KindName(uint32_t kind) { return kind == 1 ? "consent" : kind == 2 ? "query" : "unknown"; }

}  // namespace

int main(int argc, char** argv) {
    std::string root, rulesFile, pidFile, portText = "0";
    bool daemonize = false;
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
        else if (arg == "--rules")
            ok = value(rulesFile);
        else if (arg == "--port")
            ok = value(portText);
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
    char* end = nullptr;
    unsigned long port = std::strtoul(portText.c_str(), &end, 10);
    if (root.empty() || rulesFile.empty() || *end != '\0' || port > 65535) {
        Usage();
        return 2;
    }
    std::ifstream in(rulesFile, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "zavik-authd: cannot read %s\n", rulesFile.c_str());
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<zavik::authsrv::Rule> rules;
    std::string error;
    if (!zavik::authsrv::ParseRules(text.str(), rules, &error)) {
        std::fprintf(stderr, "zavik-authd: %s\n", error.c_str());
        return 1;
    }

#ifdef _WIN32
    // No fork: the detached copy serves, this process waits until it does.
    if (daemonize) return zavik::peer::RelaunchDetached("zavik-authd");
#endif
    zavik::peer::StopSignals stop;
#ifndef _WIN32
    if (daemonize && ::daemon(1, 1) != 0) {
        std::perror("zavik-authd: daemon");
        return 1;
    }
#endif
    stop.Block();

    zavik::authsrv::AuthServer server;
    server.SetRules(std::move(rules));
    server.SetLogger([](const zavik::authsrv::RequestRecord& r) {
        std::fprintf(stderr, "zavik-authd: user=%s kind=%s minor=%s decision=%s\n", r.user.c_str(), KindName(r.kind),
                     r.minorId.c_str(), r.decision.c_str());
    });
    if (!server.Start(static_cast<uint16_t>(port), &error)) {
        zavik::peer::ReportFailure("zavik-authd: " + error);
        return 1;
    }
    if (!server.WriteServerInfo(root)) {
        zavik::peer::ReportFailure("zavik-authd: cannot write " + zavik::authsrv::ServerInfoPath(root));
        return 1;
    }
    std::fprintf(stderr, "zavik-authd: listening on 127.0.0.1:%u\n", server.port());
    if (!pidFile.empty() && !zavik::peer::WritePidFile(pidFile)) {
        zavik::peer::ReportFailure("zavik-authd: cannot write " + pidFile);
        return 1;
    }
    zavik::peer::ReportReady();
    stop.Wait();
    server.Stop();
    if (!pidFile.empty()) zavik::peer::RemovePidFile(pidFile);
    return 0;
}
