// info, verify, inventory: what the headers of files say, without decrypting.
#ifdef _WIN32
#include "vesk_posix_win.h"
#endif
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "vesk_commands.h"
#include "vesk_common.h"
#include "vesk_inspect.h"
#include "vesk_leftover.h"
#include "vesk_pool.h"

namespace vesk {

namespace {

// Two header fields the interface does not report: the layout version and
// the plaintext size. Read from the file's own first block.
constexpr size_t kVersionOffset = 80;
// Four bytes, 148 to 151, lowest byte first. They can hold only the low 32 bits of a size, which
// RunVerify allows for when it compares.
constexpr size_t kPlainSizeOffset = 148;
// The content starts after this many bytes: a file of 5096 bytes has 1000 bytes of content.
constexpr uint64_t kHeaderSize = 4096;

// Does no range check, so the block must hold at least off + 4 bytes, which is 152 for
// kPlainSizeOffset. Bytes 10 27 00 00 (hex) give 0x2710, or 10000. The casts come before the
// shifts because a byte of 0x80 or more, promoted to int, would run into the sign bit when shifted
// by 24.
uint32_t Le32(const std::vector<uint8_t>& b, size_t off) {
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
           (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

}  // namespace

namespace {

// Asks the three header exports one after the other, naming the one that fails.
void GatherEach(const std::u16string& wpath, Facts& f) {
    uint32_t encrypted = 0;
    // Each call is made only after the one before it succeeded, so f.result and f.failedCall
    // describe the same call.
    f.result = VESK_CALL_EXPORT(VeskIsEncryptFileExW, wpath.c_str(), &encrypted);
    if (f.result != 0) { f.failedCall = "VeskIsEncryptFileExW"; return; }
    // Set before the later calls, so that a failure in one of them leaves encrypted true beside
    // the error. RunVerify needs this pair: a CRC error on an encrypted file goes on to the header
    // checks instead of being reported as not encrypted.
    f.encrypted = encrypted != 0;
    // A plain file is a full answer with result 0; the other two exports are not asked.
    if (!f.encrypted) return;
    f.result = VESK_CALL_EXPORT(VeskGetFileTypeW, wpath.c_str(), &f.fileType);
    if (f.result != 0) { f.failedCall = "VeskGetFileTypeW"; return; }
    f.result = VESK_CALL_EXPORT(VeskGetEnFileInfoExW, wpath.c_str(), &f.info);
    if (f.result != 0) { f.failedCall = "VeskGetEnFileInfoExW"; return; }
    // A version-3 header reports only its subtype; every text stays empty.
    f.oldHeader = f.info.info.fileSubtype == 3 && f.info.info.creationTime[0] == 0 &&
                  f.info.info.fileId[0] == 0;
}

}  // namespace

// Collects what the header of one file says. A failure is not thrown but returned in result and
// failedCall, so callers must look at result before they use the other fields.
Facts Gather(const std::string& path) {
    Facts f;
    f.path = path;
    std::u16string wpath;
    // Without a wide path no export can be asked, so this failure gets its own text in place of an
    // export's name.
    if (!Utf8ToU16(path, wpath)) {
        f.result = VESK_E_PATH;
        f.failedCall = "path is not valid UTF-8";
        return f;
    }
    // One header read answers all three questions for a plain file and for
    // a sound current header. The rest (an old layout, whose record lacks
    // the file type; a damaged header; a file that cannot be read) asks
    // each export alone.
    EnFileInfoEx info{};
    // The code stays in a local variable because a failure here is not final: GatherEach asks
    // again and its result is the one that counts.
    ResultCode code = VESK_CALL_EXPORT(VeskGetEnFileInfoExW, wpath.c_str(), &info);
    // Not an error for the callers: f goes back with its initial values, which stand for a plain
    // file.
    if (code == VESK_E_NOT_ENCRYPTED) return f;
    // The same test as in GatherEach: subtype 3 with both creation time and file id empty. The
    // call may have succeeded, but the record has no file type, so such a file takes the slower
    // way too.
    bool oldHeader = info.info.fileSubtype == 3 && info.info.creationTime[0] == 0 && info.info.fileId[0] == 0;
    if (code == 0 && !oldHeader) {
        f.encrypted = true;
        f.fileType = info.info.fileType;
        f.info = info;
        return f;
    }
    GatherEach(wpath, f);
    return f;
}

// Turns "03/05/2024 14:07:09" into "2024-03-05T14:07:09+01:00" on a machine whose zone is one hour
// ahead of UTC on that day. The offset is that of the machine running this, since the text itself
// names no zone. Text that cannot be converted gives "".
std::string IsoTime(const std::string& text) {
    // Header times are local wall-clock texts "MM/DD/YYYY hh:mm:ss".
    std::tm tm{};
    // All six numbers must be read; an empty or shortened text ends here.
    if (std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%d", &tm.tm_mon, &tm.tm_mday, &tm.tm_year, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return "";
    // std::tm counts months from 0 and years from 1900, so 03 becomes 2 and 2024 becomes 124.
    tm.tm_mon -= 1;
    tm.tm_year -= 1900;
    // Lets mktime find out whether daylight saving applied on that date. A fixed 0 would move
    // summer times by an hour.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return "";
    std::tm local{};
    // Converting back fills in the zone offset in force at that moment, which %z prints.
    localtime_r(&t, &local);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string out = buf;
    // %z writes the offset without a colon, so one goes in before the last two digits.
    if (out.size() >= 5) out.insert(out.size() - 2, ":");  // +0100 -> +01:00
    return out;
}

namespace {

// Numbers without a name give "unknown"; the text output prints the number beside it, so nothing
// is lost.
std::string FileTypeName(uint32_t type) {
    switch (type) {
        case 0: return "plain";
        case 1: return "ordinary encrypted file";
        case 2: return "authorization file";
        default: return "unknown";
    }
}

// Zero and values with the top bit set, which are negative when read as signed, mean no limit: 0
// and 0xFFFFFFFF both give "unlimited", 1 gives "1 day" and 30 gives "30 days". RunInventory
// groups by this text, so all unlimited files land in one group.
std::string ValidityText(uint32_t days) {
    if (days == 0 || (days & 0x80000000u) != 0) return "unlimited";
    return std::to_string(days) + (days == 1 ? " day" : " days");
}

// Gives codes as numbers with their names in separate keys, so scripts need not parse text.
// RunInfo calls it for current headers only, because an old header leaves these fields unfilled.
Json HeaderJson(const EnFileInfoEx& x) {
    const EnFileInfo& i = x.info;
    Json j;
    j["fileType"] = i.fileType;
    j["fileSubtype"] = i.fileSubtype;
    j["creationTime"] = AnsiField(i.creationTime, sizeof i.creationTime);
    // Reads back the value stored on the line before, so the two lines must stay in this order. A
    // time that cannot be converted leaves the key present with "".
    j["creationTimeIso"] = IsoTime(j["creationTime"]);
    j["secondTime"] = AnsiField(i.secondTime, sizeof i.secondTime);
    j["secondTimeIso"] = IsoTime(j["secondTime"]);
    j["author"] = AnsiField(i.author, sizeof i.author);
    j["holder"] = AnsiField(i.holder, sizeof i.holder);
    j["secretLevel"] = i.secretLevel;
    j["departmentName"] = AnsiField(i.departmentName, sizeof i.departmentName);
    j["department"] = i.department;
    j["fileId"] = AnsiField(i.fileId, sizeof i.fileId);
    j["minorFileId"] = AnsiField(i.minorFileId, sizeof i.minorFileId);
    j["algorithm"] = i.algorithm;
    j["algorithmName"] = AlgorithmName(i.algorithm);
    j["keyCheckValue"] = Hex32(i.keyCheckValue, 4);
    j["checkMode"] = x.checkMode;
    j["checkModeName"] = CheckModeName(x.checkMode);
    // The raw number, unlike the text output, which shows ValidityText.
    j["validityDays"] = x.validityDays;
    return j;
}

// The header's rows, one line each, the last without its line end.
std::string HeaderText(const EnFileInfoEx& x) {
    const EnFileInfo& i = x.info;
    std::string out;
    // Puts the line end in front of each row except the first, so the text ends without one and
    // the caller's line output can close it.
    auto row = [&out](const std::string& name, const std::string& value) {
        std::string line = "  " + name + ":";
        // Pads the label so that values start in one column. The longest label, "  key check
        // value:", has 18 characters and keeps one space; a label longer than 19 would be cut off
        // here.
        line.resize(19, ' ');
        if (!out.empty()) out += '\n';
        out += line + value;
    };
    row("file type", std::to_string(i.fileType) + " (" + FileTypeName(i.fileType) + ")");
    row("subtype", std::to_string(i.fileSubtype));
    row("created", AnsiField(i.creationTime, sizeof i.creationTime));
    row("author", AnsiField(i.author, sizeof i.author));
    row("holder", AnsiField(i.holder, sizeof i.holder));
    row("secret level", std::to_string(i.secretLevel));
    row("department", std::to_string(i.department) + " \"" +
                          AnsiField(i.departmentName, sizeof i.departmentName) + "\"");
    row("file id", AnsiField(i.fileId, sizeof i.fileId));
    row("minor file id", AnsiField(i.minorFileId, sizeof i.minorFileId));
    row("algorithm", std::to_string(i.algorithm) + " (" + AlgorithmName(i.algorithm) + ")");
    row("key check value", Hex32(i.keyCheckValue, 4));
    row("check mode", std::to_string(x.checkMode) + " (" + CheckModeName(x.checkMode) + ")");
    row("validity", ValidityText(x.validityDays));
    return out;
}

}  // namespace

// Turns the command line's paths into a list of files, in the order given and with repeated paths
// kept. Problems are printed and put in the tally, and the rest of the paths still go on. When
// missing is null, a path that does not exist stays in the list, so that the caller can report it
// in its place; otherwise it goes to missing instead.
std::vector<std::string> ExpandPaths(const std::vector<std::string>& paths, bool recursive, ExitTally& tally,
                                     std::vector<std::string>* missing) {
    std::vector<std::string> files;
    for (const auto& p : paths) {
        FileStat st = StatPath(p);
        if (st.directory) {
            // A folder without -r is an error for that argument alone.
            if (!recursive) {
                Out().Error(p + ": " + OsReason(EISDIR) + " (use -r)");
                tally.Add(kExitFailed);
                continue;
            }
            std::vector<std::string> problems;
            // Files that were found are used even when some part of the folder could not be
            // listed.
            auto found = WalkFiles(p, &problems);
            for (const auto& problem : problems) {
                Out().Error("cannot list " + problem);
                tally.Add(kExitFailed);
            }
            files.insert(files.end(), found.begin(), found.end());
        } else if (!st.exists && missing != nullptr) {
            missing->push_back(p);
        } else {
            files.push_back(p);
        }
    }
    return files;
}

namespace {

std::string LeftoverText(const Leftover& l) { return "leftover " + l.path + " (" + l.why + ")"; }

}  // namespace

// Runs in two steps per file: work gathers the facts and builds the text, report prints it and
// keeps the tally. Missing paths stay in the list, so their messages come out in the order of the
// arguments.
int RunInfo(const std::vector<std::string>& paths, bool recursive) {
    ExitTally tally;
    std::vector<std::string> files = ExpandPaths(paths, recursive, tally, nullptr);
    // Carries one file's answer from work to report. The facts travel with the text because report
    // still needs the result code.
    struct Result {
        bool missing = false;
        Facts facts;
        std::string text;  // what the file's answer prints on stdout
    };
    // The answers are put in words by the workers; the calling thread
    // prints them in order.
    auto work = [&](size_t i) {
        const std::string& path = files[i];
        Result r;
        // Only noted here; the message is left to report, which keeps the output in order.
        r.missing = !StatPath(path).exists;
        if (r.missing) return r;
        r.facts = Gather(path);
        const Facts& f = r.facts;
        // In JSON mode a failure is part of the object on stdout, so text is filled either way. In
        // text mode a failure leaves it empty and report sends the message to stderr.
        if (Out().json) {
            Json j;
            PutPath(j, "path", path);
            if (f.result != 0) {
                j["error"] = CodeJson(f.result);
                j["error"]["call"] = f.failedCall;
            } else {
                j["encrypted"] = f.encrypted;
                j["fileType"] = f.fileType;
                // An old header gets a flag in place of the header object, whose fields would all
                // be empty or zero.
                if (f.encrypted && f.oldHeader) j["oldHeader"] = true;
                else if (f.encrypted) j["header"] = HeaderJson(f.info);
            }
            // Compact output on one line. The replace handler puts a substitute character for
            // bytes that are not valid UTF-8; the default handler would throw.
            r.text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
        } else if (f.result != 0) {
            // reported on stderr
        } else if (!f.encrypted) {
            r.text = path + ": not encrypted";
        } else if (f.oldHeader) {
            r.text = path + ": encrypted, old header layout (version 3), fields not decoded";
        } else {
            r.text = path + ": encrypted\n" + HeaderText(f.info);
        }
        return r;
    };
    auto report = [&](size_t i, Result& r) {
        const std::string& path = files[i];
        // Reported in order, the same way as by every command.
        if (r.missing) {
            // True means the problem was reported and the file is finished. On false the path can
            // be used after all, and work runs again, this time on the reporting thread.
            if (ReportPathProblem("info", path, false)) {
                tally.Add(kExitFailed);
                return;
            }
            r = work(i);  // it has appeared since
        }
        const Facts& f = r.facts;
        if (!Out().json && f.result != 0) ReportFailure(path, f.result);
        else if (!r.text.empty()) Out().Line(r.text);
        // Counted in both output modes, so --json does not change the exit code.
        if (f.result != 0) tally.AddCode(f.result);
    };
    // Both lambdas refer to locals of this function, and the tally is complete only when every
    // report has run.
    RunOrdered<Result>(files.size(), Jobs(), work, report);
    return tally.Code();
}

// Handles each path given in a round of its own, because a file named directly is judged
// differently from one found in a folder. The tally, the key answers and the counters carry over
// from round to round.
int RunVerify(const std::vector<std::string>& paths) {
    ExitTally tally;
    // Guards keysHeld, which the workers share. The counters below need no lock, as only report
    // changes them.
    std::mutex keysMutex;
    std::map<uint32_t, bool> keysHeld;  // check value -> the driver holds such a key
    size_t checked = 0, good = 0, plain = 0;
    // A steady clock, so that setting the system time during the run cannot distort the duration.
    auto start = std::chrono::steady_clock::now();
    for (const auto& given : paths) {
        FileStat gst = StatPath(given);
        // Decides two things later: whether a plain file is a problem, and whether a leftover may
        // be left to its base file.
        bool folder = gst.directory;
        std::vector<std::string> missing;
        // Folders are always searched recursively here. Paths that do not exist come back in
        // missing and never reach the workers.
        std::vector<std::string> files = ExpandPaths({given}, true, tally, &missing);
        for (const auto& m : missing) {
            ReportPathProblem("verify", m, false);
            tally.Add(kExitFailed);
        }
        // Everything report needs about one file, so that work touches no shared state except
        // keysHeld.
        struct Result {
            bool skip = false;  // a leftover reported beside its file
            bool plainInFolder = false;
            Facts facts;
            std::vector<std::string> problems;
            // One exit class for all problems of the file, kept up to date by the problem lambda.
            int problemClass = kExitOk;
            bool haveBlock = false;
            uint32_t version = 0;
        };
        auto work = [&](size_t i) {
            const std::string& path = files[i];
            Result r;
            std::vector<std::string>& problems = r.problems;
            int& problemClass = r.problemClass;
            auto problem = [&](const std::string& text, int cls) {
                problems.push_back(text);
                // The first problem sets the class and problems of the same class keep it; a
                // mixture becomes kExitFailed. A bad CRC and a wrong size stay kExitDamaged, but a
                // bad CRC and a leftover give kExitFailed.
                problemClass = problemClass == kExitOk || problemClass == cls ? cls : kExitFailed;
            };
            // Leftovers are reported beside the file they belong to, or on
            // their own when that file is gone.
            if (auto l = AsLeftover(path)) {
                // The base file reports this leftover itself through LeftoversOf further down, so
                // reporting it here too would list it twice. A leftover named directly is not
                // skipped, since its base may not be part of the run.
                if (folder && StatPath(l->base).exists) {
                    r.skip = true;
                    return r;
                }
                // A problem recorded here also turns off the header checks below.
                problem(LeftoverText(*l), kExitFailed);
            }
            Facts& f = r.facts;
            f = Gather(path);
            std::vector<uint8_t> block;
            FileStat st = StatPath(path);
            // The block is read only for an encrypted file that is not a leftover. If reading
            // fails, the version and size checks are left out.
            r.haveBlock = problems.empty() && f.encrypted && ReadHeaderBlock(path, block);
            if (!problems.empty()) {
                // a leftover without its file: nothing more to check
            } else if (f.result != 0 && f.result != VESK_E_HEADER_CRC) {
                // A CRC error does not end here: the file is still known to be encrypted, and the
                // checks below can say more about the damage.
                problem("cannot read header: " + DescribeCode(f.result), ExitClass(f.result));
            } else if (!f.encrypted) {
                // In a folder a plain file is normal and just counted; a file named directly was
                // expected to be encrypted.
                if (folder) r.plainInFolder = true;
                else problem("not encrypted (no header magic)", kExitFailed);
            } else {
                if (f.result == VESK_E_HEADER_CRC) problem("header CRC does not match", kExitDamaged);
                if (r.haveBlock) {
                    // Two bytes, lowest first: 04 00 gives version 4.
                    uint32_t version = static_cast<uint32_t>(block[kVersionOffset] | (block[kVersionOffset + 1] << 8));
                    r.version = version;
                    if (version == 3) problem("old header layout (version 3)", kExitDamaged);
                    else if (version != 4) problem("unknown header version " + std::to_string(version), kExitDamaged);
                    uint64_t size = st.size;
                    uint32_t plainSize = Le32(block, kPlainSizeOffset);
                    // A file shorter than the header has no content; without this case the
                    // unsigned subtraction would wrap to a huge number.
                    uint64_t content = size >= kHeaderSize ? size - kHeaderSize : 0;
                    // The header holds 32 bits, so only the low 32 bits of the content length are
                    // compared. Content of 4294968296 bytes, which is 2^32 + 1000, matches a
                    // header that says 1000.
                    if ((content & 0xFFFFFFFFu) != plainSize) {
                        problem("content is " + std::to_string(content) + " bytes, header says " +
                                    std::to_string(plainSize),
                                kExitDamaged);
                    }
                }
                // The check value is used only from a current header that was read without error.
                if (f.result == 0 && !f.oldHeader) {
                    // The access decision asks the driver for the file's key
                    // before it applies any rule: 1040 means the key is absent,
                    // a rule's answer that it is there. Which keys the driver
                    // holds does not depend on the file: the first definite
                    // answer for a check value serves the rest of the run.
                    const uint32_t check = f.info.info.keyCheckValue;
                    ResultCode access = 0;
                    std::optional<bool> known;
                    {
                        // The lock covers the lookup alone and is released before the driver is
                        // asked, so workers do not wait for each other's calls. Two of them may
                        // ask about the same key at once; emplace then keeps the first answer.
                        std::lock_guard<std::mutex> lock(keysMutex);
                        auto it = keysHeld.find(check);
                        if (it != keysHeld.end()) known = it->second;
                    }
                    if (known) {
                        // Turns the remembered answer back into a code, so the tests below serve
                        // both cases.
                        access = *known ? VESK_OK : VESK_E_NO_KEY;
                    } else {
                        std::u16string wpath = U16(path);
                        access = VESK_CALL_EXPORT(VeskFileCanAccessW, wpath.c_str(), 0);
                        // A rule's refusal comes after the key; the validity window before it.
                        const bool afterKey = access == VESK_OK || access == VESK_E_NOT_AUTHOR ||
                                              access == VESK_E_LEVEL || access == VESK_E_DEPARTMENT ||
                                              access == VESK_E_CHECK_MODE;
                        // Only answers that settle the question are remembered. After a failed
                        // connection, for instance, the next file with this check value asks
                        // again.
                        if (afterKey || access == VESK_E_NO_KEY) {
                            std::lock_guard<std::mutex> lock(keysMutex);
                            keysHeld.emplace(check, access != VESK_E_NO_KEY);
                        }
                    }
                    if (access == VESK_E_NO_KEY) {
                        problem("the driver holds no key with check value " + Hex32(f.info.info.keyCheckValue, 4),
                                kExitFailed);
                    } else if (access == VESK_E_PORT_CONNECT || access == VESK_E_PORT_SEND ||
                               access == VESK_E_PIPE || access == VESK_E_NOT_LOGGED_IN ||
                               access == VESK_E_TRAY_INFO || access == VESK_E_AUTH_NOT_YET ||
                               access == VESK_E_AUTH_EXPIRED || access == kNotBuilt) {
                        // An unreachable driver keeps its own exit class; the other causes count
                        // as a plain failure. Codes outside both tests add no problem, a rule's
                        // refusal among them, because it shows that the key is there.
                        problem("key presence unknown: " + DescribeCode(access),
                                ExitClass(access) == kExitUnreachable ? kExitUnreachable : kExitFailed);
                    }
                }
            }
            if (st.exists) {
                // Done for plain files as well, so an interrupted run beside a plain file is also
                // found.
                for (const auto& l : LeftoversOf(path)) problem(LeftoverText(l), kExitFailed);
            }
            return r;
        };
        // Prints one file's result and updates the counters and the tally.
        auto report = [&](size_t i, Result& r) {
            const std::string& path = files[i];
            const Facts& f = r.facts;
            if (r.skip) return;
            if (r.plainInFolder) ++plain;
            // A plain file in a folder is left out of the output unless it has a problem.
            bool counted = f.encrypted || !folder || !r.problems.empty();
            if (!counted) return;
            ++checked;
            // Each file enters the tally once, with the class worked out from all its problems.
            if (r.problems.empty()) ++good;
            else tally.Add(r.problemClass);
            if (Out().json) {
                Json j;
                PutPath(j, "path", path);
                j["encrypted"] = f.encrypted;
                // Without the block the version was never read, and a 0 here would look like a
                // real one.
                if (r.haveBlock && f.encrypted) j["version"] = r.version;
                j["ok"] = r.problems.empty();
                j["problems"] = r.problems;
                Out().Object(j);
            } else if (r.problems.empty()) {
                // Good files are shown in text mode only with -v, while JSON prints an object for
                // each counted file.
                if (Out().verbose) Out().Line(path + ": " + L("ok", "正常"));
            } else {
                for (const auto& text : r.problems) Out().Line(path + ": " + text);
            }
        };
        // Finishes before the next path is taken up, as files and the lambdas live only for this
        // round.
        RunOrdered<Result>(files.size(), Jobs(), work, report);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (Out().json) {
        Out().Object(SummaryJson("verify", checked + plain, good, plain, checked - good, 0, seconds));
    } else if (!Out().quiet || checked != good) {
        // In quiet mode this point is reached only when some file had a problem.
        std::string bad = std::to_string(checked - good);
        std::string line = L("verified " + std::to_string(checked) + " file(s): " + std::to_string(good) + " ok, " + bad +
                                 " with problems",
                             "已检查 " + std::to_string(checked) + " 个文件：" + std::to_string(good) + " 个正常，" + bad +
                                 " 个有问题");
        if (plain != 0)
            line += L(", " + std::to_string(plain) + " plain file(s) skipped", "，跳过 " + std::to_string(plain) + " 个未加密文件");
        Out().Line(line);
    }
    return tally.Code();
}

// Gathers the facts of every file below the folder, counts them into groups, then prints all
// groups at once. The exit code reports failure if part of the folder could not be listed or a
// file could not be read, but the counts of the rest are still printed.
int RunInventory(const std::string& folder) {
    if (!StatPath(folder).directory) {
        Out().Error(folder + ": not a folder");
        return kExitFailed;
    }
    std::vector<std::string> problems;
    std::vector<std::string> files = WalkFiles(folder, &problems);
    bool failed = !problems.empty();
    for (const auto& p : problems) Out().Error("cannot list " + p);
    size_t encrypted = 0, plainCount = 0, unreadable = 0;
    // The maps keep their keys sorted, so the groups come out in the same order on every run.
    std::map<std::pair<uint32_t, uint32_t>, size_t> byKey;  // (check value, algorithm)
    std::map<std::string, size_t> byAuthor;
    // Number and name form the key together: one department number with two names makes two
    // groups.
    std::map<std::pair<uint32_t, std::string>, size_t> byDepartment;
    std::map<uint32_t, size_t> byLevel, byType;
    std::map<std::string, size_t> byValidity;
    // The workers only read headers; counters and maps are changed in count alone, which is why
    // they have no lock.
    auto work = [&](size_t i) { return Gather(files[i]); };
    auto count = [&](size_t n, Facts& f) {
        const std::string& path = files[n];
        // An unreadable file counts neither as encrypted nor as plain, so the three numbers add up
        // to the number of files.
        if (f.result != 0) {
            ++unreadable;
            failed = true;
            if (Out().json) {
                Json j;
                j["path"] = path;
                j["error"] = CodeJson(f.result);
                Out().Object(j);
            } else {
                ReportFailure(path, f.result);
            }
            return;
        }
        if (!f.encrypted) { ++plainCount; return; }
        ++encrypted;
        ++byType[f.fileType];
        // An old header has a file type but none of the other fields. It is counted by type and
        // left out of the other groups, whose sums can therefore be smaller than the encrypted
        // total.
        if (f.oldHeader) return;
        const EnFileInfo& i = f.info.info;
        ++byKey[{i.keyCheckValue, i.algorithm}];
        ++byAuthor[AnsiField(i.author, sizeof i.author)];
        ++byDepartment[{i.department, AnsiField(i.departmentName, sizeof i.departmentName)}];
        ++byLevel[i.secretLevel];
        ++byValidity[ValidityText(f.info.validityDays)];
    };
    RunOrdered<Facts>(files.size(), Jobs(), work, count);
    if (Out().json) {
        Json j;
        j["folder"] = folder;
        j["files"] = files.size();
        j["encrypted"] = encrypted;
        j["plain"] = plainCount;
        j["unreadable"] = unreadable;
        Json g;
        // Set to an array first, so that a group without entries is printed as [] and not as null.
        g["keyCheckValue"] = Json::array();
        for (const auto& [k, n] : byKey)
            g["keyCheckValue"].push_back({{"keyCheckValue", Hex32(k.first, 4)}, {"algorithm", k.second},
                                          {"algorithmName", AlgorithmName(k.second)}, {"count", n}});
        g["author"] = Json::array();
        for (const auto& [k, n] : byAuthor) g["author"].push_back({{"author", k}, {"count", n}});
        g["department"] = Json::array();
        for (const auto& [k, n] : byDepartment)
            g["department"].push_back({{"department", k.first}, {"departmentName", k.second}, {"count", n}});
        g["secretLevel"] = Json::array();
        for (const auto& [k, n] : byLevel) g["secretLevel"].push_back({{"secretLevel", k}, {"count", n}});
        g["validity"] = Json::array();
        for (const auto& [k, n] : byValidity) g["validity"].push_back({{"validity", k}, {"count", n}});
        g["fileType"] = Json::array();
        for (const auto& [k, n] : byType) g["fileType"].push_back({{"fileType", k}, {"count", n}});
        j["groups"] = g;
        Out().Object(j);
    } else {
        Out().Line(folder + ": " + std::to_string(files.size()) + " file(s), " + std::to_string(encrypted) +
                   " encrypted, " + std::to_string(plainCount) + " plain" +
                   (unreadable ? ", " + std::to_string(unreadable) + " unreadable" : ""));
        auto group = [](const std::string& title) { Out().Line("by " + title + ":"); };
        auto entry = [](const std::string& name, size_t n) {
            std::string line = "  " + name;
            // Pads short names so that the counts line up; a longer name is kept whole and pushes
            // its count to the right.
            if (line.size() < 30) line.resize(30, ' ');
            Out().Line(line + " " + std::to_string(n));
        };
        group("key check value");
        for (const auto& [k, n] : byKey) entry(Hex32(k.first, 4) + " (" + AlgorithmName(k.second) + ")", n);
        group("file type");
        for (const auto& [k, n] : byType) entry(std::to_string(k) + " " + FileTypeName(k), n);
        group("author");
        // An author left empty gets a visible name here; JSON keeps the empty string.
        for (const auto& [k, n] : byAuthor) entry(k.empty() ? "(none)" : k, n);
        group("department");
        for (const auto& [k, n] : byDepartment) entry(std::to_string(k.first) + " \"" + k.second + "\"", n);
        group("secret level");
        for (const auto& [k, n] : byLevel) entry(std::to_string(k), n);
        group("validity");
        for (const auto& [k, n] : byValidity) entry(k, n);
    }
    return failed ? kExitFailed : kExitOk;
}

// Registers the three commands. Parsing runs nothing yet: each callback only stores a closure in
// action, for the caller to run later. The callbacks hold action by reference, so it must live
// until parsing is done.
void AddInspectCommands(CLI::App& app, Action& action) {
    // CLI11 keeps a reference to the variable and fills it while parsing, after this function has
    // returned. The shared pointer copied into the callback keeps it alive until then, and the
    // copy in the action keeps it for the run.
    auto files = std::make_shared<std::vector<std::string>>();
    auto infoRecursive = std::make_shared<bool>(false);
    auto* info = app.add_subcommand("info", "Show what the headers of files say");
    info->add_option("PATH", *files, "Files, or folders with -r")->required();
    info->add_flag("-r,--recursive", *infoRecursive, "Inspect every file below the folders given");
    AddJobsOption(info);
    // The footer carries its own DESCRIPTION, so AddHelpTexts leaves that text alone and adds just
    // the examples.
    info->footer(
        "DESCRIPTION\n"
        "  For each file: whether it is encrypted, its file type and, for encrypted\n"
        "  files, the header facts (author, department, secret level, key check value,\n"
        "  algorithm, check mode, validity). Nothing is decrypted.\n"
        "  With --json, one object per file and line.\n\n" +
        ExitStatusHelp());
    info->callback([&action, files, infoRecursive] {
        action = [files, infoRecursive] { return RunInfo(*files, *infoRecursive); };
    });

    auto vpaths = std::make_shared<std::vector<std::string>>();
    auto* verify = app.add_subcommand("verify", "Check encrypted files for damage and leftovers");
    // There is no -r here because RunVerify searches folders in any case.
    verify->add_option("PATH", *vpaths, "Files or folders (folders are searched recursively)")->required();
    AddJobsOption(verify);
    verify->footer(
        "DESCRIPTION\n"
        "  Checks each encrypted file: header magic and version, header CRC, whether the\n"
        "  driver holds the key named by the key check value, the content length against\n"
        "  the plaintext size field, and leftovers of interrupted runs beside it (a\n"
        "  NAME.tmp, NAME.N.tmp or NAME.bak whose content fits an encryption or\n"
        "  decryption of NAME; a user's own NAME.bak is not one). A file named\n"
        "  directly must be encrypted; plain files inside folders are skipped.\n"
        "  Prints only what is wrong (-v: every file); 'vesk clean' fixes leftovers.\n\n" +
        ExitStatusHelp());
    verify->callback([&action, vpaths] { action = [vpaths] { return RunVerify(*vpaths); }; });

    auto folder = std::make_shared<std::string>();
    auto* inv = app.add_subcommand("inventory", "Count encrypted files in a folder by key, author, ...");
    // Takes a single folder, unlike the other two commands; RunInventory refuses anything else
    // with an error.
    inv->add_option("DIR", *folder, "Folder to search recursively")->required();
    AddJobsOption(inv);
    inv->footer(
        "DESCRIPTION\n"
        "  Groups the encrypted files below DIR by key check value, file type, author,\n"
        "  department, secret level and validity, with counts.\n\n" +
        ExitStatusHelp());
    inv->callback([&action, folder] { action = [folder] { return RunInventory(*folder); }; });
}

}  // namespace vesk
