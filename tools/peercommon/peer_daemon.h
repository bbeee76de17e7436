// Process plumbing of the reference peer daemons.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

#include <string>

namespace zavik::peer {

// SIGTERM and SIGINT as a synchronous stop request (on Windows: the console
// control events; a daemon there is stopped with TerminateProcess).
class StopSignals {
public:
    // Also ignores SIGPIPE: a client that goes away must not end the peer.
    StopSignals();
    // Blocks the stop signals in the calling thread and the threads it starts
    // afterwards, so that only Wait() receives them: call it before any
    // serving thread exists.
    void Block();
    // Returns the stop signal once one arrives.
    int Wait();

private:
#ifndef _WIN32
    sigset_t set_;
#endif
};

#ifndef _WIN32
// Double fork into a new session with the standard streams on /dev/null.
// The calling process waits in the first child's parent and exits 0 once the
// daemon writes the byte 1 to the returned descriptor (1 otherwise, also when
// the daemon ends without writing). Returns that descriptor in the daemon,
// -1 when the first fork could not be made.
int DetachAndWait();
#else
// There is no fork: the program starts itself again, detached
// (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP), with the same arguments
// less `--daemon`, and waits until that copy calls ReportReady() (returns 0)
// or ends first (prints the copy's ReportFailure text and returns 1).
int RelaunchDetached(const char* program);
// One argument of a command line, quoted (where it needs it) so that
// CommandLineToArgvW and the CRT read it back as it was.
std::wstring QuoteArgument(const std::wstring& arg);
#endif

// In a copy started by RelaunchDetached: tells the waiting parent that it
// serves. Elsewhere: nothing.
void ReportReady();
// Prints `message` to stderr; in a copy started by RelaunchDetached, also
// hands it to the waiting parent, which has the terminal.
void ReportFailure(const std::string& message);

// Writes "<pid>\n" to `path`, never through a symbolic link. False when the
// file cannot be written completely.
bool WritePidFile(const std::string& path);
// Removes the pid file (at a clean stop).
void RemovePidFile(const std::string& path);

}  // namespace zavik::peer
