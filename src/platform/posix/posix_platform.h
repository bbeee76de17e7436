// The parts of the platform interface that exist only on POSIX: the
// relocation root and the socket paths of the emulated port and pipes, for
// the peers that serve them and for the tests.
#pragma once

#include <string>

namespace zavik::platform {

// The relocation root (ZAVIK_ROOT, empty for '/').
std::string RootPath();

// Folder of the driver port socket below the relocation root.
inline constexpr char kPortSocketFolder[] = "/run/zavik";
// Path of the port socket for the peers that serve it.
std::string PortSocketPath(const char16_t* portName);

// Socket path of a pipe name (ROOT/run/zavik/pipe/ + everything after the
// last backslash) for the peers that serve it; empty when that name is not a
// plain file name.
std::string PipeSocketPath(const char16_t* pipeName);

}  // namespace zavik::platform
