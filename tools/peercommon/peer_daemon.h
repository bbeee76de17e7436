// Process plumbing of the reference peer daemons.
#pragma once

#include <signal.h>

#include <string>

namespace zavik::peer {

// SIGTERM and SIGINT as a synchronous stop request.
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
    sigset_t set_;
};

// Double fork into a new session with the standard streams on /dev/null.
// The calling process waits in the first child's parent and exits 0 once the
// daemon writes the byte 1 to the returned descriptor (1 otherwise, also when
// the daemon ends without writing). Returns that descriptor in the daemon,
// -1 when the first fork could not be made.
int DetachAndWait();

// Writes "<pid>\n" to `path`, never through a symbolic link. False when the
// file cannot be written completely.
bool WritePidFile(const std::string& path);

}  // namespace zavik::peer
