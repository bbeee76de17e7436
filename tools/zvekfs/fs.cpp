// Serves a folder through the low-level FUSE interface and shows an encrypted file in one of two
// views: deciphered for callers the policy accepts, stored bytes for the rest. A lookup picks the
// view from the calling process and gives the kernel a node; an open turns that node into a handle
// with its own descriptor and, for the plain view, a cipher engine keyed from the header. Plain
// reads and writes run under the node's content lock. Writes mark the node dirty, and a later
// flush, fsync or release reseals the header. Start must succeed before Serve is called.
#define FUSE_USE_VERSION 314
#include "fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>

#include "content_map.h"
#include "crypto/cipher.h"
#include "enfile/create.h"
#include "enfile/header.h"
#include "platform/port_wire.h"

namespace zavik::zvekfs {
namespace {

// Names of regular files are never cached, so that every path walk picks
// the caller's view; the other names and every inode's attributes may be,
// because each inode has one meaning.
constexpr double kFileEntryTimeout = 0.0;
constexpr double kOtherEntryTimeout = 1.0;
constexpr double kAttrTimeout = 1.0;
// Reaching this count empties the whole classification cache; the price is one fresh header read
// per file, and no eviction order has to be kept.
constexpr size_t kClassCacheLimit = 100000;

// One inode as the kernel knows it, in one view. An encrypted file can have two nodes at once that
// share dev and ino and differ in `plain`. The node's address is its inode number, so it must stay
// in place until the kernel has forgotten its lookups.
struct Node {
    // Pins the object across renames and unlinks. An O_PATH descriptor cannot read or write, so
    // content access reopens it through ProcPath.
    int fd = -1;  // O_PATH | O_NOFOLLOW
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
    bool plain = false;  // the plain view of an encrypted file
    // Maintained on stored-view nodes, where it blocks opens for writing and size changes; a plain
    // node leaves it false.
    std::atomic<bool> encrypted{false};  // stored bytes start with a header
    uint64_t nlookup = 0;                // under the table lock
    // Chunks are rewritten whole and the size comes from fstat, so a reader must not run in the
    // middle of a write. Where both locks are needed, this one is taken before the handle's
    // engineMutex.
    std::shared_mutex content;           // plain view: read-modify-write against reads
    // Set when plain content or size changes and cleared by Reseal, so that many writes cost one
    // header rewrite.
    std::atomic<bool> dirty{false};      // header size/CRC to reseal
};

// One open file. fi->fh carries its address from open or create to release, which closes `fd` and
// deletes the handle. Stored-view handles leave the key and the engine unset.
struct Handle {
    int fd = -1;
    bool plain = false;
    bool writable = false;
    std::shared_ptr<const ContentKey> key;  // kept when the driver drops its keys
    CipherEngine engine;
    // Several threads may carry requests for the same handle at once and they share its one
    // engine, so reads, writes and resizes hold this while they use it.
    std::mutex engineMutex;
};

struct DirHandle {
    DIR* dir = nullptr;
    // Position up to which entries have been handed out; a request for any other offset needs a
    // seek.
    off_t offset = 0;
    // An entry already taken from `dir` that did not fit the last reply. It points into the
    // stream's own storage, so it is valid until the next readdir and is dropped on a seek.
    dirent* pending = nullptr;
};

// Positional I/O on a borrowed descriptor: it is not closed here, and its file position is neither
// used nor moved, so threads can share it. Errors come back as -errno, while the methods of
// Mount::State return positive errno values, hence the sign flips where the two meet.
class FdFile final : public StoredFile {
public:
    explicit FdFile(int fd) : fd_(fd) {}
    ssize_t ReadAt(uint8_t* buffer, size_t count, uint64_t offset) override {
        // pread may deliver less than asked, so the loop resumes at `done`: if 4096 bytes are
        // wanted and 1000 arrive, the next call asks for 3096 at offset + 1000. End of file stops
        // it with a short count, which is how callers notice an incomplete header.
        size_t done = 0;
        while (done < count) {
            ssize_t n = pread(fd_, buffer + done, count - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return -errno;
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }
    int WriteAt(const uint8_t* buffer, size_t count, uint64_t offset) override {
        // Partial writes resume the same way. An error after some bytes went out still returns
        // -errno, so the caller learns nothing about how much was stored.
        size_t done = 0;
        while (done < count) {
            ssize_t n = pwrite(fd_, buffer + done, count - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return -errno;
            }
            done += static_cast<size_t>(n);
        }
        return 0;
    }
    int Resize(uint64_t size) override { return ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : -errno; }

private:
    int fd_;
};

struct ClassKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const ClassKey& o) const { return dev == o.dev && ino == o.ino; }
};
struct ClassKeyHash {
    size_t operator()(const ClassKey& k) const { return std::hash<uint64_t>()(k.ino * 31 + k.dev); }
};
// The verdict holds while both times and the size match. ctime is compared as well because a
// program can set mtime back after a write, but not ctime.
struct ClassEntry {
    timespec mtime, ctime;
    off_t size;
    bool encrypted;
};

// Opening this path reopens the very object behind `fd`, even after a rename, with new access
// flags. That is how an O_PATH descriptor leads to one that can read or write.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// State shared by all serving threads, reached through the session's user data. tableMutex guards
// both maps and the lookup counts; it is not held during header reads or while a content lock is
// taken.
struct Mount::State {
    MountOptions options;
    fuse_session* session = nullptr;
    std::atomic<bool> serving{false};
    Node root;

    std::mutex tableMutex;
    // Keyed by device, inode and view, so the two views of one file have separate entries. The
    // root is not in here.
    std::map<std::tuple<dev_t, ino_t, bool>, Node*> nodes;
    std::unordered_map<ClassKey, ClassEntry, ClassKeyHash> classes;

