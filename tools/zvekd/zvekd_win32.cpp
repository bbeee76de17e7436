// The reference driver's transport on Windows: message-mode named pipes,
// one message per frame, a thread per connection with overlapped reads and
// writes, so that a push or a stop reaches a connection at once.
#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "pipe_security.h"
#include "zvekd_client.h"

namespace zavik::zvekd {
namespace {

// Serves as the pipe's buffer size and as the size of one read in Serve; a longer message is read
// in several pieces.
constexpr DWORD kPipeBuffer = 64 * 1024;

// Owns an event handle, not signaled at first. The handle is null when creation failed, which
// Serve checks for.
class Event {
public:
    explicit Event(bool manualReset = true) : event_(CreateEventW(nullptr, manualReset, FALSE, nullptr)) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() {
        if (event_ != nullptr) CloseHandle(event_);
    }
    HANDLE get() const { return event_; }
    // Passes ownership to the caller, who must close the handle; the destructor then does nothing.
    HANDLE release() { return std::exchange(event_, nullptr); }

private:
    HANDLE event_;
};

// Tests without waiting. It is used here on manual-reset events, which stay set until ResetEvent,
// so asking does not consume the signal.
bool Signaled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Ends a pending overlapped operation and waits for it to leave `ov`.
void CancelAndWait(HANDLE pipe, OVERLAPPED& ov) {
    CancelIoEx(pipe, &ov);
    DWORD ignored = 0;
    // The system may write to `ov` and the I/O buffer until the operation ends, so they must not
    // go away before this wait returns. An operation that finished before the cancel returns at
    // once.
    GetOverlappedResult(pipe, &ov, &ignored, TRUE);
}

}  // namespace

std::optional<std::string> ReadDeployValue(const std::string& iniPath, const char* key) {
    // The profile functions look for a name without a folder in the Windows
    // folder; a missing file reads as empty.
    std::string path = iniPath;
    std::replace(path.begin(), path.end(), '/', '\\');
    std::wstring wide = peer::Widen(path);
    if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    // A value longer than 1023 characters is cut.
    wchar_t value[1024] = {};
    // Used as the default so that a missing key can be told from one with an empty value; an empty
    // default would make both read the same.
    const wchar_t* missing = L"\x01";
    GetPrivateProfileStringW(L"Deployment", peer::Widen(key).c_str(), missing, value, 1024, wide.c_str());
    if (std::wstring(value) == missing) return std::nullopt;
    return peer::Narrow(value);
}

struct DriverModel::Transport {
    // Manual reset: one SetEvent releases the accepting loop and every connection thread, and it
    // stays set until the next Bind.
    HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The instances waiting for the next client of the port and of the
    // push channel.
    HANDLE pendingPort = INVALID_HANDLE_VALUE;
    HANDLE pendingControl = INVALID_HANDLE_VALUE;
    peer::PipeSecurity security;

    // Guards the three members below. A thread cannot join itself, so it leaves its id in
    // `finished` as its last act and another thread joins it.
    std::mutex threadsMutex;
    uint64_t nextThread = 0;
    std::map<uint64_t, std::thread> threads;
    std::vector<uint64_t> finished;

    ~Transport() {
        if (stopEvent != nullptr) CloseHandle(stopEvent);
    }

    // Returns INVALID_HANDLE_VALUE on failure, with the reason in GetLastError. With `first` set,
    // creation fails if the name already has an instance.
    HANDLE NewInstance(const std::string& name, bool first) {
        DWORD flags = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        return CreateNamedPipeW(peer::Widen(name).c_str(), flags,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, security.get());
    }

    void JoinFinished() {
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            for (uint64_t id : finished) {
                auto it = threads.find(id);
                // An id may have no entry: threads taken by JoinAll still report themselves
                // afterwards. Ids are not reused, so such a leftover cannot match a newer thread.
                if (it == threads.end()) continue;
                done.push_back(std::move(it->second));
                threads.erase(it);
            }
            finished.clear();
        }
        // Joined after the lock is released, as in JoinAll: a thread needs threadsMutex to report
        // its end, and joining under the lock could wait forever.
        for (auto& thread : done) thread.join();
    }

