// The processes of the development stack: finding, starting, checking and
// stopping the reference peers. One file per platform implements it
// (vesk_process_posix.cpp, vesk_process_win.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

using ProcessId = int64_t;

// The folder of the running vesk executable ("." when unknown).
std::string ExecutableFolder();
// `name` as an executable file name of this platform (".exe" on Windows).
std::string ExecutableName(const std::string& name);
// A regular file this user may run.
bool IsExecutableFile(const std::string& path);

// Whether the process exists and has not ended (a zombie counts as ended).
bool ProcessAlive(ProcessId pid);
// Whether the process runs one of the executables `names` (without folder
// or suffix) for stack `root`, so that a pid file left behind never makes us
// stop a stranger that got the number later. Where the command line of
// another process cannot be read (Windows), the process must instead have
// started before `pidFile` was last written.
bool ProcessIsPeer(ProcessId pid, const std::vector<std::string>& names, const std::string& root,
                   const std::string& pidFile);
// Starts a peer. On POSIX the peer runs as a detached child and its pid is
// returned at once; on Windows the peer daemonises itself (--daemon
// --pidfile), and this returns the pid it wrote once it serves. Output goes
// to `logFile`. Returns 0 on failure with `error` set.
ProcessId StartPeer(const std::string& exe, const std::vector<std::string>& args, const std::string& pidFile,
                    const std::string& logFile, std::string& error);
// Asks the process to stop (SIGTERM) or, with `force`, kills it. Windows has
// only the forced form.
void StopProcess(ProcessId pid, bool force);

// While armed, Ctrl-C and termination stop the processes registered here
// before vesk exits.
void StopOnInterrupt(bool armed);
void RegisterStarted(ProcessId pid);

}  // namespace vesk
