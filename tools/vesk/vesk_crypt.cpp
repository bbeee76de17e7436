// encrypt, decrypt: whole files through the library, in place or to -o DEST.
// A failure never stops the run: every file is tried, each failure is
// printed with its code and its culprit, and the summary tells how many
// failed. One function works on one file and returns its outcome; printing
// is apart from it, so files can later be worked on in parallel and still be
// reported in walk order.
#ifdef _WIN32
#include "vesk_posix_win.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "vesk_commands.h"
#include "vesk_common.h"
#include "vesk_devstack.h"
#include "vesk_interrupt.h"
#include "vesk_leftover.h"
#include "vesk_pool.h"
#include "vesk_progress.h"

namespace vesk {

namespace {

// What encryption adds to a file. ContentBytes takes it off again when decrypting, and Diagnose
// adds it to the disk space an encryption needs.
constexpr uint64_t kHeaderBytes = 4096;
// Files at least this large get the library's threaded streaming.
constexpr uint64_t kAloneBytes = 2u << 20;

// One file to work on. Equal source and destination strings mean in place, and that comparison is
// the only test for it. The size is taken once while the jobs are collected; totals, scheduling
// and the free-space estimate all rely on that value and never read it again.
struct Job {
    std::string source;
    std::string destination;
    uint64_t size = 0;  // bytes on disk
    bool named = false; // given on the command line (not found by a walk)
};

// Skipped arises only in place. With a separate destination, a file already in the wanted state is
// Failed, because nothing was written there. WouldDo is the dry run's counterpart of Done and goes
// into the same counters.
enum class Outcome { Done, Skipped, Failed, WouldDo };

// The defaults describe success, so CryptOneFile returns the result as it stands when the library
// answers 0. An empty reason lets RunCrypt fall back to the text of the code.
struct FileResult {
    Outcome outcome = Outcome::Done;
    ResultCode code = 0;
    std::string culprit;  // the path that is the problem
    std::string reason;   // in words; "" = the code's text
    uint64_t bytes = 0;   // content bytes (headers not counted)
};

// The result can always be handed to calls that need a folder: "a.txt" gives ".", "/a.txt" gives
// "/", and "docs/a.txt" gives "docs".
std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file system's name limit applies to the last component, not to the whole path, so Diagnose
// measures this part alone.
std::string Leaf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name without the endings the library's temporary and backup names
// add (".tmp", ".N.tmp", ".bak", any number of them).
std::string NameStem(std::string name) {
    // Each pass takes off one ending, so the name shrinks until none is left: "a.txt.3.tmp.bak"
    // becomes "a.txt.3.tmp", then "a.txt", which is returned.
    for (;;) {
        if (name.ends_with(".bak")) {
            name.resize(name.size() - 4);
        } else if (name.ends_with(".tmp")) {
            name.resize(name.size() - 4);
            size_t dot = name.rfind('.');
            // A number goes only together with ".tmp", and only if everything after the last dot
            // is digits. "a.3" alone is kept, and "a..tmp" ends as "a." because nothing follows
            // the dot. Whole paths come in here too: for "x.1/b.tmp" the last dot is in the folder
            // name, "1/b" is not all digits, and "x.1/b" stays whole.
            if (dot != std::string::npos && dot + 1 < name.size() &&
                name.find_first_not_of("0123456789", dot + 1) == std::string::npos)
                name.resize(dot);
        } else {
            return name;
        }
    }
}

// Content size without the header: a 10000-byte file counts as 10000 when encrypting and 5904 when
// decrypting. Below 4096 bytes the result is 0, since the unsigned subtraction would otherwise
// wrap to a huge number.
uint64_t ContentBytes(const Job& job, bool decrypt) {
    if (!decrypt) return job.size;
    return job.size >= kHeaderBytes ? job.size - kHeaderBytes : 0;
}

// The library reports only a result code; find which path failed and why,
// from what the file system says now.
void Diagnose(const Job& job, bool decrypt, FileResult& r) {
    // The probes run in a fixed order and the first that matches names the culprit. If none does,
    // the result keeps what CryptOneFile put there: the source as culprit and the text of the
    // code. O_NONBLOCK keeps this open from waiting if the path has become a FIFO.
    int fd = open(job.source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        r.culprit = job.source;
        r.reason = OsReason(errno);
        return;
    }
    close(fd);
    bool inPlace = job.source == job.destination;
    struct stat st {};
    // Only a replacement in place is affected by hard links, so a job with its own destination
    // passes this probe. lstat looks at the directory entry itself and does not follow a link.
    if (inPlace && lstat(job.source.c_str(), &st) == 0 && st.st_nlink > 1) {
        // Replacing one name would leave the file's other names with the old content.
        r.culprit = job.source;
        r.reason = L("has " + std::to_string(st.st_nlink) + " names (hard links), so it is not replaced in place",
                     "有 " + std::to_string(st.st_nlink) + " 个名称（硬链接），因此不能原地替换");
        return;
    }
    std::string folder = Parent(job.destination);
    // A destination whose own name fits may still be too long once the temporary ending is added,
    // so the derived name is the one to measure and to report.
    std::string temp = TemporaryNames(job.destination, 1).front();
    // pathconf answers -1 both for an error and for no limit. The tests for a value above 0 skip
    // the length checks in either case.
    long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
    if (nameMax > 0 && static_cast<long>(Leaf(temp).size()) > nameMax) {
        r.culprit = temp;
        r.reason = OsReason(ENAMETOOLONG);
        return;
    }
    // The 4 is the length of ".bak", the backup name used in place. With a limit of 255, a source
    // name of 253 characters is legal but its backup would need 257.
    if (inPlace && nameMax > 0 && static_cast<long>(Leaf(job.source).size() + 4) > nameMax) {
        r.culprit = job.source + ".bak";
        r.reason = OsReason(ENAMETOOLONG);
        return;
    }
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) == 0) {
        if (fs.f_flag & ST_RDONLY) {
            r.culprit = inPlace ? job.source : job.destination;
            r.reason = OsReason(EROFS);
            return;
        }
        // Room for the complete result, since it is written beside the existing file: encrypting
        // 10000 bytes needs 14096, decrypting a 10000-byte file needs 5904.
        uint64_t need = ContentBytes(job, decrypt) + (decrypt ? 0 : kHeaderBytes);
        // f_bavail counts blocks of f_frsize bytes that an unprivileged process may still use. The
        // cast comes before the multiplication so that the product is formed in 64 bits.
        uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        // Lack of space explains a failed write, not a failed open or rename, hence the test of
        // the code. CryptOneFile has removed the temporary file by now, so the space it held
        // normally counts as free again.
        if (r.code == VESK_E_FILE_WRITE && free < need) {
            r.culprit = temp;
            r.reason = OsReason(ENOSPC);
            return;
        }
    }
    // Creating, renaming or removing a name needs write and search permission on the folder,
    // whatever the mode of the file itself.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        r.culprit = folder;
        r.reason = OsReason(errno);
        return;
    }
    // The destination was absent when CryptOneFile looked, but may have appeared since. This is
    // the only probe that also replaces the code; the cleared reason makes the new code's own text
    // appear.
    if (!inPlace && StatPath(job.destination).exists) {
        r.culprit = job.destination;
        r.code = VESK_E_TARGET_EXISTS;
        r.reason.clear();
    }
}