    // Inode numbers are node addresses, except FUSE_ROOT_ID, which stands for the embedded root.
    // The cast is valid as long as the kernel's lookup count keeps the node alive.
    Node* NodeOf(fuse_ino_t ino) {
        return ino == FUSE_ROOT_ID ? &root : reinterpret_cast<Node*>(static_cast<uintptr_t>(ino));
    }
    fuse_ino_t IdOf(Node* node) {
        return node == &root ? FUSE_ROOT_ID : static_cast<fuse_ino_t>(reinterpret_cast<uintptr_t>(node));
    }

    // Asks for the object's present path, so a report made after a rename names the new place.
    // readlink adds no terminator, hence the explicit length; failure gives an empty string.
    std::string PathOf(int fd) {
        char buffer[PATH_MAX];
        ssize_t n = readlink(ProcPath(fd).c_str(), buffer, sizeof buffer - 1);
        if (n <= 0) return {};
        return std::string(buffer, static_cast<size_t>(n));
    }

    void Report(Event event, pid_t pid, const std::string& path) {
        if (!options.report) return;
        // The 9 bytes set aside are the event, the pid and a closing zero. A path of 5 characters
        // makes a payload of 14 bytes: event in 0 to 3, pid in 4 to 7, path in 8 to 12, zero in
        // 13. A longer path than fits is cut at its end.
        const size_t length = std::min(portwire::kMaxListenerPayload - 9, path.size());
        std::vector<uint8_t> payload(8 + length + 1, 0);
        PutLe32(payload.data(), event);
        PutLe32(payload.data() + 4, static_cast<uint32_t>(pid));
        std::memcpy(payload.data() + 8, path.data(), length);
        options.report(payload);
    }