    void JoinAll() {
        std::map<uint64_t, std::thread> all;
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            // Threads that end from now on find the map empty; the local map owns them until they
            // are joined.
            all.swap(threads);
            finished.clear();
        }
        for (auto& [id, thread] : all) thread.join();
    }

    static void Serve(DriverModel& model, Client* client, uint64_t threadId);
};

DriverModel::DriverModel(Options options) : options_(std::move(options)), transport_(std::make_unique<Transport>()) {}

DriverModel::~DriverModel() {
    Stop();
    Cleanup();
}

void DriverModel::WakeClient(Client& client) {
    // The event is auto-reset and stays set until the thread next waits, so a wake-up sent while
    // it is busy is not lost. The caller's lock keeps the handle open: Serve removes the client
    // under that lock before closing it.
    if (client.wake != nullptr) SetEvent(static_cast<HANDLE>(client.wake));
}

bool DriverModel::Bind(std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    Transport& t = *transport_;
    if (t.pendingPort != INVALID_HANDLE_VALUE) return true;
    if (t.stopEvent == nullptr || t.security.get() == nullptr) {
        *error = "cannot set up the pipes: " + peer::ErrorText(GetLastError());
        return false;
    }
    // Cleanup leaves the event set; without the reset, a new Run would end at its first wait.
    ResetEvent(t.stopEvent);
    auto open = [&](const std::string& name, HANDLE* out) {
        // Wine does not refuse a first instance of a name in use: ask whether
        // anybody serves it (an instance free or busy) before taking it.
        std::wstring wide = peer::Widen(name);
        // Only ERROR_FILE_NOT_FOUND means that the name is unused. A free instance makes the call
        // succeed, and a busy one makes it time out with a different error.
        if (WaitNamedPipeW(wide.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
            *error = "another instance serves " + name;
            return false;
        }
        *out = t.NewInstance(name, true);
        if (*out != INVALID_HANDLE_VALUE) return true;
        DWORD code = GetLastError();
        // The first instance cannot be made while any instance exists.
        if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) {
            *error = "another instance serves " + name;
        } else {
            *error = "cannot create " + name + ": " + peer::ErrorText(code);
        }
        return false;
    };
    if (!open(options_.socketPath, &t.pendingPort)) return false;
    if (!options_.controlPath.empty() && !open(options_.controlPath, &t.pendingControl)) {
        // The slot must go back to the invalid value too, because Bind takes any other value to
        // mean that the port is already bound.
        CloseHandle(std::exchange(t.pendingPort, INVALID_HANDLE_VALUE));
        return false;
    }
    stop_ = false;
    Log("zvekd: serving " + options_.socketPath);
    return true;
}

void DriverModel::Cleanup() {
    Transport& t = *transport_;
    // The order matters: the event releases the connection threads, JoinAll waits for them, and
    // each closes its own handles before it ends. Only then may the client list be cleared and the
    // waiting instances closed.
    SetEvent(t.stopEvent);
    t.JoinAll();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.clear();
        listenerCount_ = 0;
    }
    listenersChanged_.notify_all();
    for (HANDLE* pending : {&t.pendingPort, &t.pendingControl}) {
        if (*pending != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(*pending, INVALID_HANDLE_VALUE));
    }
}

