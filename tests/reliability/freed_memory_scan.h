// Looks into every heap block that the current thread releases while a scan
// is active and records those that still hold one of the given secrets: a
// key copy, a reply buffer or a table that was freed without being wiped.
// Works through the sanitizer allocator's free hook, so only in builds with
// AddressSanitizer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zavik::test {

class FreedMemoryScan {
public:
    // Whether this build can scan (AddressSanitizer present).
    static bool Available();

    // Starts scanning on this thread for each of `secrets` (non-empty byte
    // strings). One scan at a time.
    explicit FreedMemoryScan(std::vector<std::string> secrets);
    ~FreedMemoryScan();
    FreedMemoryScan(const FreedMemoryScan&) = delete;
    FreedMemoryScan& operator=(const FreedMemoryScan&) = delete;

    // Pause and resume around work of the test itself.
    void Pause();
    void Resume();

    struct Hit {
        size_t secret;     // index into the secrets
        size_t blockSize;  // size of the released block
    };
    std::vector<Hit> Hits() const;
    // Blocks looked into so far.
    size_t BlocksSeen() const;
};

}  // namespace zavik::test