    // Whether a regular file's stored bytes start with a header; cached per
    // file while its times and size stay.
    bool HasHeader(int pathFd, const struct stat& st) {
        // Too short to hold a header: answered without opening the file and without taking a cache
        // slot.
        if (st.st_size < static_cast<off_t>(kHeaderSize)) return false;
        ClassKey key{st.st_dev, st.st_ino};
        {
            std::lock_guard<std::mutex> lock(tableMutex);
            auto it = classes.find(key);
            if (it != classes.end() && SameTime(it->second.mtime, st.st_mtim) &&
                SameTime(it->second.ctime, st.st_ctim) && it->second.size == st.st_size) {
                return it->second.encrypted;
            }
        }
        // The lock is released during the file read so that a slow disk does not stall other
        // lookups. Two threads may then classify the same file, which costs a second read.
        bool encrypted = false;
        int fd = open(ProcPath(pathFd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            EnFileHeader header;
            FdFile file(fd);
            encrypted = file.ReadAt(reinterpret_cast<uint8_t*>(&header), sizeof header, 0) ==
                            static_cast<ssize_t>(sizeof header) &&
                        IsEnFileHeader(&header);
            close(fd);
        }
        std::lock_guard<std::mutex> lock(tableMutex);
        if (classes.size() >= kClassCacheLimit) classes.clear();
        // Filed under the stat taken before the header was read, so a later change to the file
        // shows up as a mismatch and leads to a new read.
        classes[key] = ClassEntry{st.st_mtim, st.st_ctim, st.st_size, encrypted};
        return encrypted;
    }

    // Takes back `count` lookups, which the kernel may return in groups: with nlookup at 3, a
    // count of 2 leaves 1, and a further 1 closes the descriptor and frees the node. Erasing and
    // deleting under the lock keeps MakeEntry from handing out a node that is going away. The root
    // is not counted, as it lives as long as the mount.
    void Forget(Node* node, uint64_t count) {
        if (node == &root) return;
        std::lock_guard<std::mutex> lock(tableMutex);
        if (node->nlookup > count) {
            node->nlookup -= count;
            return;
        }
        nodes.erase({node->dev, node->ino, node->plain});
        close(node->fd);
        delete node;
    }

    // The other view's inode, if the kernel knows one.
    fuse_ino_t TwinOf(Node* node) {
        std::lock_guard<std::mutex> lock(tableMutex);
        auto it = nodes.find({node->dev, node->ino, !node->plain});
        return it == nodes.end() ? 0 : IdOf(it->second);
    }

    // To the kernel the two views are unrelated inodes, so a write through one leaves old pages
    // cached for the other. Offset 0 with length 0 drops the twin's whole cached content.
    void InvalidateTwin(Node* node) {
        fuse_ino_t twin = TwinOf(node);
        if (twin != 0) fuse_lowlevel_notify_inval_inode(session, twin, 0, 0);
    }

    // Hides the header page: 14096 stored bytes show as 10000, and a file of 4096 bytes or fewer
    // shows as empty.
    static void PlainAttr(struct stat* st) { st->st_size = static_cast<off_t>(PlainSizeOf(st->st_size)); }

    // Finds or makes the node of `fd` (taken over) in the caller's view.
    int MakeEntry(fuse_req_t req, int fd, fuse_entry_param* entry, bool forcePlain = false) {
        // From here on `fd` is no longer the caller's: it is closed on error, closed when a node
        // already exists, and kept by the node when a new one is made.
        struct stat st;
        if (fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
            int error = errno;
            close(fd);
            return error;
        }
        bool encrypted = false;
        bool plain = forcePlain;
        // The same name can give two processes different nodes, because the calling pid takes part
        // in the choice. HasHeader locks tableMutex itself, so this has to come before the lock
        // below.
        if (S_ISREG(st.st_mode) && !forcePlain) {
            encrypted = HasHeader(fd, st);
            plain = encrypted && options.policy->ViewsOn() &&
                    options.policy->IsTrusted(fuse_req_ctx(req)->pid);
        }
        if (forcePlain) encrypted = true;
        Node* node = nullptr;
        {
            std::lock_guard<std::mutex> lock(tableMutex);
            auto it = nodes.find({st.st_dev, st.st_ino, plain});
            if (it != nodes.end()) {
                node = it->second;
                close(fd);
            } else {
                node = new Node;
                node->fd = fd;
                node->dev = st.st_dev;
                node->ino = st.st_ino;
                node->type = st.st_mode & S_IFMT;
                node->plain = plain;
                nodes[{st.st_dev, st.st_ino, plain}] = node;
            }
            // Each entry handed to the kernel adds one, and forget requests give them back. If an
            // error is replied after this step, the count must be undone with Forget, as OpCreate
            // does when the open fails.
            ++node->nlookup;
            // A stored-view node can outlive a change of the file's content, so each lookup
            // refreshes the flag.
            if (!plain) node->encrypted = encrypted;
        }
        std::memset(entry, 0, sizeof *entry);
        entry->ino = IdOf(node);
        entry->attr = st;
        if (plain) PlainAttr(&entry->attr);
        entry->attr_timeout = kAttrTimeout;
        entry->entry_timeout = S_ISREG(st.st_mode) ? kFileEntryTimeout : kOtherEntryTimeout;
        return 0;
    }

    // O_PATH with O_NOFOLLOW opens a symbolic link itself, so a link becomes a node of its own and
    // the kernel, not the daemon, resolves it.
    int Lookup(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_entry_param* entry) {
        int fd = openat(NodeOf(parent)->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        return MakeEntry(req, fd, entry);
    }

    // Reads and checks the header of a plain view and readies `handle`'s
    // engine; EACCES (reported) without the key or with a broken header.
    int ReadyPlain(fuse_req_t req, Node* node, int fd, Handle* handle) {
        // `fd` stays open whatever the result; closing it after a failure is the caller's job. A
        // failed read returns its own errno, and a cipher that cannot be started gives EIO.
        EnFileHeader header;
        FdFile file(fd);
        ssize_t n = file.ReadAt(reinterpret_cast<uint8_t*>(&header), sizeof header, 0);
        if (n < 0) return static_cast<int>(-n);
        pid_t pid = fuse_req_ctx(req)->pid;
        if (n != static_cast<ssize_t>(sizeof header) || !IsEnFileHeader(&header) || !HeaderCrcValid(&header)) {
            Report(kEventBadHeader, pid, PathOf(node->fd));
            return EACCES;
        }
        auto key = options.policy->KeyFor(header.keyCheckValue, header.algorithm, header.keyLength);
        if (!key) {
            Report(kEventNoKey, pid, PathOf(node->fd));
            return EACCES;
        }
        if (!CipherInit(handle->engine, key->bytes.data(), static_cast<uint32_t>(key->bytes.size()),
                        key->algorithm)) {
            return EIO;
        }
        handle->key = std::move(key);
        return 0;
    }

    int Reseal(Node* node, int fd) {
        // The flag is cleared before the work and set again if the header write fails, so a later
        // flush, fsync or release tries again. Callers hold the content lock exclusively, which
        // keeps the size from fstat true while the header is rewritten: 14096 stored bytes put
        // 10000 into it.
        if (!node->dirty.exchange(false)) return 0;
        struct stat st;
        if (fstat(fd, &st) != 0) return errno;
        FdFile file(fd);
        int rc = ResealHeader(file, PlainSizeOf(st.st_size));
        if (rc != 0) {
            node->dirty = true;
            return -rc;
        }
        return 0;
    }

    // Opens `node` for the caller; EACCES for a plain view the caller may not
    // have and for writes into an encrypted file through the stored view.
    int Open(fuse_req_t req, Node* node, int flags, Handle** out) {
        const pid_t pid = fuse_req_ctx(req)->pid;
        // O_TRUNC destroys content even when the access mode is read-only, so it counts as
        // writing.
        const bool wantsWrite = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
        auto handle = std::make_unique<Handle>();
        handle->plain = node->plain;
        handle->writable = wantsWrite;
        if (node->plain) {
            // A plain inode can be reached without a lookup (/proc/PID/fd/N):
            // check the caller again.
            if (!options.policy->ViewsOn() || !options.policy->IsTrusted(pid)) return EACCES;
            // A write that covers part of a chunk must first read and decipher the rest of it, so
            // write-only access becomes read-write.
            const int access = (flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR;
            // These flags must not reach the stored file. O_TRUNC would cut off the header,
            // O_DIRECT would demand aligned buffers, and on Linux O_APPEND makes pwrite ignore its
            // offset, which would misplace rewritten chunks. Appending still works because the
            // kernel sends each write with its offset.
            const int keep = flags & ~(O_ACCMODE | O_APPEND | O_TRUNC | O_CREAT | O_EXCL | O_NOCTTY | O_DIRECT);
            handle->fd = open(ProcPath(node->fd).c_str(), keep | access | O_CLOEXEC);
            if (handle->fd < 0) return errno;
            int rc = ReadyPlain(req, node, handle->fd, handle.get());
            if (rc == 0 && (flags & O_TRUNC) != 0) {
                std::unique_lock<std::shared_mutex> lock(node->content);
                FdFile file(handle->fd);
                // Keeps the 4096-byte header page and drops the rest, so the plain size becomes 0.
                // Resealing right away records that size even if nothing is written later.
                rc = -file.Resize(kStoredHeaderSize);
                if (rc == 0) {
                    node->dirty = true;
                    rc = Reseal(node, handle->fd);
                }
                lock.unlock();
                InvalidateTwin(node);
            }
            if (rc != 0) {
                close(handle->fd);
                return rc;
            }
        } else {
            if (node->type == S_IFREG && wantsWrite && node->encrypted) {
                // A write through the stored view would destroy the file for everybody.
                Report(kEventUntrustedWrite, pid, PathOf(node->fd));
                return EACCES;
            }
            // The object exists already, so the creation flags are removed; O_EXCL would make the
            // open fail. O_APPEND and O_TRUNC may pass here because stored offsets are the
            // caller's own.
            handle->fd = open(ProcPath(node->fd).c_str(), (flags & ~(O_CREAT | O_EXCL | O_NOCTTY)) | O_CLOEXEC);
            if (handle->fd < 0) return errno;
        }
        *out = handle.release();
        return 0;
    }
};

namespace {

// Valid because Start passes the state as user data when it creates the session.
Mount::State* StateOf(fuse_req_t req) { return static_cast<Mount::State*>(fuse_req_userdata(req)); }
Handle* HandleOf(fuse_file_info* fi) { return reinterpret_cast<Handle*>(static_cast<uintptr_t>(fi->fh)); }

void ReplyEntryOrError(fuse_req_t req, int error, const fuse_entry_param& entry) {
    if (error != 0) {
        fuse_reply_err(req, error);
    } else {
        fuse_reply_entry(req, &entry);
    }
}

// New objects belong to the caller; the group follows a set-group-id folder.
void GiveToCaller(fuse_req_t req, int parentFd, int fd, const char* name, int flags) {
    // The daemon creates objects under its own identity, so the owner is set afterwards: through
    // `fd` when the new object is open, otherwise by name inside the parent with `flags` deciding
    // about links.
    const fuse_ctx* ctx = fuse_req_ctx(req);
    struct stat parent;
    gid_t gid = ctx->gid;
    if (fstatat(parentFd, "", &parent, AT_EMPTY_PATH) == 0 && (parent.st_mode & S_ISGID) != 0) {
        gid = parent.st_gid;
    }
    int rc = fd >= 0 ? fchown(fd, ctx->uid, gid) : fchownat(parentFd, name, ctx->uid, gid, flags);
    (void)rc;  // a file system without owners keeps the daemon's
}

void OpInit(void*, fuse_conn_info* conn) {
    // Pages written through a plain inode must reach the daemon at once and
    // with the caller known; no writeback cache.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // Lets the kernel drop an inode's cached pages when its refreshed size or modification time
    // differs, which also covers changes made directly in the folder underneath.
    conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    // Fewer, larger requests: the cipher works per 4096-byte chunk anyway.
    conn->max_write = 1 << 20;
    // At most 64 background requests are in flight; from 48 on the kernel regards the mount as
    // congested.
    conn->max_background = 64;
    conn->congestion_threshold = 48;
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_entry_param entry;
    int error = StateOf(req)->Lookup(req, parent, name, &entry);
    ReplyEntryOrError(req, error, entry);
}

// The kernel expects no answer to a forget; fuse_reply_none just releases the request.
void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    Mount::State* s = StateOf(req);
    s->Forget(s->NodeOf(ino), nlookup);
    fuse_reply_none(req);
}

void OpForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    Mount::State* s = StateOf(req);
    for (size_t i = 0; i < count; ++i) s->Forget(s->NodeOf(forgets[i].ino), forgets[i].nlookup);
    fuse_reply_none(req);
}

// Works from the node's own descriptor, so it needs no open handle and still answers for a file
// that has been unlinked.
void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Mount::State* s = StateOf(req);
    Node* node = s->NodeOf(ino);
    struct stat st;
    if (fstatat(node->fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    if (node->plain) Mount::State::PlainAttr(&st);
    fuse_reply_attr(req, &st, kAttrTimeout);
}

// Changes the plain size of a plain view; without an open handle the key
// comes from the header.
int TruncatePlainNode(Mount::State* s, fuse_req_t req, Node* node, Handle* handle, uint64_t size) {
    // Growing enciphers zeros and so needs an engine and write access. A missing or read-only
    // handle is therefore replaced by a temporary read-write one, which is closed again before
    // returning.
    int fd = handle != nullptr && handle->writable ? handle->fd : -1;
    std::unique_ptr<Handle> own;
    if (fd < 0) {
        own = std::make_unique<Handle>();
        own->fd = open(ProcPath(node->fd).c_str(), O_RDWR | O_CLOEXEC);
        if (own->fd < 0) return errno;
        int rc = s->ReadyPlain(req, node, own->fd, own.get());
        if (rc != 0) {
            close(own->fd);
            return rc;
        }
        handle = own.get();
        fd = own->fd;
    }
    int rc = 0;
    {
        // The size is read under the lock, since another write could change it in between. From a
        // plain size of 10000, a new size of 5000 cuts the stored file to 9096 bytes, while 12000
        // rewrites the chunk at 8192 with 2000 zeros added.
        std::unique_lock<std::shared_mutex> lock(node->content);
        struct stat st;
        if (fstat(fd, &st) != 0) {
            rc = errno;
        } else {
            FdFile file(fd);
            std::lock_guard<std::mutex> engineLock(handle->engineMutex);
            rc = -TruncatePlain(handle->engine, file, PlainSizeOf(st.st_size), size);
            if (rc == 0) {
                // truncate(2) is followed by no flush: reseal now.
                node->dirty = true;
                rc = s->Reseal(node, fd);
            }
        }
    }
    if (own) close(own->fd);
    s->InvalidateTwin(node);
    return rc;
}

void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
    // The changes are applied in a fixed order up to the first error, and those already made stay
    // in effect. Times come last because a resize updates the modification time and would
    // overwrite a requested one.
    Mount::State* s = StateOf(req);
    Node* node = s->NodeOf(ino);
    Handle* handle = fi != nullptr ? HandleOf(fi) : nullptr;
    // fchmod, ftruncate and futimens refuse an O_PATH descriptor, so without an open handle the
    // calls go through this path.
    const std::string proc = ProcPath(node->fd);
    int error = 0;
    if ((toSet & FUSE_SET_ATTR_MODE) && node->type != S_IFLNK) {
        if (chmod(proc.c_str(), attr->st_mode) != 0) error = errno;
    }
    if (error == 0 && (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
        // An id of -1 tells fchownat to leave that owner or group unchanged.
        uid_t uid = (toSet & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
        gid_t gid = (toSet & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
        if (fchownat(node->fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) error = errno;
    }
    if (error == 0 && (toSet & FUSE_SET_ATTR_SIZE)) {
        if (node->plain) {
            error = TruncatePlainNode(s, req, node, handle, static_cast<uint64_t>(attr->st_size));
        } else if (node->encrypted) {
            s->Report(kEventUntrustedWrite, fuse_req_ctx(req)->pid, s->PathOf(node->fd));
            error = EACCES;
        } else if (handle != nullptr) {
            if (ftruncate(handle->fd, attr->st_size) != 0) error = errno;
        } else if (truncate(proc.c_str(), attr->st_size) != 0) {
            error = errno;
        }
    }
    if (error == 0 && (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) && node->type != S_IFLNK) {
        timespec times[2];
        // Both start as "leave alone", so a request for one time does not disturb the other.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_nsec = UTIME_OMIT;
        if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
            times[0].tv_nsec = UTIME_NOW;
        } else if (toSet & FUSE_SET_ATTR_ATIME) {
            times[0] = attr->st_atim;
        }
        if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
            times[1].tv_nsec = UTIME_NOW;
        } else if (toSet & FUSE_SET_ATTR_MTIME) {
            times[1] = attr->st_mtim;
        }
        int rc = handle != nullptr ? futimens(handle->fd, times) : utimensat(AT_FDCWD, proc.c_str(), times, 0);
        if (rc != 0) error = errno;
    }
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    // Replies with attributes read after the changes, and with the plain size for a plain node.
    OpGetattr(req, ino, fi);
}

void OpReadlink(fuse_req_t req, fuse_ino_t ino) {
    // One byte more than readlinkat may fill, so the terminator fits even when the target takes
    // PATH_MAX bytes.
    char buffer[PATH_MAX + 1];
    ssize_t n = readlinkat(StateOf(req)->NodeOf(ino)->fd, "", buffer, PATH_MAX);
    if (n < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    buffer[n] = 0;
    fuse_reply_readlink(req, buffer);
}

// Common ending for mknod, mkdir and symlink. `made` is the result of the system call and errno is
// read here, so nothing that changes errno may come between the two.
void FinishMade(fuse_req_t req, fuse_ino_t parent, const char* name, int made) {
    Mount::State* s = StateOf(req);
    if (made != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    // Ownership is set before the lookup so that the attributes in the reply already show the new
    // owner.
    GiveToCaller(req, s->NodeOf(parent)->fd, -1, name, AT_SYMLINK_NOFOLLOW);
    fuse_entry_param entry;
    int error = s->Lookup(req, parent, name, &entry);
    ReplyEntryOrError(req, error, entry);
}

void OpMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    FinishMade(req, parent, name, mknodat(StateOf(req)->NodeOf(parent)->fd, name, mode, rdev));
}

void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    FinishMade(req, parent, name, mkdirat(StateOf(req)->NodeOf(parent)->fd, name, mode));
}

void OpSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    FinishMade(req, parent, name, symlinkat(link, StateOf(req)->NodeOf(parent)->fd, name));
}

// A node of the removed file stays usable, because its descriptor keeps the inode alive until the
// kernel forgets it.
void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_reply_err(req, unlinkat(StateOf(req)->NodeOf(parent)->fd, name, 0) == 0 ? 0 : errno);
}

void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_reply_err(req, unlinkat(StateOf(req)->NodeOf(parent)->fd, name, AT_REMOVEDIR) == 0 ? 0 : errno);
}

void OpRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
    // The node table needs no update: nodes are keyed by inode and hold descriptors, not paths.
    // `flags` goes to renameat2 as it is, so exchange and no-replace renames behave as they do
    // underneath.
    Mount::State* s = StateOf(req);
    int rc = renameat2(s->NodeOf(parent)->fd, name, s->NodeOf(newParent)->fd, newName, flags);
    fuse_reply_err(req, rc == 0 ? 0 : errno);
}

void OpLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
    Mount::State* s = StateOf(req);
    // The empty name with AT_EMPTY_PATH links the node's own object, whatever it is called by now.
    int rc = linkat(s->NodeOf(ino)->fd, "", s->NodeOf(newParent)->fd, newName, AT_EMPTY_PATH);
    if (rc != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    fuse_entry_param entry;
    int error = s->Lookup(req, newParent, newName, &entry);
    ReplyEntryOrError(req, error, entry);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Mount::State* s = StateOf(req);
    Handle* handle = nullptr;
    int error = s->Open(req, s->NodeOf(ino), fi->flags, &handle);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    fi->fh = reinterpret_cast<uintptr_t>(handle);
    fi->keep_cache = 1;  // pages are per view, and the other view's writes invalidate them
    // If the reply cannot be delivered, the kernel has no open file and will send no release, so
    // the handle has to be freed here.
    if (fuse_reply_open(req, fi) != 0) {
        close(handle->fd);
        delete handle;
    }
}

void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    Mount::State* s = StateOf(req);
    Node* dir = s->NodeOf(parent);
    const pid_t pid = fuse_req_ctx(req)->pid;
    const std::string path = s->PathOf(dir->fd) + "/" + name;
    // Decided before the file exists, from its future path and the caller. If either check says
    // no, an ordinary file is created.
    const bool encrypt = s->options.policy->EncryptNew(path) && s->options.policy->IsTrusted(pid);
    const int keep = fi->flags & ~(O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_NOCTTY | O_DIRECT);
    const int access = encrypt ? O_RDWR : (fi->flags & O_ACCMODE);
    // O_EXCL is added even when the caller did not ask for it: success then proves that the file
    // is new. Without it, the header could be written over the first bytes of an existing file.
    // EEXIST is sorted out below.
    int fd = openat(dir->fd, name, keep | access | O_CREAT | O_EXCL | O_CLOEXEC | (encrypt ? 0 : fi->flags & O_APPEND),
                    mode);
    if (fd < 0 && errno == EEXIST && (fi->flags & O_EXCL) == 0) {
        // An existing file: opened as any other, in the caller's view.
        fuse_entry_param entry;
        int error = s->Lookup(req, parent, name, &entry);
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
        Handle* handle = nullptr;
        error = s->Open(req, s->NodeOf(entry.ino), fi->flags, &handle);
        if (error != 0) {
            // Lookup counted an entry that the kernel will not receive with an error reply, so
            // that one count is given back.
            s->Forget(s->NodeOf(entry.ino), 1);
            fuse_reply_err(req, error);
            return;
        }
        fi->fh = reinterpret_cast<uintptr_t>(handle);
        fi->keep_cache = 1;
        if (fuse_reply_create(req, &entry, fi) != 0) {
            close(handle->fd);
            delete handle;
        }
        return;
    }
    if (fd < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    GiveToCaller(req, dir->fd, fd, name, 0);
    auto handle = std::make_unique<Handle>();
    handle->fd = fd;
    handle->writable = true;
    // Every failure from here on removes the name again, so that no half-made file is left behind.
    auto fail = [&](int error) {
        unlinkat(dir->fd, name, 0);
        close(fd);
        fuse_reply_err(req, error);
    };
    if (encrypt) {
        // The library's own header creation, against this daemon's port.
        EnFileHeader header;
        std::memset(&header, 0, sizeof header);
        ResultCode made = CreateHeader(&header, 1);
        if (made != VESK_OK) {
            s->Report(kEventNoHeader, pid, path);
            fail(EACCES);
            return;
        }
        // The size goes in before the seal, in the same order as in ResealHeader, so that the CRC
        // matches the finished header.
        header.plaintextSize = 0;
        SealHeader(&header);
        FdFile file(fd);
        int rc = file.WriteAt(reinterpret_cast<const uint8_t*>(&header), sizeof header, 0);
        if (rc != 0) {
            fail(-rc);
            return;
        }
        handle->plain = true;
        // The key is found through the new header's own fields, just as a later open finds it, so
        // a header without a usable key fails here, before any content is written.
        auto key = s->options.policy->KeyFor(header.keyCheckValue, header.algorithm, header.keyLength);
        if (!key || !CipherInit(handle->engine, key->bytes.data(), static_cast<uint32_t>(key->bytes.size()),
                                key->algorithm)) {
            s->Report(kEventNoKey, pid, path);
            fail(EACCES);
            return;
        }
        handle->key = std::move(key);
    }
    // The node needs an O_PATH descriptor of its own, because `fd` belongs to the handle and is
    // closed at release while the node may live on.
    int pathFd = openat(dir->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pathFd < 0) {
        fail(errno);
        return;
    }
    fuse_entry_param entry;
    // Passing `encrypt` forces the plain view for a new encrypted file; the policy was asked
    // before creation and is not asked again.
    int error = s->MakeEntry(req, pathFd, &entry, encrypt);
    if (error != 0) {
        fail(error);
        return;
    }
    fi->fh = reinterpret_cast<uintptr_t>(handle.get());
    fi->keep_cache = 1;
    if (fuse_reply_create(req, &entry, fi) != 0) {
        close(fd);
        return;
    }
    // The kernel now holds the address in fi->fh and OpRelease will delete it. On the failed reply
    // above, the unique_ptr still owned the handle and freed it.
    handle.release();
}

// Each serving thread keeps one buffer, grown to the largest plain read it has handled, so reads
// do not allocate every time.
thread_local std::vector<uint8_t> t_readBuffer;

void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    Mount::State* s = StateOf(req);
    Handle* handle = HandleOf(fi);
    if (!handle->plain) {
        // For the stored view libfuse takes the bytes straight from the descriptor at `pos`, with
        // splice where the kernel allows it.
        fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
        buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        buffer.buf[0].fd = handle->fd;
        buffer.buf[0].pos = off;
        fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
        return;
    }
    Node* node = s->NodeOf(ino);
    if (t_readBuffer.size() < size) t_readBuffer.resize(size);
    ssize_t n;
    {
        // Shared, so reads through different handles can run side by side and wait just for
        // writers; reads on the same handle still take turns at its engine. fstat is under the
        // lock so that the size fits the content being read.
        std::shared_lock<std::shared_mutex> lock(node->content);
        struct stat st;
        if (fstat(handle->fd, &st) != 0) {
            fuse_reply_err(req, errno);
            return;
        }
        FdFile file(handle->fd);
        std::lock_guard<std::mutex> engineLock(handle->engineMutex);
        // With a plain size of 10000, a read of 100 bytes at 5000 loads the stored bytes 8192 to
        // 12287, deciphers them as chunk position 2 and copies 100 bytes from index 904. A read at
        // or past the plain size gives 0 bytes, which the kernel takes as end of file.
        n = ReadPlain(handle->engine, file, PlainSizeOf(st.st_size), static_cast<uint64_t>(off), size,
                      t_readBuffer.data());
    }
    if (n < 0) {
        fuse_reply_err(req, static_cast<int>(-n));
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(t_readBuffer.data()), static_cast<size_t>(n));
}

void OpWrite(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off, fuse_file_info* fi) {
    Mount::State* s = StateOf(req);
    Handle* handle = HandleOf(fi);
    if (!handle->plain) {
        // Open refuses writable stored-view handles on files known to be encrypted, so the bytes
        // of other files go through unchanged.
        ssize_t n = pwrite(handle->fd, data, size, off);
        if (n < 0) {
            fuse_reply_err(req, errno);
        } else {
            fuse_reply_write(req, static_cast<size_t>(n));
        }
        return;
    }
    Node* node = s->NodeOf(ino);
    int rc;
    {
        std::unique_lock<std::shared_mutex> lock(node->content);
        struct stat st;
        if (fstat(handle->fd, &st) != 0) {
            fuse_reply_err(req, errno);
            return;
        }
        FdFile file(handle->fd);
        uint64_t newSize = 0;
        std::lock_guard<std::mutex> engineLock(handle->engineMutex);
        // For example, 4 bytes written at 6000 into a file of plain size 10 first store enciphered
        // zeros for 10 to 5999, then the data. The plain size becomes 6004 and the stored size
        // 10100.
        rc = WritePlain(handle->engine, file, PlainSizeOf(st.st_size), static_cast<uint64_t>(off),
                        reinterpret_cast<const uint8_t*>(data), size, &newSize);
        // Set even when the write failed, because earlier pieces may already have changed the
        // size.
        node->dirty = true;
    }
    if (rc != 0) {
        fuse_reply_err(req, -rc);
    } else {
        // WritePlain stores the whole request or reports an error, so there is no partial count to
        // return.
        fuse_reply_write(req, size);
    }
    s->InvalidateTwin(node);
}

// Runs at each close of a descriptor, and its result can still reach the program that closes. This
// is where a failed header rewrite becomes visible.
void OpFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Mount::State* s = StateOf(req);
    Handle* handle = HandleOf(fi);
    int error = 0;
    if (handle->plain && handle->writable) {
        Node* node = s->NodeOf(ino);
        std::unique_lock<std::shared_mutex> lock(node->content);
        error = s->Reseal(node, handle->fd);
    }
    fuse_reply_err(req, error);
}

