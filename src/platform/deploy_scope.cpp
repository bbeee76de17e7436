// Deployment settings held for the length of one export call.
#include <optional>

#include "platform/platform.h"

namespace zavik::platform {

namespace {

struct CallSettings {
    unsigned depth = 0;
    std::optional<DeploySettings> held;  // DeploySettings wipes its keys on release
};

thread_local CallSettings t_call;

}  // namespace

DeploySettingsScope::DeploySettingsScope() noexcept { ++t_call.depth; }

DeploySettingsScope::~DeploySettingsScope() {
    if (--t_call.depth == 0) t_call.held.reset();
}

const DeploySettings& DeploySettingsScope::settings() const {
    if (!t_call.held) t_call.held.emplace(ReadDeploySettings());
    return *t_call.held;
}

}  // namespace zavik::platform
