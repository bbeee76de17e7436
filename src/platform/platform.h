// The only OS-facing interface of ZavikCore. Core code calls these functions
// in the terms of the Windows services it was designed against (share modes,
// moves that never replace, known folders by role, profile-style ini reads,
// named pipes, the filter port); posix/ emulates them, win32/ passes through.
//
// Error reporting mirrors GetLastError: a fallible call returns false (or a
// failure status) and leaves its system error code in LastError(). Every
// fallible call can be made to fail by fault injection (faults.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win_errors.h"

namespace zavik::platform {

// ---- errors -------------------------------------------------------------

// System error code of the last failed platform call on this thread
// (errno on POSIX, GetLastError on Windows).
int LastError();
void SetLastError(int error);

// Win32 error numbers the core tests for, as the platform reports them.
#if defined(_WIN32)
inline constexpr int kErrorPipeBusy = winerror::kPipeBusy;
inline constexpr int kErrorAlreadyExists = winerror::kAlreadyExists;
inline constexpr int kErrorNotRegular = winerror::kInvalidFunction;
inline constexpr int kErrorLocked = winerror::kLockViolation;
#else
inline constexpr int kErrorPipeBusy = 16;       // EBUSY
inline constexpr int kErrorAlreadyExists = 17;  // EEXIST
inline constexpr int kErrorNotRegular = 19;     // ENODEV
inline constexpr int kErrorLocked = 11;         // EWOULDBLOCK
#endif

// ---- paths and texts ------------------------------------------------------

// Separator used wherever the behaviour says backslash.
#if defined(_WIN32)
inline constexpr char16_t kPathSep = u'\\';
#else
inline constexpr char16_t kPathSep = u'/';
#endif

// ANSI code page of the process: Windows' CP_ACP; POSIX: the AnsiCodePage
// deployment setting (65001 UTF-8 by default, or 936 GBK).
uint32_t AnsiCodePage();

// Code-page conversion. False when the input is not valid in its code page.
bool AnsiToUtf16(const char* ansi, std::u16string& out);
bool AnsiToUtf16(const char* ansi, size_t bytes, std::u16string& out);
bool Utf16ToAnsi(const char16_t* text, std::string& out);
bool Utf16ToAnsi(const char16_t* text, size_t units, std::string& out);
bool GbkToUtf16(const char* gbk, std::u16string& out);
bool Utf8ToAnsi(const char* utf8, std::string& out);  // for texts written in the sources

// Debug-output channel (OutputDebugString; POSIX: ZAVIK_DEBUG_OUTPUT).
void DebugOutputA(const char* ansi);
void DebugOutputW(const char16_t* text);

// ---- memory ---------------------------------------------------------------

// Zero-filled allocation that fault injection can fail (Point::Alloc).
void* AllocZeroed(size_t bytes);
void Free(void* block);
// Wipe that the compiler cannot remove: the one used for every secret.
void SecureWipe(void* block, size_t bytes);
// Whole pages for keys and plain content: kept out of core dumps and locked
// in memory where the system allows (a refused lock is tolerated). Zeroed;
// null when no memory can be had (fault point Alloc). FreeSecret wipes the
// pages before it returns them; `bytes` is the size given to AllocSecret.
void* AllocSecret(size_t bytes);
void FreeSecret(void* block, size_t bytes);

// ---- files ----------------------------------------------------------------

enum FileAccess : uint32_t { kAccessRead = 1, kAccessWrite = 2, kAccessReadWrite = 3 };
enum ShareMode : uint32_t { kShareNone = 0, kShareRead = 1, kShareWrite = 2, kShareDelete = 4,
                            kShareAll = 7 };
enum class Disposition {
    OpenExisting,  // fail when missing
    OpenAlways,    // open, create when missing
    CreateAlways,  // create, or empty an existing file
    CreateNew,     // fail when the name exists
};
// Extra open flags.
enum OpenFlags : uint32_t {
    kOpenNone = 0,
    kOpenNoFollow = 1,    // never follow a symbolic link at the final name
    kOpenOwnerOnly = 2,   // a created file gets owner-only permissions
    kOpenAppend = 4,      // every write goes to the end of the file (FILE_APPEND_DATA)
};

class File {
public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();
    bool IsOpen() const { return handle_ != kInvalid; }
    intptr_t Native() const { return handle_; }
    // Closes the current handle (if any) and takes ownership of `handle`.
    void Adopt(intptr_t handle);
    // Gives up ownership without closing.
    intptr_t Release() {
        intptr_t handle = handle_;
        handle_ = kInvalid;
        return handle;
    }

private:
    static constexpr intptr_t kInvalid = -1;
    intptr_t handle_ = kInvalid;
};

// Share modes are honoured on Windows; POSIX has no mandatory sharing and
// accepts them as documentation of intent. Only regular files are opened:
// a folder, FIFO, socket or device fails at once (never blocking on it),
// a folder with EISDIR, anything else with kErrorNotRegular.
bool FileOpen(const char16_t* path, uint32_t access, uint32_t share, Disposition disposition,
              File& out, uint32_t flags = kOpenNone);
// Opens by an ANSI name directly (the A exports that do not convert). POSIX
// file names are bytes, so the name is used as it stands.
bool FileOpenAnsi(const char* path, uint32_t access, uint32_t share, Disposition disposition,
                  File& out, uint32_t flags = kOpenNone);
// Reads up to `bytes` at the current position; `got` < bytes only at end of file.
bool FileRead(File& file, void* buffer, uint32_t bytes, uint32_t* got);
// Writes all `bytes` at the current position.
bool FileWrite(File& file, const void* buffer, uint32_t bytes);
bool FileSeek(File& file, uint64_t offset);
bool FileSize(File& file, uint64_t* size);
bool FileFlush(File& file);
// Starts writing `bytes` of content from `offset` to disk without waiting
// for it (Linux: sync_file_range SYNC_FILE_RANGE_WRITE), so that a long
// write keeps the disk busy and the final flush finds little left to do.
// Only FileFlush makes data durable. Where the system or the file system
// has no such request, it succeeds doing nothing (Windows: its cache
// manager starts write-back by itself, and FlushFileBuffers at the end
// stays the durability point).
bool FileStartWriteBack(File& file, uint64_t offset, uint64_t bytes);
// Tells the system that a range of a file that was read will not be read
// again, so its cached pages may go now (posix_fadvise DONTNEED). Only a
// hint: nothing fails (Windows: nothing to do).
void FileDropCache(File& file, uint64_t offset, uint64_t bytes);
// POSIX permission bits (Windows: no-op success).
bool FileGetMode(File& file, uint32_t* mode);
bool FileSetMode(File& file, uint32_t mode);
bool FileClose(File& file);

// What the file engine compares and carries over. Times are nanoseconds
// since 1970 (Windows backends convert FILETIME); `changeTime` is the last
// change of content or attributes (st_ctime; Windows ChangeTime).
struct FileFacts {
    uint64_t volume = 0;  // device / volume serial number
    uint64_t fileId = 0;  // inode / file index
    uint64_t size = 0;
    int64_t changeTime = 0;
    int64_t modifyTime = 0;
    int64_t accessTime = 0;
    uint32_t owner = 0;  // uid (Windows: 0, ownership is not carried this way)
    uint32_t group = 0;  // gid (Windows: 0)
    uint32_t mode = 0;   // permission bits incl. set-id bits (Windows: 0)
    uint32_t links = 1;  // hard links to the file
    bool SameFile(const FileFacts& other) const {
        return volume == other.volume && fileId == other.fileId;
    }
};
// Facts of an open file (fstat; GetFileInformationByHandle).
bool FileQuery(File& file, FileFacts* out);
// Facts of the file a path names now, following a link as an open does.
bool PathQuery(const char16_t* path, FileFacts* out);
// Sets owner and group (fchown). Fails with the system's refusal when the
// process may not give the file to them. (Windows reports owner and group 0
// in FileQuery, so the engine never asks; its results keep the owner and
// rules of the folder they are created in.)
bool FileSetOwner(File& file, uint32_t owner, uint32_t group);
// Sets access and modification times (futimens; SetFileTime).
bool FileSetTimes(File& file, int64_t accessTime, int64_t modifyTime);
// Advisory lock on the file, held until it is closed (flock; Windows:
// LockFileEx on one byte far past any end of file, since Windows locks on
// content would make other readers' reads fail). Waits up to `timeoutMs`
// for another holder, then fails with kErrorLocked. Shared locks coexist.
bool FileLock(File& file, bool exclusive, uint32_t timeoutMs);

// Rename that fails when the target exists (never replaces).
bool MoveNoReplace(const char16_t* from, const char16_t* to);
// DeleteFile: files only, never folders.
bool FileDelete(const char16_t* path);
// PathFileExists: a file or folder of that name exists.
bool PathExists(const char16_t* path);

struct FileAttributes {
    bool directory = false;
    bool symlink = false;
    uint64_t size = 0;
};
// False when the attributes cannot be read (GetFileAttributes failing).
bool GetAttributes(const char16_t* path, FileAttributes* out);

// CreateDirectory: fails with kErrorAlreadyExists when it is there.
bool MakeDirectory(const char16_t* path, bool ownerOnly = false);
// Flushes a folder's entries to disk (POSIX fsync of the folder; Windows:
// FlushFileBuffers on it where the folder may be opened for writing).
bool FlushDirectory(const char16_t* folder);

struct DirEntry {
    std::u16string name;
    bool directory = false;
};
// FindFirstFile/FindNextFile over folder + "/*": like Windows, the listing
// starts with "." and "..". False when the folder cannot be listed.
bool ListDirectory(const char16_t* folder, std::vector<DirEntry>& out);

// GetLongPathName in place (POSIX: the path unchanged when it exists).
bool LongPathName(std::u16string& path);

// ---- known folders ---------------------------------------------------------

// Roles with their Windows special-folder ids where they have one.
enum class Folder : int {
    Desktop = 0,
    Documents = 5,
    Templates = 21,
    PublicDesktop = 25,
    AppData = 26,  // per-user roaming application data
    CommonAppData = 35,
    Windows = 36,
    ProgramFiles = 38,
    PublicTemplates = 45,
    PublicDocuments = 46,
    System = 1000,         // GetSystemDirectory
    System32Bit = 1001,    // GetSystemWow64Directory on a 64-bit system
    Temp = 1002,           // GetTempPath, with trailing separator
};
// Path of the folder, without trailing separator except Temp. `create`
// creates a missing folder where the platform does so. POSIX relocates every
// machine-wide folder below ZAVIK_ROOT.
bool KnownFolder(Folder folder, bool create, std::u16string& out);

// Full path of the calling process's executable (POSIX: /proc/self/exe; the
// ANSI form is the name's bytes as they stand).
bool ExecutablePath(std::u16string& out);
bool ExecutablePathAnsi(std::string& out);

// The operating system is 64-bit (native architecture x64, IA-64, aarch64...).
bool NativeIs64Bit();
// IsWow64Process: a 32-bit process on a 64-bit system.
bool IsWow64Process();

// ---- ini files (profile semantics) ----------------------------------------

// GetPrivateProfileString: value of key in section (case-insensitive names),
// `def` when missing, at most maxChars - 1 characters. ANSI texts.
std::string IniGetString(const char* path, const char* section, const char* key,
                         const char* def, size_t maxChars);
// Several values of one section with one read of the file: IniGetString with
// an empty default for each key, in the order of `keys`.
std::vector<std::string> IniGetStrings(const char* path, const char* section,
                                       const std::vector<const char*>& keys, size_t maxChars);
// GetPrivateProfileInt: the leading number of the value in C notation
// (optional sign, decimal or 0x hex; "55zz" is 55, "zz" is 0); `def` when the
// key is missing or its value is empty.
int32_t IniGetInt(const char* path, const char* section, const char* key, int32_t def);
// Key names of a section in file order, as GetPrivateProfileString with a
// null key name into a buffer of bufferBytes (names that do not fit are cut).
std::vector<std::string> IniGetKeys(const char* path, const char* section, size_t bufferBytes);
// ANSI path of the ini file `name` in a known folder (a settings file in the
// system folder), as the profile calls take it. False when the folder is
// unknown, the path does not convert, or it reaches MAX_PATH (260) bytes:
// the callers then read every value as missing.
bool FolderIniPath(Folder folder, const char16_t* name, std::string& out);

// ---- deployment settings -----------------------------------------------------

struct DeploySettings {
    std::optional<std::array<uint8_t, 16>> aesIv;
    std::optional<std::array<uint8_t, 16>> sm4Iv;
    std::optional<std::string> configKey;     // 32 ASCII characters
    std::optional<std::string> privRangeKey;  // 6 ASCII characters
    std::optional<uint32_t> listenerContext;
    uint32_t ansiCodePage = 65001;
    std::string portTransport = "fltmgr";
    // Most threads a whole-file operation ciphers on (1: no threads).
    std::optional<uint32_t> fileThreads;