// Last call for a handle. It reseals once more because pages written through a memory mapping can
// arrive after the last flush. A result here could no longer reach the program, so the reply is 0.
void OpRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Mount::State* s = StateOf(req);
    Handle* handle = HandleOf(fi);
    if (handle->plain && handle->writable) {
        Node* node = s->NodeOf(ino);
        std::unique_lock<std::shared_mutex> lock(node->content);
        s->Reseal(node, handle->fd);
    }
    close(handle->fd);
    delete handle;
    fuse_reply_err(req, 0);
}

void OpFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
    Mount::State* s = StateOf(req);
    Handle* handle = HandleOf(fi);
    int error = 0;
    // The header is resealed before the sync so that the same sync also carries it to the disk.
    if (handle->plain && handle->writable) {
        Node* node = s->NodeOf(ino);
        std::unique_lock<std::shared_mutex> lock(node->content);
        error = s->Reseal(node, handle->fd);
    }
    if (error == 0 && (datasync ? fdatasync(handle->fd) : fsync(handle->fd)) != 0) error = errno;
    fuse_reply_err(req, error);
}

void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    // The node's O_PATH descriptor cannot list a folder; opening "." relative to it gives a
    // readable one with a position of its own for this handle.
    int fd = openat(StateOf(req)->NodeOf(ino)->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    auto handle = std::make_unique<DirHandle>();
    // On success the stream owns `fd`, so closedir is the one call that closes it; on failure it
    // is still ours to close.
    handle->dir = fdopendir(fd);
    if (handle->dir == nullptr) {
        int error = errno;
        close(fd);
        fuse_reply_err(req, error);
        return;
    }
    fi->fh = reinterpret_cast<uintptr_t>(handle.get());
    if (fuse_reply_open(req, fi) != 0) {
        closedir(handle->dir);
        return;
    }
    handle.release();
}

void OpReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<DirHandle*>(static_cast<uintptr_t>(fi->fh));
    // When the kernel continues where the last reply ended, the stream is already in place and a
    // pending entry is still good. Any other offset, such as 0 after a rewind, makes both invalid.
    if (off != handle->offset) {
        seekdir(handle->dir, off);
        handle->pending = nullptr;
        handle->offset = off;
    }
    std::vector<char> buffer(size);
    size_t used = 0;
    for (;;) {
        dirent* entry = handle->pending;
        if (entry == nullptr) {
            // readdir returns null at the end as well as on error, and errno tells the two apart,
            // so it has to be zero beforehand. An error after some entries still sends those; an
            // empty reply means the end.
            errno = 0;
            entry = readdir(handle->dir);
            if (entry == nullptr) {
                if (errno != 0 && used == 0) {
                    fuse_reply_err(req, errno);
                    return;
                }
                break;
            }
        }
        handle->pending = nullptr;
        struct stat st;
        std::memset(&st, 0, sizeof st);
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        // The offset sent with an entry is where the listing resumes after it. For a pending entry
        // this still holds, because the stream already stands just behind it.
        off_t next = telldir(handle->dir);
        // fuse_add_direntry returns the space the entry needs and writes nothing if that exceeds
        // the space left. If two entries fit and the third does not, the third is kept and
        // `offset` stays behind the second, so the next call begins with the third without a seek.
        size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, entry->d_name, &st, next);
        if (need > size - used) {
            handle->pending = entry;  // did not fit: first of the next call
            break;
        }
        used += need;
        handle->offset = next;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void OpReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<DirHandle*>(static_cast<uintptr_t>(fi->fh));
    closedir(handle->dir);
    delete handle;
    fuse_reply_err(req, 0);
}

