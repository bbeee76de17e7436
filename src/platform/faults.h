// Fault injection: in test builds every fallible platform call can be made to
// fail on its Nth use with an error code chosen by the test, so that each
// failure path of a file operation can be driven.
//
// Backends start each fallible call with
//     if (faults::Hit(faults::Point::FileOpen)) return false;
// Hit() sets LastError() to the armed error when it fires.
#pragma once

#include <cstdint>

namespace zavik::faults {

enum class Point : uint32_t {
    Any = 0,  // counts every fallible call below
    Alloc,
    FileOpen,
    FileRead,
    FileWrite,
    FileSeek,
    FileSize,
    FileFlush,
    FileMode,
    FileClose,
    Move,
    Delete,
    Attributes,
    CreateDir,
    FlushDir,
    ListDir,
    KnownFolder,
    ExePath,
    Convert,
    Clock,
    Guid,
    PortConnect,
    PortSend,
    PortGetMessage,
    PipeWait,
    PipeOpen,
    PipeRead,
    TcpConnect,
    TcpSend,
    TcpRecv,
    Service,
    Registry,
    FileQuery,
    FileOwner,
    FileTimes,
    FileLock,
    Cipher,  // a content cipher's processing (crypto), for its failure paths
    PeerCheck,  // the process serving a pipe or port is not one to believe
    Taskbar,    // no taskbar window on the desktop
    WriteBack,
    ThreadStart,  // a thread of the file engine's stream cannot be started
    Count_
};

const char* PointName(Point point);

#if defined(ZAVIK_TEST_HOOKS)
// True when this use of `point` must fail; sets the platform's last error.
bool Hit(Point point);

// Test API. Arm: the `nth` use (1-based) of `point` from now on fails with
// `error`; Point::Any counts uses of every point. Only one arm at a time.
void Arm(Point point, uint32_t nth, int error);
// Instead of failing, the `nth` use of `point` runs `action(context)` first
// and then goes on normally: a test does something (changes a file) at an
// exact moment of an operation. Fired() reports it like a fault.
void ArmAction(Point point, uint32_t nth, void (*action)(void*), void* context);
void Disarm();
// Whether the armed fault has fired since Arm.
bool Fired();
// Uses of `point` (Any: of all points) since the last Arm/ResetCounts.
uint32_t Uses(Point point);
void ResetCounts();
// Point of the fault that fired (Any when none).
Point FiredPoint();
#else
inline bool Hit(Point) { return false; }
#endif

}  // namespace zavik::faults
