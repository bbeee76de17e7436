// Leftovers of interrupted runs: the temporary file (NAME.tmp, NAME.1.tmp,
// ...) and the backup (NAME.bak, NAME.bak.bak, ...) that the library's file
// operations make beside a file. A name alone proves nothing (a user's own
// budget.xlsx.bak), so a file counts as a leftover only when its content
// fits an operation on its base file: one side encrypted, the other plain,
// with sizes that match the header's plaintext size.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesk {

struct Leftover {
    enum class Fix {
        RemoveTemporary,  // unfinished output; the base file is the original
        RemoveBackup,     // the operation finished; the backup was not deleted
        RestoreBackup,    // the base file is missing; the backup is the original
        Keep,             // cannot tell what to do safely
    };
    std::string path;
    std::string base;
    bool temporary = false;
    Fix fix = Fix::Keep;
    std::string why;  // what it is, in words
};

// The leftover that `path` is, if it is one.
std::optional<Leftover> AsLeftover(const std::string& path);
// The leftovers beside `base` (which may be missing).
std::vector<Leftover> LeftoversOf(const std::string& base);
// Temporary names the library may use for a destination, in its order.
std::vector<std::string> TemporaryNames(const std::string& destination, size_t count);
// The name the library's next operation on `destination` will write to
// ("" when none of the first names is free).
std::string FirstFreeTemporary(const std::string& destination);

}  // namespace vesk