void OpFsyncdir(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<DirHandle*>(static_cast<uintptr_t>(fi->fh));
    int fd = dirfd(handle->dir);
    fuse_reply_err(req, (datasync ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : errno);
}

void OpStatfs(fuse_req_t req, fuse_ino_t ino) {
    struct statvfs st;
    // Reports the file system underneath, so free space is counted in stored bytes.
    if (fstatvfs(StateOf(req)->NodeOf(ino)->fd, &st) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    fuse_reply_statfs(req, &st);
}

void OpLseek(fuse_req_t req, fuse_ino_t, off_t off, int whence, fuse_file_info* fi) {
    Handle* handle = HandleOf(fi);
    if (!handle->plain) {
        // This moves the descriptor's own position, which does not matter because reads and writes
        // on handles carry explicit offsets.
        off_t at = lseek(handle->fd, off, whence);
        if (at < 0) {
            fuse_reply_err(req, errno);
        } else {
            fuse_reply_lseek(req, at);
        }
        return;
    }
    // Plain content has no holes: gaps are stored as enciphered zeros.
    struct stat st;
    if (fstat(handle->fd, &st) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    const off_t size = static_cast<off_t>(PlainSizeOf(st.st_size));
    // The end of the file counts as the single hole. With a plain size of 10000, SEEK_DATA from
    // 500 answers 500, SEEK_HOLE answers 10000, and an offset of 10000 gives ENXIO.
    if (off < 0 || off >= size) {
        fuse_reply_err(req, ENXIO);
    } else if (whence == SEEK_DATA) {
        fuse_reply_lseek(req, off);
    } else if (whence == SEEK_HOLE) {
        fuse_reply_lseek(req, size);
    } else {
        fuse_reply_err(req, EINVAL);
    }
}

void OpFallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    Handle* handle = HandleOf(fi);
    // On a plain handle the stored offsets are not the caller's.
    if (handle->plain) {
        // EOPNOTSUPP concerns this call alone. ENOSYS would make the kernel stop sending fallocate
        // for the whole mount, stored-view files included.
        fuse_reply_err(req, EOPNOTSUPP);
        return;
    }
    fuse_reply_err(req, fallocate(handle->fd, mode, offset, length) == 0 ? 0 : errno);
}

void OpCopyFileRange(fuse_req_t req, fuse_ino_t, off_t offIn, fuse_file_info* fiIn, fuse_ino_t, off_t offOut,
                     fuse_file_info* fiOut, size_t length, int flags) {
    Handle* in = HandleOf(fiIn);
    Handle* out = HandleOf(fiOut);
    // The kernel copies through read and write instead.
    if (in->plain || out->plain) {
        // Copying stored bytes would carry ciphertext between files and chunk positions that do
        // not match. As with fallocate, this code leaves the operation available for other files.
        fuse_reply_err(req, EOPNOTSUPP);
        return;
    }
    loff_t from = offIn;
    loff_t to = offOut;
    ssize_t n = copy_file_range(in->fd, &from, out->fd, &to, length, static_cast<unsigned>(flags));
    if (n < 0) {
        fuse_reply_err(req, errno);
    } else {
        fuse_reply_write(req, static_cast<size_t>(n));
    }
}

fuse_lowlevel_ops MakeOps() {
    fuse_lowlevel_ops ops;
    // Operations left null are answered by libfuse as not implemented or with its defaults. There
    // is no access handler, since under default_permissions the kernel checks the modes itself.
    std::memset(&ops, 0, sizeof ops);
    ops.init = OpInit;
    ops.lookup = OpLookup;
    ops.forget = OpForget;
    ops.forget_multi = OpForgetMulti;
    ops.getattr = OpGetattr;
    ops.setattr = OpSetattr;
    ops.readlink = OpReadlink;
    ops.mknod = OpMknod;
    ops.mkdir = OpMkdir;
    ops.symlink = OpSymlink;
    ops.unlink = OpUnlink;
    ops.rmdir = OpRmdir;
    ops.rename = OpRename;
    ops.link = OpLink;
    ops.open = OpOpen;
    ops.create = OpCreate;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.flush = OpFlush;
    ops.release = OpRelease;
    ops.fsync = OpFsync;
    ops.opendir = OpOpendir;
    ops.readdir = OpReaddir;
    ops.releasedir = OpReleasedir;
    ops.fsyncdir = OpFsyncdir;
    ops.statfs = OpStatfs;
    ops.lseek = OpLseek;
    ops.fallocate = OpFallocate;
    ops.copy_file_range = OpCopyFileRange;
    return ops;
}

}  // namespace

// The root node is embedded and is set up here without a lookup; it works on the descriptor given
// in the options. It is not in the node table, so the destructor's loop does not close that
// descriptor.
Mount::Mount(MountOptions options) : state_(new State) {
    state_->options = std::move(options);
    state_->root.fd = state_->options.rootFd;
    state_->root.type = S_IFDIR;
    struct stat st;
    if (fstat(state_->root.fd, &st) == 0) {
        state_->root.dev = st.st_dev;
        state_->root.ino = st.st_ino;
    }
}

Mount::~Mount() {
    // The session goes first so that no request can reach a node while the nodes are being freed.
    // Nodes the kernel never forgot are still in the table and are released below.
    if (state_->session != nullptr) {
        fuse_session_unmount(state_->session);
        fuse_session_destroy(state_->session);
    }
    for (auto& [key, node] : state_->nodes) {
        close(node->fd);
        delete node;
    }
    delete state_;
}

bool Mount::Start(std::string* error) {
    static const fuse_lowlevel_ops ops = MakeOps();
    // allow_other admits processes of other users, default_permissions makes the kernel enforce
    // owner and mode, and auto_unmount removes the mount if the daemon dies.
    const char* argv[] = {"zvekfs", "-o", "allow_other,default_permissions,auto_unmount,fsname=zvekfs,subtype=zvekfs"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    state_->session = fuse_session_new(&args, &ops, sizeof ops, state_);
    if (state_->session == nullptr) {
        *error = "cannot create the FUSE session";
        return false;
    }
    if (fuse_session_mount(state_->session, state_->options.path.c_str()) != 0) {
        // Setting the pointer to null after destroying the session keeps Unmount and the
        // destructor from using it again.
        fuse_session_destroy(state_->session);
        state_->session = nullptr;
        *error = "cannot mount " + state_->options.path;
        return false;
    }
    return true;
}

int Mount::Serve() {
    // Set before the loop because Unmount may run stat on the mount, which would wait without end
    // if no thread were there to answer.
    state_->serving = true;
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, state_->options.maxThreads);
    // Gives each serving thread its own descriptor of the FUSE device, which reduces contention.
    // The loop call below blocks until the session ends and its result is handed to the caller.
    fuse_loop_cfg_set_clone_fd(config, 1);
    int rc = fuse_session_loop_mt(state_->session, config);
    fuse_loop_cfg_destroy(config);
    return rc;
}

void Mount::Unmount() {
    if (state_->session == nullptr) return;
    // The connection's number is the mount's device minor; ask while the
    // serving threads still answer.
    struct stat st;
    const bool known = state_->serving && stat(state_->options.path.c_str(), &st) == 0;
    // The exit flag alone does not wake threads that are waiting for a request; detaching the
    // mount, or the abort below, does.
    fuse_session_exit(state_->session);
    umount2(state_->options.path.c_str(), MNT_DETACH);
    // Files still open under the mount keep the connection alive after a
    // lazy unmount; aborting it wakes every serving thread now.
    if (known) {
        // A mount whose device minor is 52, for example, is aborted through
        // /sys/fs/fuse/connections/52/abort.
        std::string abortPath = "/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) + "/abort";
        int fd = open(abortPath.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t ignored = write(fd, "1", 1);
            (void)ignored;
            close(fd);
        }
    }
}

}  // namespace zavik::zvekfs
