// Driver port. The default transport is the Filter Manager communication
// port through fltlib.dll, loaded at run time (32-bit mingw has no import
// library for it, and a missing or stub fltlib must not stop the DLL from
// loading). The deployment setting PortTransport=pipe selects the message-mode
// named pipe \\.\pipe\<port name> instead, carrying the frames of
// port_wire.h one per message; its server is believed only when it runs as
// LocalSystem or as the caller's own user.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/port_wire.h"
#include "platform/win32/win32_util.h"

namespace zavik::platform {
namespace {

using namespace portwire;
using winerror::HResultFromWin32;

// PortConnect chooses a transport, stores it beside the kernel handle in a heap Connection and
// hands out the pointer as a PortHandle. PortSend and PortGetMessage branch on that stored choice,
// and PortClose ends the object's life, so no call may be running or follow on a closed handle.
// Filter calls go through the function table from LoadFltlib; pipe calls go through WriteMessage
// and ReadMessage, which start overlapped I/O and let FinishOverlapped bound the wait. Failures
// are reported twice, as the returned status and as the last error.
constexpr DWORD kCommandTimeoutMs = 5000;

// The Filter Manager's message header, as FilterGetMessage fills it.
struct FilterMessageHeader {
    // Four bytes of padding follow, because messageId is aligned to eight: 4 + 4 + 8 gives the 16
    // bytes that the assertion below compares with the wire header.
    ULONG replyLength;
    ULONGLONG messageId;
};
static_assert(sizeof(FilterMessageHeader) == kMessageHeaderSize, "filter message header");

using ConnectFn = HRESULT(WINAPI*)(LPCWSTR, DWORD, LPCVOID, WORD, LPSECURITY_ATTRIBUTES, HANDLE*);
using SendFn = HRESULT(WINAPI*)(HANDLE, LPVOID, DWORD, LPVOID, DWORD, LPDWORD);
using GetMessageFn = HRESULT(WINAPI*)(HANDLE, FilterMessageHeader*, DWORD, LPOVERLAPPED);

// The members stay null when the library cannot be loaded, and loadError then holds the reason.
struct Fltlib {
    ConnectFn connect = nullptr;
    SendFn send = nullptr;
    GetMessageFn getMessage = nullptr;
    DWORD loadError = ERROR_SUCCESS;
};

template <typename Fn>
Fn Resolve(HMODULE module, const char* name) {
    // Null when the export is missing. The step through void* avoids a compiler warning about
    // casting between unrelated function types.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// The first caller loads the library while concurrent callers wait in call_once; afterwards the
// table is only read. The module is not freed, so the pointers stay good for the life of the
// process.
const Fltlib& LoadFltlib() {
    static Fltlib lib;
    static std::once_flag once;
    std::call_once(once, [] {
        // Only from the system folder: a fltlib.dll beside the caller must
        // not be loaded in its place.
        HMODULE module = ::LoadLibraryExW(L"fltlib.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr && ::GetLastError() == ERROR_INVALID_PARAMETER) {
            // Systems without the search flags.
            wchar_t path[MAX_PATH + 16];
            UINT n = ::GetSystemDirectoryW(path, MAX_PATH);
            // A result of MAX_PATH or more is a required size, not a path. The longest accepted
            // path, 259 characters, plus 12 for the file name and terminator needs 271 of the
            // array's 276.
            if (n != 0 && n < MAX_PATH) {
                lstrcpyW(path + n, L"\\fltlib.dll");
                module = ::LoadLibraryW(path);
            }
        }
        if (module == nullptr) {
            // Kept because the load is not tried again: a later PortConnect reports this code,
            // whatever the thread's last error is by then.
            lib.loadError = ::GetLastError();
            return;
        }
        lib.connect = Resolve<ConnectFn>(module, "FilterConnectCommunicationPort");
        lib.send = Resolve<SendFn>(module, "FilterSendMessage");
        lib.getMessage = Resolve<GetMessageFn>(module, "FilterGetMessage");
        if (lib.connect == nullptr || lib.send == nullptr || lib.getMessage == nullptr) {
            lib.loadError = ERROR_PROC_NOT_FOUND;
        }
    });
    return lib;
}

enum class Transport { Filter, Pipe };

// Owns the handle. Allocated on a successful connect and released by PortClose.
struct Connection {
    Transport transport;
    HANDLE handle;
};

// Both 0 and kNoPort count as no port. Any other value is taken as a live Connection pointer
// without a check.
Connection* FromHandle(PortHandle port) {
    return port == kNoPort || port == 0 ? nullptr : reinterpret_cast<Connection*>(port);
}

int32_t FailWin32(DWORD error) {
    ::SetLastError(error);
    return HResultFromWin32(error);
}

int32_t FailLast() { return FailWin32(::GetLastError()); }

// Failure status for a frame that breaks the protocol.
int32_t FailProtocol() { return FailWin32(ERROR_INVALID_DATA); }

// Remembers the Win32 part of a failed HRESULT as the last error.
int32_t Status(HRESULT hr) {
    // 0x80070005 has the Win32 facility, so the last error becomes 5, access denied. A code from
    // another facility has no Win32 part and is stored whole.
    if (FAILED(hr)) ::SetLastError(HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : hr);
    return static_cast<int32_t>(hr);
}

// Turns a port name such as \Sample into \\.\pipe\Sample. An empty result means the name is
// unusable, which PipeConnect reports as ERROR_INVALID_NAME.
std::u16string PipeName(const char16_t* portName) {
    std::u16string leaf = win32::LeafName(portName);
    for (char16_t c : leaf) {
        // Spaces, control characters and everything outside ASCII are refused. A backslash cannot
        // occur here, as LeafName cuts after the last one.
        if (c < 0x21 || c > 0x7E || c == u'/') return {};
    }
    if (leaf.empty()) return {};
    return u"\\\\.\\pipe\\" + leaf;
}

class Event {
public:
    // Manual reset, as GetOverlappedResult expects, and initially unsignalled.
    Event() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() {
        if (event_ != nullptr) ::CloseHandle(event_);
    }
    HANDLE get() const { return event_; }

private:
    HANDLE event_;
};

bool WriteMessage(HANDLE pipe, const void* data, DWORD bytes, DWORD timeoutMs) {
    Event event;
    if (event.get() == nullptr) return false;
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD done = 0;
    BOOL started = ::WriteFile(pipe, data, bytes, nullptr, &ov);
    if (!win32::FinishOverlapped(pipe, ov, started, timeoutMs, &done)) return false;
    // A frame has to travel as one whole message, so a short write counts as a failure.
    return done == bytes ? true : win32::Fail(ERROR_WRITE_FAULT);
}

// One message into `buffer`; *truncated when it was larger (the rest is
// read and dropped, so the next read starts at the next message).
bool ReadMessage(HANDLE pipe, void* buffer, DWORD bytes, DWORD timeoutMs, DWORD* got, bool* truncated) {
    *truncated = false;
    Event event;
    if (event.get() == nullptr) return false;
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    BOOL started = ::ReadFile(pipe, buffer, bytes, nullptr, &ov);
    if (win32::FinishOverlapped(pipe, ov, started, timeoutMs, got)) return true;
    // ERROR_MORE_DATA means the buffer is full and the message goes on; any other error ends the
    // read.
    if (::GetLastError() != ERROR_MORE_DATA) return false;
    *truncated = true;
    // With 1100 bytes left over, the loop reads 512, 512 and 76: the first two end in
    // ERROR_MORE_DATA, the third succeeds and finishes the message. Each read gets the full time
    // limit anew.
    char rest[512];
    for (;;) {
        // The system keeps an operation's state in this structure, so each read starts with a
        // cleared one.
        OVERLAPPED more{};
        more.hEvent = event.get();
        ::ResetEvent(event.get());
        DWORD n = 0;
        BOOL ok = ::ReadFile(pipe, rest, sizeof rest, nullptr, &more);
        if (win32::FinishOverlapped(pipe, more, ok, timeoutMs, &n)) return true;
        if (::GetLastError() != ERROR_MORE_DATA) return false;
    }
}

// Opens the pipe, checks who serves it, then sends the connect frame and waits for a four-byte
// status. Until release() at the end, the local Handle closes the pipe on every early return.
int32_t PipeConnect(const char16_t* portName, const void* context, uint32_t contextSize, PortHandle* out) {
    std::u16string name = PipeName(portName);
    if (name.empty()) return FailWin32(ERROR_INVALID_NAME);
    const wchar_t* wide = win32::Wide(name.c_str());
    int64_t deadline = win32::NowMs() + kCommandTimeoutMs;
    win32::Handle pipe;
    for (;;) {
        // Identification level only: the server may not act as the caller.
        pipe.reset(::CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                 nullptr));
        if (pipe.valid()) break;
        DWORD error = ::GetLastError();
        int64_t left = deadline - win32::NowMs();
        // Only a busy pipe is worth another try. Since left is above zero here, the wait below
        // does not receive 0, which WaitNamedPipeW takes as a request for the server's default
        // time-out.
        if (error != ERROR_PIPE_BUSY || left <= 0) return FailWin32(error);
        // Busy: wait for an instance, then race the other clients for it.
        if (!::WaitNamedPipeW(wide, static_cast<DWORD>(left)) && ::GetLastError() != ERROR_PIPE_BUSY) {
            DWORD waitError = ::GetLastError();
            return FailWin32(waitError == ERROR_SEM_TIMEOUT ? ERROR_TIMEOUT : waitError);
        }
    }
    // A client end opens in byte mode. Without message mode, reads would not stop at frame
    // boundaries or report ERROR_MORE_DATA, on which ReadMessage depends.
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return FailLast();

    // Checked before the context leaves the process.
    ULONG serverPid = 0;
    if (!::GetNamedPipeServerProcessId(pipe.get(), &serverPid)) return FailLast();
    // Empty when the process or its token cannot be opened. Both comparisons below are false for
    // an empty SID, so a failed lookup ends in refusal.
    std::vector<uint8_t> server = win32::ProcessUserSid(serverPid);
    bool trusted = win32::IsLocalSystem(server) || win32::SameSid(server, win32::OwnSid());
    // The fault point can turn acceptance into refusal, not the reverse.
    if (faults::Hit(faults::Point::PeerCheck)) trusted = false;
    if (!trusted) return FailWin32(ERROR_ACCESS_DENIED);

    std::vector<uint8_t> frame(kConnectHeaderSize + contextSize);
    PutLe32(frame.data(), kConnectMagic);
    PutLe32(frame.data() + 4, contextSize);
    if (contextSize != 0) std::memcpy(frame.data() + kConnectHeaderSize, context, contextSize);
    if (!WriteMessage(pipe.get(), frame.data(), static_cast<DWORD>(frame.size()), kCommandTimeoutMs)) {
        return FailLast();
    }
    uint8_t reply[4];
    DWORD got = 0;
    bool truncated = false;
    if (!ReadMessage(pipe.get(), reply, sizeof reply, kCommandTimeoutMs, &got, &truncated)) return FailLast();
    // A longer reply sets truncated and a shorter one gives a smaller count; both break the
    // protocol.
    if (got != sizeof reply || truncated) return FailProtocol();
    auto status = static_cast<int32_t>(GetLe32(reply));
    // The server's own status goes back to the caller unchanged, while the last error gets a
    // general code.
    if (status < 0) {
        ::SetLastError(ERROR_CONNECTION_REFUSED);
        return status;
    }
    *out = reinterpret_cast<PortHandle>(new Connection{Transport::Pipe, pipe.release()});
    return 0;
}

// Sends one request and takes the next message on the pipe as its answer, so a connection carries
// one exchange at a time. On failure, reply and *bytesReturned are left untouched.
int32_t PipeSend(HANDLE pipe, const void* request, uint32_t requestSize, void* reply, uint32_t replyCapacity,
                 uint32_t* bytesReturned) {
    std::vector<uint8_t> frame(kSendHeaderSize + requestSize);
    PutLe32(frame.data(), kFrameSend);
    // Tells the peer how much reply data fits, not counting the reply header.
    PutLe32(frame.data() + 4, replyCapacity);
    if (requestSize != 0) std::memcpy(frame.data() + kSendHeaderSize, request, requestSize);
    if (!WriteMessage(pipe, frame.data(), static_cast<DWORD>(frame.size()), kCommandTimeoutMs)) return FailLast();
    // Sized for header plus capacity, so a peer that exceeds the offer shows up as truncation
    // instead of overrunning the caller's buffer.
    std::vector<uint8_t> answer(kReplyHeaderSize + replyCapacity);
    DWORD got = 0;
    bool truncated = false;
    if (!ReadMessage(pipe, answer.data(), static_cast<DWORD>(answer.size()), kCommandTimeoutMs, &got,
                     &truncated)) {
        return FailLast();
    }
    // A short frame or more reply than was offered is a broken peer, not data.
    if (got < kReplyHeaderSize || truncated) return FailProtocol();
    auto status = static_cast<int32_t>(GetLe32(answer.data()));
    if (status < 0) {
        ::SetLastError(ERROR_GEN_FAILURE);
        return status;
    }
    // Cannot wrap below zero, as shorter frames were refused above.
    uint32_t length = got - static_cast<uint32_t>(kReplyHeaderSize);
    if (length != 0) std::memcpy(reply, answer.data() + kReplyHeaderSize, length);
    if (bytesReturned != nullptr) *bytesReturned = length;
    return status;
}

}  // namespace

int32_t PortConnect(const char16_t* portName, const void* context, uint32_t contextSize, PortHandle* out) {
    if (faults::Hit(faults::Point::PortConnect)) return FailLast();
    if (out == nullptr || portName == nullptr || (context == nullptr && contextSize != 0) ||
        contextSize > kMaxContextSize) {
        return FailWin32(ERROR_INVALID_PARAMETER);
    }
    // Read at each connect. Open connections keep the transport they started with, and any value
    // other than exactly "pipe" selects the Filter Manager.
    if (ReadDeploySettings().portTransport == "pipe") return PipeConnect(portName, context, contextSize, out);
    const Fltlib& lib = LoadFltlib();
    if (lib.connect == nullptr) return FailWin32(lib.loadError);
    HANDLE port = nullptr;
    HRESULT hr = lib.connect(win32::Wide(portName), 0, context, static_cast<WORD>(contextSize), nullptr, &port);
    if (FAILED(hr)) return Status(hr);
    *out = reinterpret_cast<PortHandle>(new Connection{Transport::Filter, port});
    return 0;
}

int32_t PortSend(PortHandle port, const void* request, uint32_t requestSize, void* reply, uint32_t replyCapacity,
                 uint32_t* bytesReturned) {
    if (faults::Hit(faults::Point::PortSend)) return FailLast();
    Connection* connection = FromHandle(port);
    if (connection == nullptr) return FailWin32(ERROR_INVALID_HANDLE);
    if (request == nullptr && requestSize != 0) return FailWin32(ERROR_INVALID_PARAMETER);
    // With no reply buffer the capacity must be zero, or the transport would be told of space that
    // does not exist.
    if (reply == nullptr) replyCapacity = 0;
    if (connection->transport == Transport::Pipe) {
        return PipeSend(connection->handle, request, requestSize, reply, replyCapacity, bytesReturned);
    }
    const Fltlib& lib = LoadFltlib();
    DWORD returned = 0;
    HRESULT hr = lib.send(connection->handle, const_cast<void*>(request), requestSize, reply, replyCapacity,
                          &returned);
    if (FAILED(hr)) return Status(hr);
    if (bytesReturned != nullptr) *bytesReturned = returned;
    return static_cast<int32_t>(hr);
}

int32_t PortGetMessage(PortHandle port, void* buffer, uint32_t bufferSize) {
    if (faults::Hit(faults::Point::PortGetMessage)) return FailLast();
    Connection* connection = FromHandle(port);
    if (connection == nullptr) return FailWin32(ERROR_INVALID_HANDLE);
    // The buffer receives the message header first and the body after it, on either transport.
    if (buffer == nullptr || bufferSize < kMessageHeaderSize) return FailWin32(ERROR_INVALID_PARAMETER);
    if (connection->transport == Transport::Filter) {
        // No time limit: the listener waits for the driver as long as it takes.
        const Fltlib& lib = LoadFltlib();
        return Status(lib.getMessage(connection->handle, static_cast<FilterMessageHeader*>(buffer), bufferSize,
                                     nullptr));
    }
    DWORD got = 0;
    bool truncated = false;
    if (!ReadMessage(connection->handle, buffer, bufferSize, INFINITE, &got, &truncated)) return FailLast();
    // The oversized message has already been consumed, so calling again with a larger buffer
    // yields the next one.
    if (truncated) return FailWin32(ERROR_INSUFFICIENT_BUFFER);
    if (got < kMessageHeaderSize) return FailProtocol();
    return 0;
}

// Does nothing for 0 or kNoPort. The handle is closed first because it is stored in the object
// being deleted.
void PortClose(PortHandle port) {
    Connection* connection = FromHandle(port);
    if (connection == nullptr) return;
    ::CloseHandle(connection->handle);
    delete connection;
}

}  // namespace zavik::platform
