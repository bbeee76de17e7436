// Shared pieces of the vesk tool: output context, text conversion, result
// texts and the binding of the library's exports.
//
// vesk is a client of include/vesk.h only. Every export is bound weakly, so
// the tool still starts against a library that lacks some exports and says
// so per command instead of failing to load.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk.h"
#include "vesk_weak.h"

namespace vesk {

using Json = nlohmann::ordered_json;

// Result reported when the loaded library does not provide an export.
inline constexpr ResultCode kNotBuilt = 0xFFFFFFFFu;

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;  // driver, tray or server did not answer
inline constexpr int kExitRefused = 4;      // an access rule or the server said no
inline constexpr int kExitDamaged = 5;      // a header or content is damaged
inline constexpr int kExitInterrupted = 130;

// The exit class of a failing result code (kExitFailed when no finer one fits).
int ExitClass(ResultCode code);

// Collects the outcome of a run: 0 when nothing failed, the class when every
// failure was of one class, 1 for a mix.
class ExitTally {
public:
    void Add(int exitClass);
    void AddCode(ResultCode code) { Add(ExitClass(code)); }
    int Code() const { return code_; }
    bool Failed() const { return code_ != kExitOk; }

private:
    int code_ = kExitOk;
};

// True when the export behind `fn` is present in the loaded library.
bool Bound(const void* fn, const char* name);

#define VESK_BOUND(fn) (::vesk::Bound(reinterpret_cast<const void*>(&fn), #fn))
// Calls an export that returns a ResultCode; kNotBuilt when it is missing.
#define VESK_CALL_EXPORT(fn, ...) \
    (VESK_BOUND(fn) ? ::vesk::CallExport(fn __VA_OPT__(, ) __VA_ARGS__) : ::vesk::kNotBuilt)

// vesk holds UTF-16 as char16_t; the W exports take wchar16, which is
// wchar_t on Windows.
template <typename T>
decltype(auto) ExportArg(T&& value) {
    using Plain = std::decay_t<T>;
    if constexpr (std::is_same_v<Plain, const char16_t*>) return reinterpret_cast<const wchar16*>(value);
    else if constexpr (std::is_same_v<Plain, char16_t*>) return reinterpret_cast<wchar16*>(value);
    else return std::forward<T>(value);
}
template <typename Fn, typename... Args>
auto CallExport(Fn* fn, Args&&... args) {
    return fn(ExportArg(std::forward<Args>(args))...);
}

// ---- texts -----------------------------------------------------------------

// UTF-8 <-> UTF-16. Invalid UTF-8 fails (file names that are not UTF-8
// cannot be handed to the W exports).
bool Utf8ToU16(const std::string& text, std::u16string& out);
std::u16string U16(const std::string& text);  // lossy: invalid bytes -> U+FFFD
std::string Utf8(const char16_t* text);
std::string Utf8(const std::u16string& text);

// A fixed-width ANSI field of a record (ends at its first NUL or at width),
// shown as UTF-8: valid UTF-8 passes, other bytes appear as \xNN.
std::string AnsiField(const char* field, size_t width);

// Library text for a result code (VeskGetErrInfoW, else VeskGetErrInfo).
std::string ErrText(ResultCode code);
// Short English meaning of a result code ("" when unlisted).
std::string ErrMeaning(ResultCode code);
// Messages are Chinese when the locale's messages category is zh_*,
// English otherwise (LC_ALL, then LC_MESSAGES, then LANG).
bool ChineseMessages();
// The message in the locale's language.
inline std::string L(const std::string& english, const std::string& chinese) {
    return ChineseMessages() ? chinese : english;
}
// "1060 <text>": the library's text in Chinese, the English meaning otherwise.
std::string DescribeCode(ResultCode code);
// Both texts, whatever the locale.
Json CodeJson(ResultCode code);
// For codes that mean a peer did not answer: which socket or address was
// tried and how to start the development stack ("" for other codes).
std::string UnreachableHint(ResultCode code);
// The OS reason in words for an errno value, in the message language.
std::string OsReason(int error);

std::string AlgorithmName(uint32_t algorithm);
std::string CheckModeName(uint32_t checkMode);
std::string HumanBytes(uint64_t bytes);
std::string Hex32(uint32_t value, int digits = 8);
std::string HexBytes(const void* data, size_t bytes);
// Parses a decimal or 0x-prefixed unsigned 32-bit number.
bool ParseU32(const std::string& text, uint32_t& out);

// Random bytes from the kernel; `nonzero` redraws zero bytes (keys must not
// hold any). Empty on failure.
std::string RandomBytes(size_t count, bool nonzero);
// Key length in bytes the development keys use for an algorithm (0: unknown).
size_t DefaultKeyLength(uint32_t algorithm);
// Parses an algorithm given by number or name (seal, rc4, aes, sm4).
bool ParseAlgorithm(const std::string& text, uint32_t& out);

// Internet checksum (RFC 1071) of key bytes: how headers and the driver name a key.
uint16_t KeyCheckValue(const uint8_t* key, size_t length);

// ---- output ------------------------------------------------------------------

// Where results go. Text to stdout, failures to stderr; --json sends one
// JSON object per line to stdout. Writes are serialised with the progress bar.
struct Output {
    bool json = false;
    bool quiet = false;   // -q: failures and summaries only
    bool verbose = false; // -v: also what went well
    std::mutex mutex;
    // Called under the mutex before a line is written (clears a progress bar).
    std::function<void()> beforeWrite;

