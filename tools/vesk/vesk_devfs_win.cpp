// Windows has no counterpart of the Linux file-system driver in the
// development stack: 'dev up --fs' is refused and the demo skips its
// mounted step.
#include <CLI/CLI.hpp>

#include "vesk_common.h"
#include "vesk_devfs.h"

namespace vesk {

std::vector<std::string>& DevFsMounts() {
    static std::vector<std::string> mounts;
    return mounts;
}

std::string FindFsDriver() { return ""; }

void AddDevFsOption(CLI::App* up) {
    up->add_option_function<std::vector<std::string>>(
          "--fs", [](const std::vector<std::string>& folders) { DevFsMounts() = folders; },
          "Linux only: run the file-system driver mounted over PATH")
        ->type_name("PATH");
}

bool CanMountFs() { return false; }

bool IsMountPoint(const std::string&) { return false; }

void DemoTwoViews(const std::string&, const std::function<void(const std::string&)>&,
                  const std::function<void(bool, const std::string&)>&) {}

}  // namespace vesk