// Works on one job: convert the names, ask for the file's state, refuse an existing destination,
// then call the library. The dry run leaves only after these checks, so it reports the same
// refusals as a real run. Nothing here prints or touches the counters of RunCrypt, which calls it
// through its work function.
FileResult CryptOneFile(const Job& job, const CryptOptions& options) {
    FileResult r;
    bool inPlace = job.source == job.destination;
    std::u16string src, dst;
    if (!Utf8ToU16(job.source, src) || !Utf8ToU16(job.destination, dst)) {
        r.outcome = Outcome::Failed;
        r.code = VESK_E_PATH;
        // The source is converted a second time just to see which name was at fault: if it
        // converts, the destination must be the bad one.
        r.culprit = Utf8ToU16(job.source, src) ? job.destination : job.source;
        r.reason = "file name is not valid UTF-8";
        return r;
    }
    // The library answers 0 and does nothing for a file that is already in
    // the wanted state; ask first so that the summary can say so.
    ResultCode code = 0;
    bool wanted = false;
    if (options.decrypt) {
        uint32_t type = 0;
        code = VESK_CALL_EXPORT(VeskGetFileTypeW, src.c_str(), &type);
        // Only type 0 counts as plain. Every other type goes on to the library, including type 2,
        // the authorization files.
        wanted = code == 0 && type == 0;
    } else {
        uint32_t encrypted = 0;
        code = VESK_CALL_EXPORT(VeskIsEncryptFileExW, src.c_str(), &encrypted);
        wanted = code == 0 && encrypted;
    }
    if (code != 0) {
        r.outcome = Outcome::Failed;
        r.code = code;
        r.culprit = job.source;
        // Only open and read errors can be explained by looking at the file system. Other codes
        // keep the source as culprit and their own text.
        if (code == VESK_E_FILE_OPEN || code == VESK_E_FILE_READ) Diagnose(job, options.decrypt, r);
        return r;
    }
    if (wanted) {
        if (inPlace) {
            r.outcome = Outcome::Skipped;
            r.reason = options.decrypt ? L("not encrypted", "未加密") : L("already encrypted", "已加密");
            return r;
        }
        // A new name that would not be written is a failure, not a skip.
        r.outcome = Outcome::Failed;
        r.code = options.decrypt ? VESK_E_NOT_ENCRYPTED : VESK_E_ENCRYPTED;
        r.culprit = job.destination;
        r.reason = options.decrypt ? L("not written: " + job.source + " is not encrypted", "未写入：" + job.source + " 未加密")
                                   : L("not written: " + job.source + " is already encrypted", "未写入：" + job.source + " 已加密");
        return r;
    }
    // In place the destination is the source and of course exists, so the test is for separate
    // destinations only.
    if (!inPlace && StatPath(job.destination).exists) {
        r.outcome = Outcome::Failed;
        r.code = VESK_E_TARGET_EXISTS;
        r.culprit = job.destination;
        return r;
    }
    // Set before the dry run leaves, so that its summary can give an amount too. A failure sets it
    // back to 0 below.
    r.bytes = ContentBytes(job, options.decrypt);
    if (options.dryRun) {
        r.outcome = Outcome::WouldDo;
        return r;
    }
    // The library takes the first free temporary name; whatever happens, the
    // one this run made does not stay behind.
    std::string temp = FirstFreeTemporary(job.destination);
    code = options.decrypt ? VESK_CALL_EXPORT(VeskDecryptFileW, src.c_str(), dst.c_str())
                           : VESK_CALL_EXPORT(VeskEncryptFileW, src.c_str(), dst.c_str());
    // The name was determined before the library call, while it was still free; asking now would
    // give a different one if a file had been left under it. An empty name means there is nothing
    // to remove. This comes before Diagnose, which then sees the folder without the temporary
    // file.
    if (!temp.empty() && StatPath(temp).exists) unlink(temp.c_str());
    if (code != 0) {
        r.outcome = Outcome::Failed;
        r.code = code;
        r.culprit = job.source;
        r.bytes = 0;
        // These codes speak of files and folders, so the path at fault may be another than the
        // source. For the rest, the source and the code's text are the answer.
        switch (code) {
            case VESK_E_FILE_OPEN: case VESK_E_FILE_WRITE: case VESK_E_FILE_READ:
            case VESK_E_FILE_DELETE: case VESK_E_FILE_RENAME: case VESK_E_TARGET_EXISTS:
                Diagnose(job, options.decrypt, r);
                break;
            default: break;
        }
    }
    return r;
}

