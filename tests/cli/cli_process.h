// Runs the built vesk binary as a subprocess: with pipes (stdout and stderr
// apart) or on a pseudo-terminal (one stream, as a user at a terminal sees it).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zavik::test {

struct VeskRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string VeskBinary();
// Environment: this process's, with `env` added or replaced.
VeskRun RunVesk(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
// On a pseudo-terminal; `out` holds everything written to it, `err` is empty.
VeskRun RunVeskOnTerminal(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {});

// Each non-empty line parsed as JSON; a line that does not parse fails the test.
std::vector<nlohmann::json> JsonLines(const std::string& text);

// vesk names an export that the library of this build lacks (the library
// is assembled piece by piece; such a test waits for its piece).
bool LacksExport(const VeskRun& run);
#define SKIP_IF_LACKS_EXPORT(run) \
    do { \
        if (::zavik::test::LacksExport(run)) GTEST_SKIP() << (run).err; \
    } while (0)

// The reference daemons are part of this build.
bool PeersBuilt();

}  // namespace zavik::test