    DeploySettings() = default;
    DeploySettings(const DeploySettings&) = default;
    DeploySettings& operator=(const DeploySettings&) = default;
    // The two keys are secrets: every reader of the settings releases them
    // wiped.
    ~DeploySettings() {
        if (configKey) SecureWipe(configKey->data(), configKey->size());
        if (privRangeKey) SecureWipe(privRangeKey->data(), privRangeKey->size());
    }
};
// ZavikDeploy.ini in the system folder, [Deployment]; one read of the file
// at every call. Malformed values count as missing (IVs: exactly 32 hex
// digits; keys: exactly 32 or 6 printable ASCII characters; context: decimal
// or 0x hex within 32 bits; code page: 65001 or 936; transport: fltmgr or
// pipe; file threads: a number from 1).
DeploySettings ReadDeploySettings();

// The settings of the current export call. Scopes nest on a thread: the
// values are taken at the first use inside the outermost scope, every use
// inside it sees those values, and they are released (the keys wiped) when
// it ends. Every export body runs inside one, so a call looks at the file at
// most once however many conversions or cipher set-ups it makes; a changed
// file takes effect at the next call. Constructing a scope reads nothing.
//
// settings() holds every value but the two keys, and comes from a copy of
// the last read kept for the process: the file is read again only when its
// identity, size or change times differ from that read's (or it was changed
// too recently for its times to tell). The keys are never kept beyond a
// scope: secrets() reads the whole file at its first use in the scope.
class DeploySettingsScope {
public:
    DeploySettingsScope() noexcept;
    ~DeploySettingsScope();
    DeploySettingsScope(const DeploySettingsScope&) = delete;
    DeploySettingsScope& operator=(const DeploySettingsScope&) = delete;
    const DeploySettings& settings() const;
    const DeploySettings& secrets() const;
    const DeploySettings* operator->() const { return &settings(); }
};

#if defined(ZAVIK_TEST_HOOKS)
// Test builds only: how long ago a settings file must have changed for its
// read to be kept (negative: the default, 3 s); forgets the kept read.
void SetSettingsSettledForTesting(int64_t nanoseconds);
#endif

// ---- clocks, GUIDs ---------------------------------------------------------

struct SystemTime {
    uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};
bool LocalTime(SystemTime* out);
bool UtcTime(SystemTime* out);
// Calendar fields <-> FILETIME (100 ns since 1601), no time-zone conversion.
bool SystemTimeToFileTime(const SystemTime& time, uint64_t* fileTime);
bool FileTimeToSystemTime(uint64_t fileTime, SystemTime* out);
// Local calendar time to seconds since 1970 UTC, the platform deciding on
// daylight saving (mktime). Fields are normalised (31 February -> 3 March).
bool LocalToUnixSeconds(int year, int month, int day, int hour, int minute, int second,
                        int64_t* out);
int64_t NowUnixSeconds();
// Version-4 GUID in its binary layout.
bool NewGuid(uint8_t out[16]);
void SleepMs(uint32_t milliseconds);

// ---- driver port (Filter Manager communication port) ----------------------

using PortHandle = intptr_t;
inline constexpr PortHandle kNoPort = -1;
// HRESULT-style statuses; negative is failure.
int32_t PortConnect(const char16_t* portName, const void* context, uint32_t contextSize,
                    PortHandle* out);
int32_t PortSend(PortHandle port, const void* request, uint32_t requestSize, void* reply,
                 uint32_t replyCapacity, uint32_t* bytesReturned);
// FilterGetMessage: waits for the next message (16-byte header + payload).
int32_t PortGetMessage(PortHandle port, void* buffer, uint32_t bufferSize);
void PortClose(PortHandle port);

// ---- tray pipe -------------------------------------------------------------

// Account name of the interactive (console) user; false when there is none or
// it does not fit in `capacity` units including the terminator. POSIX: the
// one line of ROOT/run/zavik/console-user, trusted only when that file is
// owned by root or the caller and writable by nobody else.
bool ConsoleAccountName(char16_t* buffer, uint32_t capacity);
using PipeHandle = intptr_t;
inline constexpr PipeHandle kNoPipe = -1;
// WaitNamedPipe: true once an instance may be connected. POSIX: a missing
// socket or one without a listener fails at once; a full backlog is waited
// for up to `timeoutMs`.
bool PipeWait(const char16_t* pipeName, uint32_t timeoutMs);
// CreateFile on the pipe for reading; busy instances fail with kErrorPipeBusy.
// POSIX: the server must run as the account the name ends with (after
// "CtxTrayIconPipe") or as root, else the open fails with EACCES.
bool PipeOpen(const char16_t* pipeName, PipeHandle* out);
// One read of at most `bytes`, reading until end of stream or `bytes`,
// bounded by `timeoutMs` (ETIMEDOUT). A server that closes without writing
// fails the read (EPIPE), as a broken pipe does on Windows.
bool PipeRead(PipeHandle pipe, void* buffer, uint32_t bytes, uint32_t* got, uint32_t timeoutMs);
void PipeClose(PipeHandle pipe);

// ---- TCP client --------------------------------------------------------------

using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;
// IPv4 dotted address only (no name resolution); fails after `timeoutMs`.
bool TcpConnect(const char* ipv4, uint16_t port, uint32_t timeoutMs, Socket* out);
// Sends all `bytes` within `timeoutMs`.
bool TcpSend(Socket socket, const void* data, uint32_t bytes, uint32_t timeoutMs);
// One receive: `got` 0 means the peer closed. False on error or time-out.
bool TcpRecv(Socket socket, void* buffer, uint32_t bytes, uint32_t* got, uint32_t timeoutMs);
void TcpClose(Socket socket);

// ---- service manager and registry -----------------------------------------

using ServiceHandle = intptr_t;
inline constexpr ServiceHandle kNoService = -1;
inline constexpr int kErrorServiceExists = winerror::kServiceExists;
inline constexpr int kErrorServiceRunning = winerror::kServiceAlreadyRunning;

// Windows service values (SERVICE_FILE_SYSTEM_DRIVER, SERVICE_SYSTEM_START,
// SERVICE_ERROR_IGNORE ...).
inline constexpr uint32_t kServiceFileSystemDriver = 2;
inline constexpr uint32_t kServiceSystemStart = 1;
inline constexpr uint32_t kServiceErrorIgnore = 0;

struct ServiceConfig {
    std::u16string name;
    std::u16string displayName;
    std::u16string imagePath;
    std::u16string loadOrderGroup;
    std::vector<std::u16string> dependencies;
    uint32_t serviceType = kServiceFileSystemDriver;
    uint32_t startType = kServiceSystemStart;
    uint32_t errorControl = kServiceErrorIgnore;
};
// POSIX: the service record is the folder ROOT/etc/zavik/services/<name>
// holding the registry values of the service key (file "values", one
// "Name=REG_TYPE:data" line each), with its subkeys as subfolders. Starting
// runs the image path as a daemon (no shell, no arguments, the caller's
// environment) and keeps "pid starttime" in ROOT/run/zavik/<name>.pid;
// stopping sends SIGTERM and waits briefly. Errors are Win32 numbers
// (1073 exists, 1056 running, 1060 missing, 1062 not running).
bool ScmOpen(ServiceHandle* out);
bool ServiceCreate(ServiceHandle scm, const ServiceConfig& config, ServiceHandle* out);
bool ServiceOpen(ServiceHandle scm, const char16_t* name, ServiceHandle* out);
bool ServiceStart(ServiceHandle service);
bool ServiceStop(ServiceHandle service);
bool ServiceDelete(ServiceHandle service);
void ServiceClose(ServiceHandle handle);

using RegKey = intptr_t;
inline constexpr RegKey kNoRegKey = -1;
// RegCreateKeyEx: key below the machine hive (HKLM), created when missing; names use
// backslashes. POSIX keeps only the keys below
// "SYSTEM\CurrentControlSet\Services\" (in the service folders above).
bool RegCreateSubKey(const char16_t* subKey, RegKey* out);
bool RegSetString(RegKey key, const char16_t* name, const char16_t* value);
bool RegSetDword(RegKey key, const char16_t* name, uint32_t value);
bool RegFlush(RegKey key);
void RegClose(RegKey key);

}  // namespace zavik::platform
