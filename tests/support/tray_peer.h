// In-process tray serving the console user's user-info pipe in the sandbox,
// with the same serving code as zavik-trayd.
#pragma once

#include <memory>
#include <string>

namespace zavik::tray {
class TrayServer;
}

namespace zavik::test {

class TrayPeer {
public:
    // Serves the pipe of `account` (default: the sandbox's console user, the
    // current account) with `reply`.
    explicit TrayPeer(const std::string& reply = std::string(), const std::string& account = std::string());
    ~TrayPeer();
    TrayPeer(const TrayPeer&) = delete;
    TrayPeer& operator=(const TrayPeer&) = delete;

    // Reply bytes for the next connections (an empty reply goes out as one
    // zero byte, i.e. an empty text).
    void SetReply(const std::string& bytes);
    // Accept connections and never write (the client's read time limit ends it).
    void NeverWrite();
    // Accept connections and close them without writing.
    void CloseWithoutWriting();
    // Back to writing the reply.
    void Answer();
    // Connections accepted so far (the library's wait probe counts too).
    unsigned Connections() const;
    const std::string& socketPath() const;
    void Stop();

    // A reply of the seven usual fields joined by CR LF.
    static std::string Fields(const std::string& account, const std::string& flags, const std::string& level,
                              const std::string& departmentId, const std::string& departmentName);

private:
    std::unique_ptr<tray::TrayServer> server_;
};

}  // namespace zavik::test
