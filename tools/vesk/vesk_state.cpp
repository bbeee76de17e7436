// status: one line per file saying whether it is encrypted and with what;
// clean: restores or removes the leftovers of interrupted runs.
#ifdef _WIN32
#include "vesk_posix_win.h"
#else
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <set>

#include "vesk_commands.h"
#include "vesk_common.h"
#include "vesk_inspect.h"
#include "vesk_leftover.h"
#include "vesk_pool.h"

namespace vesk {

namespace {

// Folders without -r list the files directly inside them.
std::vector<std::string> StatusFiles(const std::vector<std::string>& paths, bool recursive, ExitTally& tally,
                                     std::vector<std::string>& missing) {
    // Files come out in the order of the arguments. Names that do not exist go to the separate
    // list, because status reports them as failed while clean first looks for leftovers beside
    // them.
    std::vector<std::string> out;
    for (const auto& p : paths) {
        FileStat st = StatPath(p);
        if (!st.exists) {
            missing.push_back(p);
        } else if (st.directory && !recursive) {
            std::vector<std::string> problems;
            for (const auto& f : WalkFiles(p, &problems)) {
                // Cuts the folder and its slash off the name, with no extra character when the
                // argument already ends in a slash. For docs, docs/a.txt leaves a.txt and is
                // listed; docs/sub/b.txt leaves sub/b.txt, whose slash shows that it lies deeper,
                // and is dropped.
                std::string rest = f.substr(p.size() + (p.ends_with('/') ? 0 : 1));
                if (rest.find('/') == std::string::npos) out.push_back(f);
            }
            // A folder that cannot be listed makes the exit status a failure, but the files that
            // were found are still handled.
            for (const auto& problem : problems) {
                Out().Error("cannot list " + problem);
                tally.Add(kExitFailed);
            }
        } else {
            // Takes single files, and folders when -r is given. One name is passed at a time,
            // which keeps the argument order.
            auto more = ExpandPaths({p}, true, tally, nullptr);
            out.insert(out.end(), more.begin(), more.end());
        }
    }
    return out;
}

// ENOENT is given outright, since callers pass only names that StatPath found not to exist; errno
// may have changed since then.
void ReportMissing(const std::string& command, const std::string& path, ExitTally& tally) {
    tally.Add(kExitFailed);
    if (Out().json) {
        Json j;
        PutPath(j, "path", path);
        j["action"] = command;
        j["status"] = "failed";
        j["error"] = {{"reason", OsReason(ENOENT)}};
        Out().Object(j);
    } else {
        Out().Error(command + " " + path + ": " + OsReason(ENOENT));
    }
}

// Moves a file only if nothing has the target name. A restore relies on this: a file created under
// the original name after the scan must not be overwritten by the backup.
bool RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move.
    std::u16string wfrom, wto;
    return Utf8ToU16(from, wfrom) && Utf8ToU16(to, wto) &&
           MoveFileExW(reinterpret_cast<const wchar_t*>(wfrom.c_str()), reinterpret_cast<const wchar_t*>(wto.c_str()),
                       0) != FALSE;
#else
    // The kernel checks and renames in one step, which a separate test before a plain rename could
    // not do. A file system without support for the flag makes the call fail, and the backup stays
    // where it is.
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
#endif
}

}  // namespace

