/*
 * Counts the uses of each fallible platform call and, on a chosen use, makes the call fail or runs
 * a test's callback. Arming stores a point, a use number and an outcome in one process-wide state
 * shared by all threads. Hit then counts matching uses against it and disarms itself when it
 * fires, so one arming gives at most one event. Without ZAVIK_TEST_HOOKS only the name lookup is
 * compiled here.
 */
#include "platform/faults.h"

#include <array>
#include <atomic>
#include <mutex>

#include "platform/platform.h"

namespace zavik::faults {

namespace {

// Indexed by the numeric value of Point, so the order must follow the enum. A surplus name does
// not compile, but a forgotten one leaves a null pointer at the end, which PointName would return.
constexpr std::array<const char*, static_cast<size_t>(Point::Count_)> kNames = {
    "Any",         "Alloc",      "FileOpen",       "FileRead",  "FileWrite", "FileSeek",
    "FileSize",    "FileFlush",  "FileMode",       "FileClose", "Move",      "Delete",
    "Attributes",  "CreateDir",  "FlushDir",       "ListDir",   "KnownFolder", "ExePath",
    "Convert",     "Clock",      "Guid",           "PortConnect", "PortSend", "PortGetMessage",
    "PipeWait",    "PipeOpen",   "PipeRead",       "TcpConnect", "TcpSend",  "TcpRecv",
    "Service",     "Registry",   "FileQuery",      "FileOwner", "FileTimes", "FileLock",
    "Cipher",
    "PeerCheck",   "Taskbar",     "WriteBack",   "ThreadStart",
};

}  // namespace

const char* PointName(Point point) {
    auto index = static_cast<size_t>(point);
    return index < kNames.size() ? kNames[index] : "?";
}

#if defined(ZAVIK_TEST_HOOKS)

namespace {

// Uses are counted even when nothing is armed, so a test can see how many
// fallible calls an operation makes. The armed state is read with one
// relaxed load on the fast path; firing is decided under the mutex so that
// exactly one use fails when threads race.
struct State {
    std::atomic<bool> armed{false};
    std::atomic<bool> fired{false};
    std::mutex mutex;
    Point point = Point::Any;
    uint32_t nth = 0;
    uint32_t seen = 0;
    int error = 0;
    void (*action)(void*) = nullptr;
    void* context = nullptr;
    Point firedPoint = Point::Any;
    std::array<std::atomic<uint32_t>, static_cast<size_t>(Point::Count_)> uses{};
};

State& GetState() {
    static State state;
    return state;
}

}  // namespace

bool Hit(Point point) {
    State& state = GetState();
    state.uses[static_cast<size_t>(point)].fetch_add(1, std::memory_order_relaxed);
    state.uses[0].fetch_add(1, std::memory_order_relaxed);
    if (!state.armed.load(std::memory_order_acquire)) return false;
    int error = 0;
    void (*action)(void*) = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Another thread may have fired or disarmed between the check above and taking the lock.
        if (!state.armed.load(std::memory_order_relaxed)) return false;
        if (state.point != Point::Any && state.point != point) return false;
        // Only matching uses reach this count. With FileRead armed for nth 3, two reads give seen
        // 1 and 2 and pass, and the third fires.
        if (++state.seen != state.nth) return false;
        state.armed.store(false, std::memory_order_release);
        state.fired.store(true, std::memory_order_release);
        state.firedPoint = point;
        error = state.error;
        action = state.action;
        context = state.context;
    }
    // Runs after the lock is released and the state disarmed, so the callback may itself make
    // platform calls or arm again without deadlocking or firing recursively.
    if (action != nullptr) {
        action(context);
        return false;
    }
    platform::SetLastError(error);
    return true;
}

namespace {

void ArmWith(Point point, uint32_t nth, int error, void (*action)(void*), void* context) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.point = point;
    state.nth = nth;
    state.seen = 0;
    state.error = error;
    state.action = action;
    state.context = context;
    state.firedPoint = Point::Any;
    state.fired.store(false, std::memory_order_release);
    for (auto& count : state.uses) count.store(0, std::memory_order_relaxed);
    // Stored last, so a thread that sees armed set also sees the fields above. An nth of 0 clears
    // the counts and leaves nothing armed.
    state.armed.store(nth != 0, std::memory_order_release);
}

}  // namespace

void Arm(Point point, uint32_t nth, int error) { ArmWith(point, nth, error, nullptr, nullptr); }

void ArmAction(Point point, uint32_t nth, void (*action)(void*), void* context) {
    ArmWith(point, nth, 0, action, context);
}

void Disarm() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The fired flag, fired point and counts stay readable until the next arming.
    state.armed.store(false, std::memory_order_release);
}

bool Fired() { return GetState().fired.load(std::memory_order_acquire); }

uint32_t Uses(Point point) {
    auto index = static_cast<size_t>(point);
    if (index >= static_cast<size_t>(Point::Count_)) return 0;
    return GetState().uses[index].load(std::memory_order_relaxed);
}

void ResetCounts() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Leaves seen alone, so an armed fault keeps its progress towards nth.
    for (auto& count : state.uses) count.store(0, std::memory_order_relaxed);
}

Point FiredPoint() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.firedPoint;
}

#endif  // ZAVIK_TEST_HOOKS

}  // namespace zavik::faults