bool DriverModel::Start(std::string* error) {
    if (thread_.joinable()) return true;
    if (!Bind(error)) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void DriverModel::RequestStop() {
    // Set before the event, so a thread that wakes up finds the flag.
    stop_ = true;
    SetEvent(transport_->stopEvent);
}

void DriverModel::Stop() {
    if (thread_.joinable()) {
        RequestStop();
        thread_.join();
    }
}

void DriverModel::Run() {
    Transport& t = *transport_;
    // One pipe name being accepted on. `pipe` points at the slot in Transport, so a replaced
    // instance is seen by Cleanup as well.
    struct Listening {
        Listening(HANDLE* p, const std::string* n, bool c) : pipe(p), name(n), control(c) {}
        HANDLE* pipe;
        const std::string* name;
        bool control;
        Event connected;
        // In use by the system while a connect is pending, so the object must not move;
        // `listening` therefore holds pointers.
        OVERLAPPED ov{};
        // True only while ConnectNamedPipe is outstanding. The event set with this false means the
        // instance just needs arming again.
        bool pending = false;
    };
    Listening port(&t.pendingPort, &options_.socketPath, false);
    Listening control(&t.pendingControl, &options_.controlPath, true);
    std::vector<Listening*> listening{&port};
    if (t.pendingControl != INVALID_HANDLE_VALUE) listening.push_back(&control);

    // Starts waiting for a client on the current instance; true when one is
    // already connected.
    auto arm = [&](Listening& l) {
        l.ov = OVERLAPPED{};
        l.ov.hEvent = l.connected.get();
        ResetEvent(l.connected.get());
        if (ConnectNamedPipe(*l.pipe, &l.ov)) return true;
        DWORD code = GetLastError();
        if (code == ERROR_IO_PENDING) {
            l.pending = true;
            return false;
        }
        // The client arrived between the creation of the instance and this call. The event is not
        // set in that case, so the caller has to admit it directly.
        if (code == ERROR_PIPE_CONNECTED) return true;
        // A client came and went already: the instance is free again.
        DisconnectNamedPipe(*l.pipe);
        // Set by hand so that the main loop returns to this instance and arms it again.
        SetEvent(l.connected.get());
        return false;
    };
    // Hands the connected instance to a thread of its own and puts a fresh
    // instance in its place.
    auto admit = [&](Listening& l) {
        // The replacement is created while the old instance is still open, so the name does not
        // vanish between clients, even when this one is refused. If creation fails, the slot
        // becomes invalid and the main loop tries again.
        HANDLE pipe = std::exchange(*l.pipe, t.NewInstance(*l.name, false));
        // Pushing messages to the agent is for SYSTEM or the daemon's own user.
        if (l.control && !peer::PipeClientTrusted(pipe)) {
            Log("zvekd: control connection refused (client user)");
            CloseHandle(pipe);
            return;
        }
        auto client = std::make_unique<Client>();
        client->kind = l.control ? Client::Control : Client::Handshake;
        client->handle = reinterpret_cast<intptr_t>(pipe);
        // Auto-reset, unlike the other events: the wait in Serve consumes the signal.
        Event wake(false);
        client->wake = wake.release();
        Client* raw = client.get();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            AdmitClient(std::move(client));
        }
        // Held until the thread is in the map. A very short connection could otherwise report its
        // id first; JoinFinished would drop it as unknown and the thread would stay unjoined until
        // JoinAll.
        std::lock_guard<std::mutex> lock(t.threadsMutex);
        uint64_t id = t.nextThread++;
        try {
            t.threads.emplace(id, std::thread([this, raw, id] { Transport::Serve(*this, raw, id); }));
        } catch (...) {
            // No thread to be had: this client is turned away, the others go on.
            std::lock_guard<std::mutex> clients(mutex_);
            // Without a thread, nobody else closes these handles. The listener count needs no
            // change, since no packet was handled and the kind is still the one set above.
            for (auto it = clients_.begin(); it != clients_.end(); ++it) {
                if (it->get() != raw) continue;
                CloseHandle(pipe);
                CloseHandle(static_cast<HANDLE>(raw->wake));
                clients_.erase(it);
                break;
            }
        }
    };

    for (Listening* l : listening) {
        while (*l->pipe != INVALID_HANDLE_VALUE && arm(*l)) admit(*l);
    }
    while (!stop_) {
        std::vector<HANDLE> waits{t.stopEvent};
        for (Listening* l : listening) waits.push_back(l->connected.get());
        // The one-second limit lets ended threads be joined even when no new client comes.
        DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, 1000);
        t.JoinFinished();
        if (stop_ || r == WAIT_OBJECT_0) break;
        if (r == WAIT_FAILED) {
            Log("zvekd: wait failed: " + peer::ErrorText(GetLastError()));
            break;
        }
        // The wait names only one signaled object, so both pipes are checked; otherwise a busy
        // port could hold up the push channel.
        for (Listening* l : listening) {
            if (!Signaled(l->connected.get())) continue;
            if (l->pending) {
                l->pending = false;
                DWORD ignored = 0;
                bool connected = GetOverlappedResult(*l->pipe, &l->ov, &ignored, FALSE) != FALSE;
                if (connected) {
                    admit(*l);
                } else {
                    // Makes the instance usable for another client before it is armed again below.
                    DisconnectNamedPipe(*l->pipe);
                }
            }
            if (*l->pipe == INVALID_HANDLE_VALUE) {
                // No new instance could be made: try again on the next round.
                *l->pipe = t.NewInstance(*l->name, false);
                if (*l->pipe == INVALID_HANDLE_VALUE) {
                    // The event is still set, so the next wait returns at once; the pause keeps
                    // the retries to about 20 a second.
                    Sleep(50);
                    continue;
                }
            }
            while (arm(*l)) admit(*l);
        }
    }
    // `ov` and its event are locals of this function, so no connect may be pending when it
    // returns. It also has to end before Cleanup closes the pipe.
    for (Listening* l : listening) {
        if (l->pending) CancelAndWait(*l->pipe, l->ov);
    }
    Cleanup();
    Log("zvekd: stopped");
}