int RunStatus(const std::vector<std::string>& paths, bool recursive) {
    ExitTally tally;
    std::vector<std::string> missing;
    std::vector<std::string> files = StatusFiles(paths, recursive, tally, missing);
    for (const auto& m : missing) ReportMissing("status", m, tally);
    // Missing names count as failed from the start, since they never reach the workers.
    size_t encrypted = 0, plain = 0, failed = missing.size();
    uint64_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    // Everything one file yields travels in its own Result, so the workers change none of the
    // shared counters and need no lock.
    struct Result {
        Facts facts;
        uint64_t size = 0;
        std::string text;  // the file's line on stdout
    };
    // The lines are put together by the workers; the calling thread prints
    // them in order and counts.
    auto work = [&](size_t n) {
        const std::string& path = files[n];
        Result r;
        r.facts = Gather(path);
        r.size = StatPath(path).size;
        const Facts& f = r.facts;
        if (Out().json) {
            Json j;
            PutPath(j, "path", path);
            if (f.result != 0) {
                j["error"] = CodeJson(f.result);
            } else {
                j["encrypted"] = f.encrypted;
                if (f.encrypted) {
                    const EnFileInfo& i = f.info.info;
                    j["fileType"] = f.fileType;
                    // For an old header only the encrypted flag and the file type are given; the
                    // other fields are left out, not filled with zeros.
                    if (!f.oldHeader) {
                        j["algorithm"] = AlgorithmName(i.algorithm);
                        j["keyCheckValue"] = Hex32(i.keyCheckValue, 4);
                        j["secretLevel"] = i.secretLevel;
                        j["department"] = i.department;
                    }
                }
            }
            // A path need not be valid UTF-8, and dump would throw on such bytes by default; the
            // replace handler writes a substitute character instead. The indent of -1 keeps the
            // object on one line.
            r.text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
        } else if (f.result != 0) {
            r.text = "? " + path + ": " + DescribeCode(f.result);
        } else if (!f.encrypted) {
            r.text = "U " + path;
        } else if (f.oldHeader) {
            r.text = "E old-header " + path;
        } else {
            const EnFileInfo& i = f.info.info;
            // File type 2 puts the word auth before the path. Both branches bring their own
            // blanks, so the path is set off either way.
            r.text = "E " + AlgorithmName(i.algorithm) + " " + Hex32(i.keyCheckValue, 4) + " level " +
                     std::to_string(i.secretLevel) + " dept " + std::to_string(i.department) +
                     (f.fileType == 2 ? " auth " : " ") + path;
        }
        return r;
    };
    auto report = [&](size_t, Result& r) {
        const Facts& f = r.facts;
        const uint64_t size = r.size;
        // Unreadable files are printed here as well, not through Error, so that their lines keep
        // their place in the order.
        Out().Line(r.text);
        if (f.result != 0) {
            ++failed;
            tally.AddCode(f.result);
        } else if (f.encrypted) {
            ++encrypted;
            // An encrypted file counts 4096 bytes less than its size, so 10000 adds 5904. A
            // shorter one adds 0, because the unsigned subtraction would wrap to a huge number.
            bytes += size >= 4096 ? size - 4096 : 0;
        } else {
            ++plain;
            bytes += size;
        }
    };
    RunOrdered<Result>(files.size(), Jobs(), work, report);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (Out().json) {
        // The failed count includes the missing names, which are not in files, so they are taken
        // out again for the number that succeeded. With 10 files, 2 missing names and 1 unreadable
        // file, failed is 3, the total 12 and the successes 10 - (3 - 2) = 9.
        Out().Object(SummaryJson("status", files.size() + missing.size(), files.size() - (failed - missing.size()), 0,
                                 failed, bytes, seconds, Json{{"encrypted", encrypted}, {"plain", plain}}));
    } else if (!Out().quiet) {
        std::string n = std::to_string(files.size()), e = std::to_string(encrypted), u = std::to_string(plain);
        Out().Line(L(n + " file(s): " + e + " encrypted, " + u + " plain" +
                         (failed ? ", " + std::to_string(failed) + " unreadable" : ""),
                     n + " 个文件：" + e + " 个已加密，" + u + " 个未加密" +
                         (failed ? "，" + std::to_string(failed) + " 个无法读取" : "")));
    }
    return tally.Code();
}

