// zvekd.exe: the reference filter driver as a program on Windows.
//   zvekd [--root DIR] [--port PIPE] [--daemon] [--pidfile FILE]   serve the port pipe
//   zvekd [--root DIR] [--port PIPE] --push HEXBYTES               push one listener message
// The port is \\.\pipe\ZvekPort (PIPE overrides it), the push channel the
// same name with ".ctl". The listener context comes from ZavikDeploy.ini in
// the system folder, where the library reads it; ROOT is accepted for the
// command line the POSIX peers share and holds nothing here.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "peer_daemon.h"
#include "pipe_security.h"
#include "platform/port_wire.h"
#include "zvekd_model.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: zvekd [--root DIR] [--port PIPE] [--daemon] [--pidfile FILE]\n"
                 "       zvekd [--root DIR] [--port PIPE] --push HEXBYTES\n");
    return 2;
}

int Push(const std::string& controlPipe, const std::vector<uint8_t>& payload) {
    std::wstring name = zavik::peer::Widen(controlPipe);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 20 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
        pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY) break;
        if (pipe == INVALID_HANDLE_VALUE) WaitNamedPipeW(name.c_str(), 250);
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    uint8_t reply[4];
    DWORD n = 0;
    bool ok = pipe != INVALID_HANDLE_VALUE && SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) &&
              WriteFile(pipe, payload.data(), static_cast<DWORD>(payload.size()), &n, nullptr) &&
              ReadFile(pipe, reply, sizeof reply, &n, nullptr) && n == sizeof reply;
    DWORD error = GetLastError();
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    if (!ok) {
        std::fprintf(stderr, "zvekd: push through %s failed: %s\n", controlPipe.c_str(),
                     zavik::peer::ErrorText(error).c_str());
        return 1;
    }
    std::printf("%u\n", zavik::GetLe32(reply));
    return 0;
}

std::string SystemFolderFile(const char* name) {
    char folder[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryA(folder, MAX_PATH + 1);
    return std::string(folder, n <= MAX_PATH ? n : 0) + "\\" + name;
}

}  // namespace

int main(int argc, char** argv) {
    bool daemon = false, push = false;
    std::string pidFile, pushHex, root, port = "\\\\.\\pipe\\ZvekPort";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            port = argv[++i];
        } else if (arg == "--daemon") {
            daemon = true;
        } else if (arg == "--pidfile" && i + 1 < argc) {
            pidFile = argv[++i];
        } else if (arg == "--push" && i + 1 < argc) {
            push = true;
            pushHex = argv[++i];
        } else {
            return Usage();
        }
    }
    if (port.rfind("\\\\.\\pipe\\", 0) != 0 || port.size() <= 9) {
        std::fprintf(stderr, "zvekd: --port takes a local pipe name (\\\\.\\pipe\\NAME)\n");
        return 2;
    }
    const std::string controlPipe = port + ".ctl";
    if (push) {
        std::vector<uint8_t> payload;
        if (!zavik::zvekd::ParsePushPayload(pushHex, &payload)) {
            std::fprintf(stderr, "zvekd: --push takes at most %zu bytes as hex digits\n",
                         zavik::portwire::kMaxListenerPayload);
            return 2;
        }
        return Push(controlPipe, payload);
    }
    // No fork: the detached copy serves, this process waits until it does.
    if (daemon) return zavik::peer::RelaunchDetached("zvekd");

    zavik::zvekd::Options options;
    options.socketPath = port;
    options.controlPath = controlPipe;
    options.deployIniPath = SystemFolderFile("ZavikDeploy.ini");
    options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    zavik::zvekd::DriverModel model(options);
    std::string error;
    if (!model.Bind(&error)) {
        zavik::peer::ReportFailure("zvekd: " + error);
        return 1;
    }
    if (!pidFile.empty() && !zavik::peer::WritePidFile(pidFile)) {
        zavik::peer::ReportFailure("zvekd: cannot write " + pidFile);
        return 1;
    }
    zavik::peer::StopSignals stop;
    std::thread stopper([&] {
        stop.Wait();
        model.RequestStop();
    });
    stopper.detach();  // ends with the process; Ctrl+C or TerminateProcess stop it
    zavik::peer::ReportReady();
    model.Run();
    if (!pidFile.empty()) zavik::peer::RemovePidFile(pidFile);
    std::fflush(stderr);
    // The stop thread may still wait: leave without joining it.
    std::_Exit(0);
}
