// Fault-injection helpers for the tests: a sweep that fails each fallible
// platform call of an operation in turn, and a folder snapshot to show that
// a failed operation left every file byte for byte as it was.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "platform/faults.h"
#include "support/sandbox.h"

namespace zavik::test {

// Disarms on scope exit, so a failed assertion cannot leave a fault armed
// for the next test.
class ArmedFault {
public:
    ArmedFault(faults::Point point, uint32_t nth, int error) { faults::Arm(point, nth, error); }
    ~ArmedFault() { faults::Disarm(); }
    ArmedFault(const ArmedFault&) = delete;
    ArmedFault& operator=(const ArmedFault&) = delete;
};

// Runs `operation` with the n-th use of `point` failing, n = 1, 2, ...,
// until a run completes without the fault firing. After each run in which
// it fired, `afterFault(n)` checks the state (and may restore fixtures).
// Returns the number of faulted runs; fails the test past `limit`.
template <typename Operation, typename AfterFault>
uint32_t SweepFaults(Operation&& operation, AfterFault&& afterFault, faults::Point point = faults::Point::Any,
                     int error = EIO, uint32_t limit = 100000) {
    for (uint32_t n = 1; n <= limit; ++n) {
        bool fired;
        {
            ArmedFault armed(point, n, error);
            operation();
            fired = faults::Fired();
        }
        if (!fired) return n - 1;
        SCOPED_TRACE(testing::Message() << "fault at call " << n << " ("
                                        << faults::PointName(faults::FiredPoint()) << ")");
        afterFault(n);
        if (testing::Test::HasFatalFailure()) return n;
    }
    ADD_FAILURE() << "operation still faulting after " << limit << " calls";
    return limit;
}

// Names and contents of every entry below a folder (symbolic links by
// their target text), for before/after comparisons.
inline std::map<std::string, std::string> FolderSnapshot(const std::string& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> snapshot;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            snapshot[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            snapshot[name + "/"] = "";
        } else {
            snapshot[name] = ReadFile(entry.path().string());
        }
    }
    return snapshot;
}

}  // namespace zavik::test