// Gathers the leftovers of all names first and changes files only afterwards, so the search sees
// the folders as the interrupted run left them. A dry run takes the same path and skips just the
// unlink and the rename.
int RunClean(const std::vector<std::string>& paths, bool recursive, bool dryRun) {
    ExitTally tally;
    std::vector<std::string> missing;
    std::vector<std::string> files = StatusFiles(paths, recursive, tally, missing);
    // A missing name may be the file an interrupted run moved aside.
    std::vector<Leftover> found;
    std::set<std::string> seen;
    auto add = [&](const Leftover& l) {
        // One leftover can be reached twice, as a listed file and through the file it belongs to.
        // Without this check the second attempt would fail on a file already removed or moved.
        if (seen.insert(l.path).second) found.push_back(l);
    };
    for (const auto& m : missing) {
        auto beside = LeftoversOf(m);
        // Reported as missing only when nothing lies beside it: if NAME is gone but its backup is
        // found, that backup is handled and NAME is no failure.
        if (beside.empty()) ReportMissing("clean", m, tally);
        for (const auto& l : beside) add(l);
    }
    for (const auto& path : files) {
        // A file that is itself a leftover is taken as such; any other is treated as the original,
        // and the leftovers around it are looked up. So naming either of the two is enough.
        if (auto l = AsLeftover(path)) add(*l);
        else for (const auto& b : LeftoversOf(path)) add(b);
    }
    // Originals come back first, then unfinished output goes.
    std::stable_sort(found.begin(), found.end(), [](const Leftover& a, const Leftover& b) {
        // true sorts before false with this comparison. The sort is stable, so within each group
        // the order of discovery stays.
        return (a.fix == Leftover::Fix::RestoreBackup) > (b.fix == Leftover::Fix::RestoreBackup);
    });
    size_t fixed = 0, kept = 0, failures = 0;
    auto start = std::chrono::steady_clock::now();
    for (const auto& l : found) {
        std::string status, text;
        bool ok = true;
        int error = 0;
        switch (l.fix) {
            case Leftover::Fix::RemoveTemporary:
            case Leftover::Fix::RemoveBackup:
                status = "removed";
                // In a dry run the left side is already true and unlink is not called.
                ok = dryRun || unlink(l.path.c_str()) == 0;
                // Copied at once, because building the text below may change errno. The value is
                // used only when the step failed.
                error = errno;
                text = (dryRun ? L("would remove, ", "将删除，") : L("removed, ", "已删除，")) + l.why;
                break;
            case Leftover::Fix::RestoreBackup:
                status = "restored";
                ok = dryRun || RenameNoReplace(l.path, l.base);
                error = errno;
                text = (dryRun ? L("would restore as ", "将恢复为 ") : L("restored as ", "已恢复为 ")) + l.base + L(", ", "，") + l.why;
                break;
            // Counts neither as fixed nor as a failure, and leaves the exit status alone.
            case Leftover::Fix::Keep:
                status = "kept";
                text = L("left alone, ", "未处理，") + l.why;
                break;
        }
        if (!ok) {
            ++failures;
            tally.Add(kExitFailed);
            // Status and text were set as if the step had worked, so both are replaced here; the
            // loop then goes on with the next leftover.
            status = "failed";
            text = OsReason(error);
        } else if (l.fix == Leftover::Fix::Keep) {
            ++kept;
        } else {
            // In a dry run this counts what would be done, which the summary words accordingly.
            ++fixed;
        }
        if (Out().json) {
            Json j;
            PutPath(j, "path", l.path);
            PutPath(j, "base", l.base);
            j["action"] = "clean";
            // Only a step that would change something becomes "would"; a leftover that is left
            // alone says "kept" in a dry run too.
            j["status"] = dryRun && ok && l.fix != Leftover::Fix::Keep ? "would" : status;
            j["reason"] = l.why;
            if (!ok) j["error"] = {{"reason", text}};
            Out().Object(j);
        } else if (!ok) {
            Out().Error("clean " + l.path + ": " + text);
        } else {
            Out().Line(l.path + ": " + text);
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (Out().json) {
        Out().Object(SummaryJson("clean", found.size(), fixed, kept, failures, 0, seconds,
                                 dryRun ? Json{{"dryRun", true}} : Json::object()));
    } else if (!Out().quiet || failures) {
        // Reached in quiet mode as well when something failed, so a failure is not summed up by
        // the exit status alone.
        std::string n = std::to_string(fixed);
        Out().Line(L(std::string(dryRun ? "would clean " : "cleaned ") + n + " leftover(s)" +
                         (kept ? ", " + std::to_string(kept) + " left alone" : "") +
                         (failures ? ", " + std::to_string(failures) + " failed" : ""),
                     std::string(dryRun ? "将清理 " : "已清理 ") + n + " 个残留文件" +
                         (kept ? "，" + std::to_string(kept) + " 个未处理" : "") +
                         (failures ? "，" + std::to_string(failures) + " 个失败" : "")));
    }
    return tally.Code();
}

void AddStateCommands(CLI::App& app, Action& action) {
    struct Args {
        std::vector<std::string> paths;
        bool recursive = false;
        bool dryRun = false;
    };
    // The options write into this object while the command line is parsed, after this function has
    // returned. The callback's shared pointer keeps it alive until then, and the copy inside the
    // action until the command has run.
    auto st = std::make_shared<Args>();
    auto* status = app.add_subcommand("status", "One line per file: encrypted (with what) or not");
    status->add_option("PATH", st->paths, "Files or folders")->required();
    status->add_flag("-r,--recursive", st->recursive, "Walk folders recursively (else: the files directly inside)");
    AddJobsOption(status);
    status->footer(
        "DESCRIPTION\n"
        "  For each file, 'E ALG CHECK level N dept D PATH' (encrypted; 'auth' marks\n"
        "  an authorization file) or 'U PATH' (plain), then a summary. Nothing is\n"
        "  decrypted and the driver is not asked. With --json, one object per file\n"
        "  and a summary line.\n\n" +
        ExitStatusHelp());
    // The callback only stores the work; whoever holds action runs it later. action is captured by
    // reference, so it must outlive the parsing.
    status->callback([&action, st] { action = [st] { return RunStatus(st->paths, st->recursive); }; });

    // clean gets an object of its own, so its options and those of status do not write to the same
    // fields.
    auto cl = std::make_shared<Args>();
    auto* clean = app.add_subcommand("clean", "Restore or remove leftovers of interrupted runs");
    clean->add_option("PATH", cl->paths, "Files (or their leftovers) or folders")->required();
    clean->add_flag("-r,--recursive", cl->recursive, "Walk folders recursively (else: the files directly inside)");
    clean->add_flag("-n,--dry-run", cl->dryRun, "Say what would be done; change nothing");
    clean->footer(
        "DESCRIPTION\n"
        "  An interrupted encryption or decryption (power loss, kill -9) can leave its\n"
        "  temporary file (NAME.tmp, NAME.N.tmp) or the backup of the original\n"
        "  (NAME.bak, NAME.bak.bak). clean removes unfinished temporary files, removes\n"
        "  backups whose run had finished, and moves an original back when its file\n"
        "  is missing. A file counts as a leftover only when its content fits such a\n"
        "  run on NAME (one side encrypted, the other plain, sizes matching the\n"
        "  header); anything else named .tmp or .bak is the user's and is not touched.\n"
        "  Each leftover is reported with what was done.\n\n" +
        ExitStatusHelp());
    clean->callback([&action, cl] { action = [cl] { return RunClean(cl->paths, cl->recursive, cl->dryRun); }; });
}

}  // namespace vesk