// The driver encrypts with the last key loaded of type 1. Loading the
// development stack's key of an algorithm again makes it the current one;
// the other keys stay loaded, so older files still decrypt.
int MakeDevKeyCurrent(const std::string& algorithmText) {
    uint32_t alg = 0;
    // An algorithm that parses but has no default key length is refused like an unknown one,
    // before the driver is touched.
    if (!ParseAlgorithm(algorithmText, alg) || DefaultKeyLength(alg) == 0) {
        Out().Error("unknown algorithm: " + algorithmText);
        return kExitUsage;
    }
    const char* root = std::getenv("ZAVIK_ROOT");
    uint16_t check = 0;
    std::string error;
    ResultCode code = MakeDevKeyCurrentIn(root ? root : "", alg, check, error);
    // There are two ways to fail: a text in error, which is printed as it is, or a result code,
    // which also decides the exit status. The check value is used only after both have been ruled
    // out.
    if (!error.empty()) {
        Out().Error(error);
        return kExitFailed;
    }
    if (code != 0) {
        ReportFailure("loading the " + AlgorithmName(alg) + " key", code);
        return ExitClass(code);
    }
    if (!Out().json && !Out().quiet)
        Out().Error("current encryption key: " + AlgorithmName(alg) + ", check value " + Hex32(check, 4) +
                    " (stays current for later runs)");
    return kExitOk;
}

}  // namespace

