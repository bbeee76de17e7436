// Keeps exceptions from crossing an export: every export body runs inside
// GuardExport, which turns std::bad_alloc into 1020 and anything else into
// 1000 (the caller's input could not be handled). The body also runs inside
// one deployment-settings scope, so the call reads the settings at most once.
#pragma once

#include <new>
#include <utility>

#include "platform/platform.h"
#include "vesk.h"

namespace zavik {

// For an export that never returns (the listener): a scope would hold the
// settings, and those of every export its callbacks call, for good.
template <typename Fn>
ResultCode GuardExportWithoutSettingsScope(Fn&& fn) noexcept {
    try {
        return std::forward<Fn>(fn)();
    } catch (const std::bad_alloc&) {
        return VESK_E_NO_MEMORY;
    } catch (...) {
        return VESK_E_PARAM;
    }
}

template <typename Fn>
ResultCode GuardExport(Fn&& fn) noexcept {
    const platform::DeploySettingsScope settings;
    return GuardExportWithoutSettingsScope(std::forward<Fn>(fn));
}

template <typename Fn>
void GuardVoidExport(Fn&& fn) noexcept {
    const platform::DeploySettingsScope settings;
    try {
        std::forward<Fn>(fn)();
    } catch (...) {
    }
}

}  // namespace zavik

// Export definition helper: C linkage, visible, exception-safe body.
#define VESK_EXPORT extern "C" VESK_API
