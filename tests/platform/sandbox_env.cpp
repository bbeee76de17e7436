#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace zavik::test {
namespace {

// Every test of this program runs inside the sandbox, also when CTest runs
// a single one.
class SandboxEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Sandbox::Get(); }
};

const ::testing::Environment* const kSandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

}  // namespace
}  // namespace zavik::test
