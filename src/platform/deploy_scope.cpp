// Deployment settings held for the length of one export call.
#include "platform/platform.h"

namespace zavik::platform {

namespace {

// Trivially destructible on purpose: a thread-local object with a destructor
// is destroyed at thread exit, and the Windows toolchain's threads library
// runs that after the thread's storage is already released (heap corruption
// in any thread that used a scope). The settings never outlive the
// outermost scope anyway.
struct CallSettings {
    unsigned depth;
    DeploySettings* held;  // DeploySettings wipes its keys on release
};

thread_local CallSettings t_call = {0, nullptr};

}  // namespace

DeploySettingsScope::DeploySettingsScope() noexcept { ++t_call.depth; }

DeploySettingsScope::~DeploySettingsScope() {
    if (--t_call.depth == 0) {
        delete t_call.held;
        t_call.held = nullptr;
    }
}

const DeploySettings& DeploySettingsScope::settings() const {
    if (t_call.held == nullptr) t_call.held = new DeploySettings(ReadDeploySettings());
    return *t_call.held;
}

}  // namespace zavik::platform
