// Keeps exceptions from crossing an export: every export body runs inside
// GuardExport, which turns std::bad_alloc into 1020 and anything else into
// 1000 (the caller's input could not be handled).
#pragma once

#include <new>
#include <utility>

#include "vesk.h"

namespace zavik {

template <typename Fn>
ResultCode GuardExport(Fn&& fn) noexcept {
    try {
        return std::forward<Fn>(fn)();
    } catch (const std::bad_alloc&) {
        return VESK_E_NO_MEMORY;
    } catch (...) {
        return VESK_E_PARAM;
    }
}

template <typename Fn>
void GuardVoidExport(Fn&& fn) noexcept {
    try {
        std::forward<Fn>(fn)();
    } catch (...) {
    }
}

}  // namespace zavik

// Export definition helper: C linkage, visible, exception-safe body.
#define VESK_EXPORT extern "C" VESK_API