    // While set, Line leaves stdout to its buffer until Flush (or a line on
    // stderr): a run over many files then writes in blocks, not per line.
    std::atomic<bool> batch{false};

    void Line(const std::string& text);       // stdout
    void Error(const std::string& text);      // stderr, prefixed "vesk: "
    void Object(const Json& object);          // stdout, one line
    void Flush();
};
Output& Out();

// Reports a failed export: stderr line (text mode) with code and texts.
void ReportFailure(const std::string& what, ResultCode code);
// The same line for a path problem found before any export is called:
// "COMMAND PATH: no such file or folder", "...: is a folder". In JSON mode
// an object with "status": "failed". Returns true when it reported.
bool ReportPathProblem(const std::string& command, const std::string& path, bool folderIsProblem);
// "COMMAND SOURCE: DEST: 1065 target already exists" when DEST exists.
bool ReportTargetExists(const std::string& command, const std::string& source, const std::string& destination);

// ---- files -------------------------------------------------------------------

struct FileStat {
    bool exists = false;
    bool regular = false;
    bool directory = false;
    bool symlink = false;
    uint64_t size = 0;
};
FileStat StatPath(const std::string& path);
// Which files a walk takes: --include/--exclude globs, matched against the
// base name and against the path below the walked folder.
struct WalkFilter {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    bool Takes(const std::string& relative) const;     // files
    bool Excludes(const std::string& relative) const;  // folders: pruned by --exclude only
};
// Regular files below a folder, sorted, symbolic links not followed. The
// product's own folders and settings files are never entered (they are
// counted in `ownSkipped` when given). Names that cannot be listed are
// reported through `problems`.
std::vector<std::string> WalkFiles(const std::string& folder, std::vector<std::string>* problems,
                                   const WalkFilter* filter = nullptr, std::vector<std::string>* ownSkipped = nullptr);
// A folder or file that belongs to the product: the system folder, the
// relocation root, the development stack root, or a settings file by name.
// Returns the reason, "" when the path is the user's.
std::string ProductOwned(const std::string& path);
bool ReadWholeFile(const std::string& path, std::string& out);
// Writes a file with owner-only permissions (0600), replacing it.
bool WriteOwnerOnly(const std::string& path, const std::string& bytes);
bool WritePlain(const std::string& path, const std::string& bytes);
bool MakeDirs(const std::string& path, unsigned mode = 0755);

// Byte-exact form of a name that is not valid UTF-8: each invalid byte as
// \xNN ("" when the name is valid UTF-8).
std::string EscapedBytes(const std::string& name);
// Adds "path" (and "pathBytes" for a name that is not UTF-8) to a JSON object.
void PutPath(Json& j, const char* key, const std::string& path);

// Account name of the calling user.
std::string CurrentAccount();

// Reads the first 4096 bytes of a file; false when fewer exist.
bool ReadHeaderBlock(const std::string& path, std::vector<uint8_t>& block);

}  // namespace vesk