// Runs one connection on its own thread. Each turn picks a packet to send, starts a write and a
// read where none is running, waits for stop, wake-up, completion or idle limit, and then handles
// what finished. It owns the pipe and wake handles and closes both at the end.
void DriverModel::Transport::Serve(DriverModel& model, Client* client, uint64_t threadId) {
    Transport& t = *model.transport_;
    HANDLE pipe = reinterpret_cast<HANDLE>(client->handle);
    HANDLE wake = static_cast<HANDLE>(client->wake);
    Event readDone, writeDone;
    OVERLAPPED rov{}, wov{};
    bool reading = false, writing = false;
    std::vector<uint8_t> buffer(kPipeBuffer);
    std::vector<uint8_t> packet;  // the message read so far
    std::vector<uint8_t> sending;
    bool alive = readDone.get() != nullptr && writeDone.get() != nullptr;

    while (alive && !model.stop_) {
        bool throttled, listener, closeNow = false;
        int64_t deadline;
        {
            std::lock_guard<std::mutex> lock(model.mutex_);
            throttled = client->Throttled();
            // Read anew each turn, since a connection starts as Handshake or Control and becomes a
            // listener only later.
            listener = client->kind == Client::Listener;
            deadline = client->deadlineMs;
            // The packet is copied, so the bytes being written stay put whatever happens to the
            // queue, and it leaves the queue only when the write is done. `writing` with a null
            // wov.hEvent means chosen but not started; with the event set, in flight.
            if (!writing && !client->out.empty()) {
                sending = client->out.front();
                writing = true;
            } else if (!writing && client->closeAfterFlush) {
                closeNow = true;
            }
        }
        if (closeNow) break;
        if (writing && wov.hEvent == nullptr) {
            wov = OVERLAPPED{};
            wov.hEvent = writeDone.get();
            ResetEvent(writeDone.get());
            if (!WriteFile(pipe, sending.data(), static_cast<DWORD>(sending.size()), nullptr, &wov) &&
                GetLastError() != ERROR_IO_PENDING) {
                // Marks the write as not running, so the cancel at the end skips it.
                wov.hEvent = nullptr;
                break;
            }
        }
        // A message begun is read to its end; a new one only when the
        // client has taken its last reply.
        if (!reading && (!throttled || !packet.empty())) {
            rov = OVERLAPPED{};
            rov.hEvent = readDone.get();
            ResetEvent(readDone.get());
            if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &rov)) {
                DWORD code = GetLastError();
                // A read that finishes at once also sets the event, so every case is completed in
                // the one place below.
                if (code != ERROR_IO_PENDING && code != ERROR_MORE_DATA) break;
            }
            reading = true;
        }
        DWORD timeout = INFINITE;
        if (!listener) {
            // For a packet 1200 ms ago and a limit of 5000, the wait is at most 3800 ms. Listeners
            // wait without a limit.
            int64_t left = deadline - NowMs();
            if (left <= 0) break;
            timeout = static_cast<DWORD>(std::min<int64_t>(left, 60000));
        }
        // Stop comes first because the lowest signaled index is returned: it wins over finished
        // I/O. For the rest the index is not used; each event is tested by itself.
        HANDLE waits[4] = {t.stopEvent, wake};
        DWORD count = 2;
        if (reading) waits[count++] = readDone.get();
        if (writing) waits[count++] = writeDone.get();
        DWORD r = WaitForMultipleObjects(count, waits, FALSE, timeout);
        if (r == WAIT_FAILED || r == WAIT_OBJECT_0) break;
        if (reading && Signaled(readDone.get())) {
            reading = false;
            DWORD got = 0;
            bool whole = GetOverlappedResult(pipe, &rov, &got, FALSE) != FALSE;
            DWORD code = whole ? ERROR_SUCCESS : GetLastError();
            if (!whole && code != ERROR_MORE_DATA) break;
            // A message of 70000 bytes arrives as 65536 with ERROR_MORE_DATA and then 4464. The
            // size is checked after each piece, so an oversized message is cut off before it is
            // read to the end.
            packet.insert(packet.end(), buffer.begin(), buffer.begin() + got);
            if (packet.size() > kMaxPacket) break;
            if (whole) {
                // Every frame has a header: an empty message ends the connection.
                if (packet.empty()) break;
                {
                    std::lock_guard<std::mutex> lock(model.mutex_);
                    // Only a whole message renews the deadline; the pieces of a slow one do not.
                    client->deadlineMs = NowMs() + kIdleLimitMs;
                }
                if (!model.HandlePacket(*client, packet)) break;
                packet.clear();
            }
        }
        if (writing && Signaled(writeDone.get())) {
            DWORD put = 0;
            bool ok = GetOverlappedResult(pipe, &wov, &put, FALSE) != FALSE;
            wov.hEvent = nullptr;
            writing = false;
            if (!ok) break;
            std::lock_guard<std::mutex> lock(model.mutex_);
            client->out.pop_front();
        }
    }
    // The system may still use the buffers and OVERLAPPED structures on this stack, so both
    // operations must have ended before the function returns.
    if (reading) CancelAndWait(pipe, rov);
    if (writing && wov.hEvent != nullptr) CancelAndWait(pipe, wov);
    {
        // Removed from the list before the handles are closed, so WakeClient cannot signal a
        // closed handle. The erase frees `client`, which is why the handles were copied at the
        // start.
        std::lock_guard<std::mutex> lock(model.mutex_);
        for (auto it = model.clients_.begin(); it != model.clients_.end(); ++it) {
            if (it->get() != client) continue;
            if (client->kind == Client::Listener) --model.listenerCount_;
            model.clients_.erase(it);
            break;
        }
    }
    model.listenersChanged_.notify_all();
    // Closed, not disconnected: what the client has not read yet (a refusal)
    // stays readable until it closes its end.
    CloseHandle(pipe);
    CloseHandle(wake);
    std::lock_guard<std::mutex> lock(t.threadsMutex);
    // Comes last: once the id is listed, JoinFinished may join this thread and should have almost
    // nothing to wait for.
    t.finished.push_back(threadId);
}

}  // namespace zavik::zvekd
