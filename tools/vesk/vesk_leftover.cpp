/*
 * Judges from names, sizes, header fields and times whether a .tmp or .bak file was left behind by
 * a run, and which fix suits it. AsLeftover starts from a suspect file and derives the base name;
 * LeftoversOf starts from the base and probes for temporaries and backups. Both go through
 * Classify, which compares the file with the base or, when that is gone, with the other leftovers.
 * It gives no result when the evidence does not fit. File contents are not compared, and applying
 * the fix is left to the caller.
 */
#include "vesk_leftover.h"

#ifdef _WIN32
#include "vesk_posix_win.h"
#else
#include <sys/stat.h>
#endif

#include <cctype>
#include <cstdlib>

#include "vesk_common.h"

namespace vesk {

namespace {

constexpr uint64_t kHeaderBytes = 4096;
constexpr size_t kPlainSizeOffset = 148;
// A rename sets the backup's change time; the result of the same run was
// written just before or after it.
constexpr long kSameRunSeconds = 120;
constexpr size_t kMaxNumberedTemps = 64;
constexpr size_t kMaxBackups = 64;

struct Facts {
    bool exists = false;
    bool encrypted = false;
    uint64_t size = 0;
    uint32_t plainSize = 0;  // header field, when encrypted
    long mtime = 0;
    long ctime = 0;
};

// Uses lstat, so a symbolic link is not followed and counts as absent, like a folder or a missing
// path. A file whose header block can't be read stays marked as not encrypted.
Facts Look(const std::string& path) {
    Facts f;
    struct stat s {};
    if (lstat(path.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return f;
    f.exists = true;
    f.size = static_cast<uint64_t>(s.st_size);
    f.mtime = s.st_mtime;
    f.ctime = s.st_ctime;
    std::u16string w;
    uint32_t encrypted = 0;
    if (Utf8ToU16(path, w) && VESK_CALL_EXPORT(VeskIsEncryptFileExW, w.c_str(), &encrypted) == 0 && encrypted) {
        std::vector<uint8_t> block;
        if (ReadHeaderBlock(path, block)) {
            f.encrypted = true;
            // Stored low byte first: bytes 00 10 00 00 give 4096.
            f.plainSize = static_cast<uint32_t>(block[kPlainSizeOffset]) |
                          (static_cast<uint32_t>(block[kPlainSizeOffset + 1]) << 8) |
                          (static_cast<uint32_t>(block[kPlainSizeOffset + 2]) << 16) |
                          (static_cast<uint32_t>(block[kPlainSizeOffset + 3]) << 24);
        }
    }
    return f;
}

// `encrypted` holds the content of `plain` (or the start of it, `partial`).
bool Pair(const Facts& encrypted, const Facts& plain, bool partial) {
    if (!encrypted.encrypted || plain.encrypted || !plain.exists) return false;
    // The header field has 32 bits, so only the low half of the plain size can be compared. A
    // plain file of 5368709120 bytes must show 1073741824 here.
    if (encrypted.plainSize != static_cast<uint32_t>(plain.size & 0xFFFFFFFFu)) return false;
    uint64_t full = kHeaderBytes + plain.size;
    // With 1000 plain bytes a finished file has exactly 5096 bytes, and a partial one has at most
    // that.
    return partial ? encrypted.size <= full : encrypted.size == full;
}

// Output partly written from `source`: encrypted from plain, or plain from encrypted.
bool PartialOutputOf(const Facts& output, const Facts& source) {
    if (!output.exists || !source.exists) return false;
    if (output.encrypted) return Pair(output, source, true);
    if (!source.encrypted) return false;
    // Plain output has no header to check, so the size limit is the only test: a source of 10096
    // bytes allows up to 6000.
    return source.size >= kHeaderBytes && output.size <= source.size - kHeaderBytes;
}

// A finished result beside the original it replaced.
bool ResultAndOriginal(const Facts& result, const Facts& original) {
    if (!result.exists || !original.exists) return false;
    bool sizes = result.encrypted ? Pair(result, original, false)
                                  : original.encrypted && original.size >= kHeaderBytes &&
                                        result.size == original.size - kHeaderBytes;
    if (!sizes) return false;
    return std::labs(original.ctime - result.mtime) <= kSameRunSeconds;
}

// Gives NAME.bak, NAME.bak.bak and so on, stopping at the first gap.
std::vector<std::string> BackupNames(const std::string& base) {
    std::vector<std::string> out;
    std::string name = base;
    for (size_t i = 0; i < kMaxBackups; ++i) {
        name += ".bak";
        if (!StatPath(name).exists) break;
        out.push_back(name);
    }
    return out;
}

std::vector<std::string> ExistingTemporaries(const std::string& base) {
    std::vector<std::string> out;
    // Numbered names are taken in order, first free first: two missing in a
    // row end the search.
    size_t missing = 0;
    for (const auto& name : TemporaryNames(base, kMaxNumberedTemps)) {
        if (StatPath(name).exists) {
            out.push_back(name);
            // A missing NAME.tmp is not counted. If only NAME.2.tmp exists, NAME.1.tmp counts one,
            // the hit resets it, and NAME.3.tmp and NAME.4.tmp end the search.
            missing = 0;
        } else if (name != base + ".tmp" && ++missing == 2) {
            break;
        }
    }
    return out;
}

// Returns nullopt when the file is gone or nothing ties it to `base`, so an unrelated file that
// merely has such a name is not reported.
std::optional<Leftover> Classify(const std::string& path, const std::string& base, bool temporary) {
    Facts self = Look(path);
    if (!self.exists) return std::nullopt;
    Facts b = Look(base);
    Leftover l;
    l.path = path;
    l.base = base;
    l.temporary = temporary;
    if (temporary) {
        // While the base exists, it must be a possible source of the temporary; backups are not
        // consulted.
        if (b.exists) {
            if (!PartialOutputOf(self, b)) return std::nullopt;
            l.fix = Leftover::Fix::RemoveTemporary;
            l.why = std::string("unfinished ") + (self.encrypted ? "encryption" : "decryption") + " of " + base;
            return l;
        }
        // The base is gone, so a backup may be the source this temporary was written from.
        for (const auto& backup : BackupNames(base)) {
            Facts k = Look(backup);
            if (PartialOutputOf(self, k)) {
                l.fix = Leftover::Fix::RemoveTemporary;
                l.why = "output of an interrupted run on " + base + " (original kept as " + backup + ")";
                return l;
            }
        }
        if (self.encrypted) {
            // No source was matched, so the temporary may be the only copy left. Its own header
            // tells whether it is whole: a plain size of 1000 needs 5096 bytes to be kept.
            bool complete = self.size == kHeaderBytes + self.plainSize;
            l.fix = complete ? Leftover::Fix::Keep : Leftover::Fix::RemoveTemporary;
            l.why = complete ? "finished encrypted output for " + base + " that was never moved into place"
                             : "unfinished encrypted output for " + base;
            return l;
        }
        return std::nullopt;
    }
    if (b.exists) {
        if (!ResultAndOriginal(b, self)) return std::nullopt;
        l.fix = Leftover::Fix::RemoveBackup;
        l.why = "original of " + base + ", kept after the run finished";
        return l;
    }
    // With the base gone, the backup is restored only if a temporary fits as output made from it.
    // Without that sign of an interrupted run it is not reported.
    for (const auto& temp : ExistingTemporaries(base)) {
        if (PartialOutputOf(Look(temp), self)) {
            l.fix = Leftover::Fix::RestoreBackup;
            l.why = "original of " + base + ", moved aside by an interrupted run";
            return l;
        }
    }
    return std::nullopt;
}

bool AllDigits(const std::string& text) {
    // An empty part is no number, so NAME..tmp is not taken for a numbered temporary.
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

std::vector<std::string> TemporaryNames(const std::string& destination, size_t count) {
    // For "a" and a count of 3 this gives a.tmp, a.1.tmp and a.2.tmp. ExistingTemporaries relies
    // on this order.
    std::vector<std::string> out{destination + ".tmp"};
    for (size_t i = 1; i < count; ++i) out.push_back(destination + "." + std::to_string(i) + ".tmp");
    return out;
}

// Only looks and does not create the file, so the name is not reserved. Returns "" when all the
// candidate names are taken.
std::string FirstFreeTemporary(const std::string& destination) {
    for (const auto& name : TemporaryNames(destination, kMaxNumberedTemps))
        if (!StatPath(name).exists) return name;
    return "";
}

std::optional<Leftover> AsLeftover(const std::string& path) {
    if (path.ends_with(".tmp")) {
        std::string stem = path.substr(0, path.size() - 4);
        // a.1.tmp can be the first temporary of a file named a.1 or a numbered one of a, so the
        // longer base is tried first.
        if (auto l = Classify(path, stem, true)) return l;
        size_t dot = stem.rfind('.');
        if (dot != std::string::npos && AllDigits(stem.substr(dot + 1)))
            return Classify(path, stem.substr(0, dot), true);
        return std::nullopt;
    }
    // NAME.bak.bak is the backup of NAME when NAME.bak existed, or of NAME.bak.
    std::string stem = path;
    // For a.bak.bak the base a.bak is tried first, then a. The first base that fits wins.
    while (stem.ends_with(".bak")) {
        stem.resize(stem.size() - 4);
        // A name made up only of suffixes leaves no base to compare with.
        if (stem.empty() || stem.ends_with('/')) break;
        if (auto l = Classify(path, stem, false)) return l;
    }
    return std::nullopt;
}

std::vector<Leftover> LeftoversOf(const std::string& base) {
    std::vector<Leftover> out;
    for (const auto& name : ExistingTemporaries(base))
        if (auto l = Classify(name, base, true)) out.push_back(*l);
    for (const auto& name : BackupNames(base))
        if (auto l = Classify(name, base, false)) out.push_back(*l);
    return out;
}

}  // namespace vesk