// Runs in three stages: collect the jobs, work through them with RunOrdered, print the summary.
// Paths that cannot become jobs are failures at once but do not stop the others. Only a failed key
// change returns before any file is looked at.
int RunCrypt(const std::vector<std::string>& paths, const CryptOptions& options) {
    const char* verb = options.decrypt ? "decrypt" : "encrypt";
    const char* past = options.decrypt ? "decrypted" : "encrypted";
    ExitTally tally;
    size_t failures = 0;
    // The key must be current before the first file is encrypted. A dry run leaves it alone,
    // because the change would outlast the run.
    if (!options.decrypt && !options.algorithm.empty() && !options.dryRun) {
        int rc = MakeDevKeyCurrent(options.algorithm);
        if (rc != kExitOk) return rc;
    }

    // Every failure passes through here, from the collecting stage and from report alike, so the
    // exit tally, the count and the output stay in step. The culprit is named separately only if
    // it differs from the path.
    auto fail = [&](const std::string& path, ResultCode code, const std::string& culprit, const std::string& why) {
        tally.AddCode(code);
        ++failures;
        if (Out().json) {
            Json j;
            PutPath(j, "path", path);
            j["action"] = verb;
            j["status"] = "failed";
            if (!culprit.empty() && culprit != path) PutPath(j, "culprit", culprit);
            j["error"] = CodeJson(code);
            if (!why.empty()) j["error"]["reason"] = why;
            Out().Object(j);
        } else {
            std::string who = culprit.empty() ? path : culprit;
            std::string what = std::string(verb) + " " + path;
            if (who != path) what += ": " + who;
            Out().Error(what + ": " + (why.empty() ? DescribeCode(code) : why));
            std::string hint = UnreachableHint(code);
            if (!hint.empty()) Out().Error(hint);
        }
    };

    std::vector<Job> jobs;
    size_t ownSkipped = 0, leftoversSkipped = 0;
    for (const auto& path : paths) {
        // The order of the tests matters. Ownership comes before the kind of path, so a product
        // folder is refused even if it is named directly with -r. A link to a folder gets past the
        // symlink test and is walked.
        FileStat st = StatPath(path);
        std::string own = ProductOwned(path);
        if (!st.exists) {
            fail(path, VESK_E_FILE_OPEN, "", OsReason(ENOENT));
        } else if (!own.empty()) {
            fail(path, VESK_E_PARAM, "", L("left alone: ", "不处理：") + own);
        } else if (st.symlink && !st.directory) {
            // Working in place replaces the link by the result and leaves
            // the file it points to as it was: name the file itself. (A
            // linked folder is fine: the files inside are worked on.)
            fail(path, VESK_E_PARAM, "", L("is a symbolic link; name the file it points to", "是符号链接；请指定它所指向的文件"));
        } else if (st.directory) {
            if (!options.recursive) {
                fail(path, VESK_E_PARAM, "", L("is a folder (use -r)", "是一个目录（请用 -r）"));
                continue;
            }
            // The include and exclude filters apply to this walk only; a file named on the command
            // line is taken whatever its name.
            std::vector<std::string> problems, own;
            for (auto& file : WalkFiles(path, &problems, &options.filter, &own)) {
                // Leftovers of an interrupted run are not work: 'vesk clean' deals with them.
                if (AsLeftover(file)) {
                    ++leftoversSkipped;
                    if (Out().verbose && !Out().json) Out().Line(file + ": skipped, leftover of an interrupted run");
                    continue;
                }
                Job job;
                job.source = file;
                // Files found by a walk are always worked on in place. A destination never gets
                // this far with a folder, since the command refuses -o with -r or a folder.
                job.destination = file;
                job.size = StatPath(file).size;
                jobs.push_back(std::move(job));
            }
            ownSkipped += own.size();
            if (Out().verbose && !Out().json)
                for (const auto& o : own) Out().Line(o + ": skipped, belongs to the product");
            // A folder that cannot be listed counts as a failure of the run, while the files found
            // elsewhere remain jobs.
            for (const auto& problem : problems) fail(problem, VESK_E_FILE_OPEN, "", "cannot list folder");
        } else if (st.regular) {
            Job job;
            job.source = path;
            job.destination = options.destination.empty() ? path : options.destination;
            job.size = st.size;
            job.named = true;
            jobs.push_back(std::move(job));
        } else {
            fail(path, VESK_E_PARAM, "", "not a regular file");
        }
    }

    // Failures so far belong to paths that never became jobs; later ones belong to jobs. The
    // summary's total needs this split: 10 jobs and 2 refused paths make 12, even if 3 jobs fail
    // as well and failures reaches 5.
    size_t refusedPaths = failures;
    uint64_t totalBytes = 0;
    // Uses the same measure as the BeginFile calls below, so the sizes of the files add up to this
    // total.
    for (const auto& job : jobs) totalBytes += ContentBytes(job, options.decrypt);
    size_t done = 0, skipped = 0, attempted = 0;
    uint64_t bytesDone = 0;
    std::string next;  // the first file not worked on, when interrupted
    auto start = std::chrono::steady_clock::now();
    // Declared outside the block because it is asked once more after the work, when the summary is
    // chosen.
    Interrupts interrupts;
    {
        // The enclosing block ends the progress display before the summary is written.
        Progress progress(options.dryRun ? 0 : jobs.size(), totalBytes, verb);
        // Handles job i and returns its result; shared counters are left to report. CryptOneFile
        // returns normally for failures too, so BeginFile is matched by EndFile for those as well.
        auto work = [&](size_t i) {
            const Job& job = jobs[i];
            interrupts.Working(job.source);
            progress.BeginFile(ContentBytes(job, options.decrypt), FirstFreeTemporary(job.destination));
            FileResult r = CryptOneFile(job, options);
            progress.EndFile();
            return r;
        };
        auto report = [&](size_t i, FileResult& r) {
            const Job& job = jobs[i];
            switch (r.outcome) {
                // Returns at once, since fail has already counted and printed the file; the output
                // below is for the other outcomes.
                case Outcome::Failed: fail(job.source, r.code, r.culprit, r.reason); return;
                case Outcome::Skipped: ++skipped; break;
                case Outcome::Done: case Outcome::WouldDo: ++done; bytesDone += r.bytes; break;
            }
            if (Out().json) {
                Json j;
                PutPath(j, "path", job.source);
                if (job.destination != job.source) PutPath(j, "destination", job.destination);
                j["action"] = verb;
                j["status"] = r.outcome == Outcome::Done ? "done" : r.outcome == Outcome::WouldDo ? "would" : "skipped";
                if (!r.reason.empty()) j["reason"] = r.reason;
                j["bytes"] = r.bytes;
                Out().Object(j);
            } else if (!Out().quiet && (r.outcome != Outcome::Skipped || Out().verbose || job.named)) {
                // A skipped file found by a walk is listed only with verbose output, but one named
                // on the command line gets its line unless the output is quiet.
                std::string line = job.source;
                if (job.destination != job.source) line += " -> " + job.destination;
                std::string pastZh = options.decrypt ? "已解密" : "已加密";
                if (r.outcome == Outcome::Done) line += ": " + L(past, pastZh);
                else if (r.outcome == Outcome::WouldDo) line += ": " + L(std::string("would be ") + past, "将" + std::string(options.decrypt ? "解密" : "加密"));
                else line += ": " + L("skipped, ", "跳过，") + r.reason;
                Out().Line(line);
            }
        };
        // A large file is streamed by the library's own threads: it runs alone.
        auto alone = [&](size_t i) { return !options.dryRun && ContentBytes(jobs[i], options.decrypt) >= kAloneBytes; };
        // A file and its backup or temporary names (an own NAME.bak beside
        // NAME) must not be worked on at once: each operation takes the
        // other's names.
        auto together = [&](size_t i) { return NameStem(jobs[i].destination); };
        // The threshold for running alone is on content, not on disk size: a file of 2100000 bytes
        // runs alone when encrypted, but has 2095904 content bytes when decrypted and stays below
        // 2097152. The value returned is used as the index of the first job not worked on.
        attempted = RunOrdered<FileResult>(jobs.size(), Jobs(), work, report,
                                           [&] { return interrupts.Requested(); }, alone, together);
        if (attempted < jobs.size()) next = jobs[attempted].source;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Both tests are needed: a request may come during the last file, when no job is left and next
    // stays empty.
    bool interrupted = interrupts.Requested() || (!next.empty());
    // With 10 jobs and 4 attempted this is 6. The message names the fifth file and adds "and 5
    // more".
    size_t left = jobs.size() - attempted;
    if (Out().json) {
        Json extra;
        if (ownSkipped) extra["productFilesSkipped"] = ownSkipped;
        if (leftoversSkipped) extra["leftoversSkipped"] = leftoversSkipped;
        if (options.dryRun) extra["dryRun"] = true;
        if (interrupted) {
            extra["interrupted"] = true;
            extra["notStarted"] = left;
            if (!next.empty()) PutPath(extra, "leftUnchanged", next);
        }
        Out().Object(SummaryJson(verb, jobs.size() + refusedPaths, done, skipped,
                                 failures, bytesDone, seconds, extra));
    } else {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.2f s", seconds);
        std::string n = std::to_string(done), size = HumanBytes(bytesDone);
        std::string zhVerb = options.decrypt ? "解密" : "加密";
        std::string line = options.dryRun ? L(std::string("would ") + verb + " " + n + " file(s) (" + size + ")",
                                              "将" + zhVerb + " " + n + " 个文件（" + size + "）")
                                          : L(std::string(past) + " " + n + " file(s) (" + size + ") in " + secs,
                                              "已" + zhVerb + " " + n + " 个文件（" + size + "），用时 " + secs);
        if (skipped) line += L(", " + std::to_string(skipped) + " skipped", "，跳过 " + std::to_string(skipped) + " 个");
        if (failures) line += L(", " + std::to_string(failures) + " failed", "，失败 " + std::to_string(failures) + " 个");
        if (ownSkipped)
            line += L(", " + std::to_string(ownSkipped) + " of the product's own left alone",
                      "，未处理产品自身的 " + std::to_string(ownSkipped) + " 项");
        if (leftoversSkipped)
            line += L(", " + std::to_string(leftoversSkipped) + " leftover(s) left for 'vesk clean'",
                      "，" + std::to_string(leftoversSkipped) + " 个残留文件留给 'vesk clean'");
        // Quiet output drops the summary only for a run without failures or interruption.
        if (!Out().quiet || failures || interrupted) Out().Line(line);
        if (interrupted) {
            std::string total = std::to_string(jobs.size());
            std::string stop = L(std::string(verb) + " interrupted: " + n + " of " + total + " file(s) done",
                                 zhVerb + "已中断：已完成 " + n + "/" + total + " 个文件");
            if (!next.empty())
                stop += L("; " + next + (left > 1 ? " and " + std::to_string(left - 1) + " more" : "") + " left unchanged",
                          "；" + next + (left > 1 ? " 及其余 " + std::to_string(left - 1) + " 个" : "") + "未改动");
            else
                stop += L("; nothing left half done", "；没有文件处于半完成状态");
            Out().Error(stop);
        }
    }
    // An interruption takes precedence over the codes of failed files, which have been printed and
    // counted all the same.
    if (interrupted) return kExitInterrupted;
    return tally.Code();
}

void AddCryptCommands(CLI::App& app, Action& action) {
    // Both commands share one definition. Parsing fills the paths and options after this function
    // has returned, so they are held by shared pointers, which the callbacks copy to keep them
    // alive.
    for (bool decrypt : {false, true}) {
        auto paths = std::make_shared<std::vector<std::string>>();
        auto options = std::make_shared<CryptOptions>();
        options->decrypt = decrypt;
        auto* cmd = app.add_subcommand(decrypt ? "decrypt" : "encrypt",
                                       decrypt ? "Decrypt files (in place, or to -o DEST)"
                                               : "Encrypt files (in place, or to -o DEST)");
        cmd->add_option("PATH", *paths, "Files, or folders with -r")->required();
        cmd->add_flag("-r,--recursive", options->recursive, "Work through folders recursively");
        cmd->add_option("-o,--output", options->destination,
                        "Destination for a single file (must not exist yet)");
        cmd->add_flag("-n,--dry-run", options->dryRun, "Say what would be done; change nothing");
        AddJobsOption(cmd);
        cmd->add_option("--include", options->filter.include, "In folders, take only files matching GLOB (repeatable)")
            ->type_name("GLOB");
        cmd->add_option("--exclude", options->filter.exclude, "In folders, leave files and folders matching GLOB (repeatable)")
            ->type_name("GLOB");
        if (!decrypt)
            cmd->add_option("--alg", options->algorithm,
                            "Development stack: make its key of this algorithm (seal, rc4, aes, sm4) the current "
                            "key, for this and later runs");
        cmd->footer(std::string("DESCRIPTION\n") +
                    (decrypt ? "  Decrypts each encrypted file with the key the driver holds for it, after\n"
                               "  the access decision (ordinary files) or the authorization server's\n"
                               "  consent (authorization files). Plain files are skipped.\n"
                             : "  Encrypts each plain file with the driver's current encryption key and a\n"
                               "  header naming the logged-in user. Encrypted files are skipped. --alg\n"
                               "  changes the driver's current key: later runs use it too.\n") +
                    "  Work goes through a temporary file, so a failure leaves the source as it\n"
                    "  was. After a failure the next file is tried; each failure is printed with\n"
                    "  its result code and the path at fault, and a summary ends the run. Walks\n"
                    "  never enter the product's own folders and settings files, and leave\n"
                    "  leftovers of interrupted runs to 'vesk clean'. Several small files are\n"
                    "  worked on at once (-j), files of 2 MiB and more one at a time; results are\n"
                    "  printed in walk order all the same. Ctrl-C finishes the files in\n"
                    "  progress, then stops (exit 130). On a terminal a progress bar is drawn\n"
                    "  on stderr. With --json, one object per file and a final summary line.\n\n" +
                    ExitStatusHelp());
        // Parsing only stores the action; the files are touched when the caller runs it.
        cmd->callback([&action, paths, options] {
            action = [paths, options]() -> int {
                if (!options->destination.empty()) {
                    // Several sources would all be written to the same destination, so this is
                    // refused as a usage error before any work. -r is refused even with a single
                    // file.
                    if (paths->size() != 1 || options->recursive || StatPath(paths->front()).directory) {
                        Out().Error("-o takes exactly one source file");
                        return kExitUsage;
                    }
                }
                return RunCrypt(*paths, *options);
            };
        });
    }
}

}  // namespace vesk
