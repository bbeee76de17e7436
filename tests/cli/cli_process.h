// Runs the built vesk binary as a subprocess: with pipes (stdout and stderr
// apart) or on a pseudo-terminal (one stream, as a user at a terminal sees it).
#pragma once

#include <functional>
#include <functional>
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
// Any program (argv[0] a path), the same way.
VeskRun RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
// On a pseudo-terminal; `out` holds everything written to it, `err` is empty.
VeskRun RunVeskOnTerminal(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {}, unsigned short columns = 120);
// With pipes, sending `signo` once as soon as `ready()` holds (polled every
// few milliseconds while vesk runs).
VeskRun RunVeskSignalled(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::function<bool()>& ready, int signo);

// vesk running in the background with its stdout on a pipe; the destructor
// stops it (SIGTERM) and waits for it.
class BackgroundVesk {
public:
    BackgroundVesk(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
    ~BackgroundVesk();
    BackgroundVesk(const BackgroundVesk&) = delete;
    BackgroundVesk& operator=(const BackgroundVesk&) = delete;
    // The next whole line of stdout, or "" when none arrives in time.
    std::string ReadLine(int timeoutMs);

private:
    int pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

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
