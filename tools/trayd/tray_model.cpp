#include "tray_model.h"

#include <utility>

namespace zavik::tray {

std::string UnescapeReply(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        char next = text[i + 1];
        if (next == 'r') {
            out.push_back('\r');
            ++i;
        } else if (next == 'n') {
            out.push_back('\n');
            ++i;
        } else if (next == '\\') {
            out.push_back('\\');
            ++i;
        } else if (next == 'x' && text.compare(i + 2, 2, "01") == 0) {
            out.push_back('\x01');
            i += 3;
        } else {
            out.push_back('\\');
        }
    }
    return out;
}

void TrayServer::SetReply(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = bytes;
}

void TrayServer::SetReplySource(std::function<bool(std::string&)> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    source_ = std::move(source);
}

void TrayServer::SetMode(TrayMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
}

bool TrayServer::NextReply(TrayMode* mode, std::string* reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    *mode = mode_;
    if (source_) return source_(*reply);
    *reply = reply_;
    return true;
}

}  // namespace zavik::tray
