// access, auth-check, authfile, set-level, new-minor-id.
#ifdef _WIN32
#include "vesk_posix_win.h"
#else
#include <unistd.h>
#endif

#include "vesk_commands.h"
#include "vesk_common.h"
#include "vesk_inspect.h"
#include "vesk_interrupt.h"
#include "vesk_leftover.h"
#include "vesk_pool.h"

namespace vesk {

namespace {

// The strict conversion for paths: a replacement character would name a different file, so bad
// UTF-8 is reported here and the command stops. On false, `out` may hold the part before the bad
// byte and must not be used.
bool WidePath(const std::string& path, std::u16string& out) {
    if (Utf8ToU16(path, out)) return true;
    Out().Error(path + ": file name is not valid UTF-8");
    return false;
}

// Simple one-file operations: print "done" or the failure.
int ReportSimple(const std::string& what, const std::string& path, ResultCode code, Json extra = {}) {
    // JSON mode prints one object for success and failure alike. Text mode prints only a failure,
    // so callers add their own line on success.
    if (Out().json) {
        Json j;
        // Stored directly instead of through PutPath: the callers have passed the path through
        // WidePath, so it is valid UTF-8.
        j["path"] = path;
        j["action"] = what;
        j["result"] = code;
        if (code != 0) j["error"] = CodeJson(code);
        // Merged last, so a key in `extra` replaces a field of the same name set above. The
        // callers pass it on failure too, which is why set-level shows the requested level next to
        // an error.
        for (auto& [k, v] : extra.items()) j[k] = v;
        Out().Object(j);
    } else if (code != 0) {
        ReportFailure(what + " " + path, code);
    }
    ExitTally tally;
    tally.AddCode(code);
    return tally.Code();
}

// Reads the header again through the library, because the calls that change the minor id return
// only a result code. An empty string means that this second read failed, not that the change did.
std::string MinorId(const std::u16string& path) {
    EnFileInfo info{};
    if (VESK_CALL_EXPORT(VeskGetEnFileInfoW, path.c_str(), &info) != 0) return "";
    return AnsiField(info.minorFileId, sizeof info.minorFileId);
}

}  // namespace

int RunAccess(const std::vector<std::string>& files) {
    ExitTally tally;
    // Carries one file's findings from work to report. work prints nothing and does not touch the
    // tally; all messages and the exit status are made in report.
    struct Result {
        bool pathProblem = false;
        bool wide = true;
        ResultCode code = 0;
        bool plain = false;
        uint32_t type = 0;
    };
    auto work = [&](size_t i) {
        const std::string& path = files[i];
        Result r;
        FileStat st = StatPath(path);
        std::u16string w;
        r.pathProblem = !st.exists || st.directory;
        r.wide = Utf8ToU16(path, w);
        // The library is not asked about such a path and code keeps its 0, which would read as
        // allowed; report therefore looks at these two flags before it looks at code.
        if (r.pathProblem || !r.wide) return r;
        // One header read tells plain from encrypted and gives the file type.
        Facts f = Gather(path);
        r.code = VESK_CALL_EXPORT(VeskFileCanAccessW, w.c_str(), 0);
        // A failed header read also leaves no proof of encryption, so f.result has to be 0 before
        // the file counts as plain.
        r.plain = f.result == 0 && !f.encrypted;
        r.type = f.fileType;
        return r;
    };
    auto report = [&](size_t i, Result& r) {
        const std::string& path = files[i];
        std::u16string w;
        if (r.pathProblem && ReportPathProblem("access", path, true)) { tally.Add(kExitFailed); return; }
        // work did the conversion silently; the same conversion is repeated here for its error
        // message, and fails again because it depends on the path alone.
        if (!r.wide && !WidePath(path, w)) { tally.Add(kExitFailed); return; }
        const ResultCode code = r.code;
        const bool plain = r.plain;
        const uint32_t type = r.type;
        // Opening an authorization file is the server's decision, not this rule's.
        const char* autNote = type == 2 ? " (authorization file: the server decides, see auth-check)" : "";
        if (code != 0) tally.AddCode(code);
        if (Out().json) {
            Json j;
            PutPath(j, "path", path);
            j["allowed"] = code == 0;
            j["fileType"] = type;
            j["result"] = code;
            // The type of "reason" depends on the outcome: an object with code, text and meaning
            // on refusal or error, a plain string when access is allowed.
            if (code != 0) j["reason"] = CodeJson(code);
            else j["reason"] = plain ? "not encrypted" : "allowed by the file's rule";
            Out().Object(j);
        } else if (code == 0) {
            if (!Out().quiet)
                Out().Line(path + ": " + L("allowed", "允许") + (plain ? L(" (not encrypted)", "（未加密）") : "") + autNote);
        } else if (ExitClass(code) == kExitRefused) {
            // A refusal is an answer, so it goes to standard output, and quiet does not suppress
            // it as it does the allowed lines. Errors that are not decisions go to standard error
            // through ReportFailure.
            Out().Line(path + ": " + L("refused, ", "拒绝，") + DescribeCode(code) + autNote);
        } else {
            // Not a decision: the question could not be answered.
            ReportFailure("access " + path, code);
        }
    };
    RunOrdered<Result>(files.size(), Jobs(), work, report);
    return tally.Code();
}

void AddAccessCommands(CLI::App& app, Action& action) {
    // The option parser keeps a reference to this vector and fills it after this function has
    // returned, so it lives on the heap. The callback's copy of the pointer keeps it alive until
    // the action has run. The other subcommands below hold their arguments the same way.
    auto files = std::make_shared<std::vector<std::string>>();
    auto* access = app.add_subcommand("access", "May the logged-in user open these files?");
    access->add_option("FILE", *files, "Files to decide on")->required();
    AddJobsOption(access);
    access->footer(
        "DESCRIPTION\n"
        "  Runs the access decision for each FILE: the header's rule (everybody, author,\n"
        "  secret level, department), its validity window, the tray's user record and\n"
        "  whether the driver holds the file's key. Prints \"allowed\" or the refusal with\n"
        "  its code and reason. Plain files are open to everybody.\n\n"
        "EXIT STATUS\n  0 every file allowed, 1 some file refused or failed, 2 usage error.\n");
    // Parsing only stores the work. `action` is captured by reference and must outlive the
    // parsing, while `files` is copied into the stored function.
    access->callback([&action, files] { action = [files] { return RunAccess(*files); }; });

    struct AuthArgs {
        std::string file, user;
        bool consent = false;
    };
    auto auth = std::make_shared<AuthArgs>();
    auto* authCheck = app.add_subcommand("auth-check", "Ask the authorization server about an authorization file");
    authCheck->add_option("FILE", auth->file, "Authorization file")->required();
    authCheck->add_option("--user", auth->user, "User name to ask for")->required();
    authCheck->add_flag("--consent", auth->consent, "Ask for decryption consent instead of opening");
    authCheck->footer(
        "DESCRIPTION\n"
        "  Asks whether USER may open FILE (or, with --consent, decrypt it). When the\n"
        "  driver's user is the file's author the answer is yes without asking the\n"
        "  server. Prints the server's status and the authorization record's head.\n\n"
        "EXIT STATUS\n  0 the user may proceed, 1 refused or failed, 2 usage error.\n");
    authCheck->callback([&action, auth] {
        action = [auth]() -> int {
            std::u16string path, user;
            if (ReportPathProblem("auth-check", auth->file, true)) return kExitFailed;
            if (!WidePath(auth->file, path)) return kExitFailed;
            // A bad byte in the user name becomes U+FFFD instead of stopping the command, unlike
            // in the path above.
            user = U16(auth->user);
            // The library grants the file's author without asking the server,
            // and "author" means the driver's user, whatever --user says.
            bool byAuthor = false;
            {
                UserInfo driverUser{};
                EnFileInfo info{};
                if (VESK_CALL_EXPORT(VeskGetUserInfo, &driverUser) == 0 &&
                    VESK_CALL_EXPORT(VeskGetEnFileInfoW, path.c_str(), &info) == 0) {
                    // Used only for the output below; it does not influence the decision. If
                    // either record cannot be read it stays false, and the answer is shown without
                    // the author remark.
                    byAuthor = AnsiField(driverUser.accountName, sizeof driverUser.accountName) ==
                               AnsiField(info.author, sizeof info.author);
                }
            }
            // Two results come back: code says whether the question could be answered at all,
            // status is the answer itself, with 0 for yes. status and grant are therefore reported
            // only when code is 0.
            uint32_t status = 0;
            AuthGrant grant{};
            ResultCode code = auth->consent
                ? VESK_CALL_EXPORT(VeskCertiyAuthW, path.c_str(), user.c_str(), &status, &grant)
                : VESK_CALL_EXPORT(VeskCanAccessAuthW, path.c_str(), user.c_str(), &status, &grant);
            if (Out().json) {
                Json j;
                j["path"] = auth->file;
                j["user"] = auth->user;
                j["question"] = auth->consent ? "consent" : "access";
                j["result"] = code;
                if (code != 0) {
                    j["error"] = CodeJson(code);
                } else {
                    j["status"] = status;
                    j["allowed"] = status == 0;
                    j["grantedAsAuthor"] = byAuthor;
                    if (status != 0) j["reason"] = CodeJson(status);
                    j["grant"] = {{"head", {grant.head[0], grant.head[1], grant.head[2]}},
                                  {"rest", HexBytes(grant.rest, sizeof grant.rest)}};
                }
                Out().Object(j);
            } else if (code != 0) {
                ReportFailure("auth-check " + auth->file, code);
            } else {
                Out().Line(auth->file + ": " + auth->user + (status == 0 ? " may " : " may not ") +
                           (auth->consent ? "decrypt" : "open") +
                           (status == 0 ? "" : ", " + DescribeCode(status)));
                Out().Line("  grant head: " + std::to_string(grant.head[0]) + " " + std::to_string(grant.head[1]) +
                           " " + std::to_string(grant.head[2]));
                if (byAuthor) Out().Line("  (the driver's user is the file's author: granted without asking the server)");
            }
            ExitTally tally;
            tally.AddCode(code != 0 ? code : status);
            // The server has answered no, but ExitClass puts a status it does not list under
            // kExitFailed. Such a status is turned into kExitRefused here, so that kExitFailed is
            // left for a question that got no answer.
            if (code == 0 && status != 0 && tally.Code() == kExitFailed) return kExitRefused;
            return tally.Code();
        };
    });

    struct AutArgs {
        std::string source, destination;
        bool approve = false;
    };
    auto aut = std::make_shared<AutArgs>();
    auto* authfile = app.add_subcommand("authfile", "Make an authorization file from a document");
    authfile->add_option("SRC", aut->source, "Source document (plain or encrypted)")->required();
    authfile->add_option("DST", aut->destination, "New authorization file (must not exist)")->required();
    authfile->add_flag("--approve", aut->approve,
                       "Approval form: no access decision on SRC; an authorization file is wrapped whole");
    authfile->footer(
        "DESCRIPTION\n"
        "  Writes DST, an authorization file (file type 2) enciphered with the driver's\n"
        "  enterprise key. An encrypted SRC is decrypted to a temporary copy first\n"
        "  (after the access decision unless --approve). SRC stays unchanged.\n\n" +
        ExitStatusHelp());
    authfile->callback([&action, aut] {
        action = [aut]() -> int {
            std::u16string src, dst;
            if (ReportPathProblem("authfile", aut->source, true)) return kExitFailed;
            if (ReportTargetExists("authfile", aut->source, aut->destination)) return kExitFailed;
            if (!WidePath(aut->source, src) || !WidePath(aut->destination, dst)) return kExitFailed;
            // The name has to be chosen before the library call, because the cleanup afterwards
            // removes whatever stands at it.
            std::string temp = FirstFreeTemporary(aut->destination);
            ResultCode code = 0;
            int signo = 0;
            {
                // The file is written whole or not at all: a signal waits for the call.
                Interrupts interrupts;
                // Names the destination as the file in progress before the library starts on it.
                interrupts.Working(aut->destination);
                code = aut->approve ? VESK_CALL_EXPORT(VeskGenAutFileForApproveW, src.c_str(), dst.c_str())
                                    : VESK_CALL_EXPORT(VeskGenAutFileW, src.c_str(), dst.c_str());
                // Runs after success and failure alike, so no decrypted copy stays at that name.
                // It comes before the signal is looked at, so an interrupted run cleans up too.
                if (!temp.empty() && StatPath(temp).exists) unlink(temp.c_str());
                // Read while `interrupts` still exists; the value is needed after the block to
                // choose the exit status.
                signo = interrupts.Signal();
            }
            int rc = ReportSimple("authfile", aut->source, code, Json{{"destination", aut->destination}});
            if (code == 0 && !Out().json && !Out().quiet) Out().Line(aut->destination + ": " + L("authorization file written", "已生成授权文件"));
            if (signo != 0) {
                // The normal result has been reported by now. An interrupt still decides the exit
                // status, even when the call succeeded, and code == 0 tells which of the two
                // endings is true.
                Out().Error(std::string("authfile interrupted: ") + aut->destination +
                            (code == 0 ? " was written whole" : " was not written"));
                return kExitInterrupted;
            }
            return rc;
        };
    });

    struct LevelArgs {
        std::string file;
        uint32_t level = 0;
    };
    auto lv = std::make_shared<LevelArgs>();
    auto* setLevel = app.add_subcommand("set-level", "Set the secret level in an encrypted file's header");
    setLevel->add_option("FILE", lv->file, "Encrypted file")->required();
    setLevel->add_option("N", lv->level, "New secret level (unsigned)")->required();
    setLevel->footer(
        "DESCRIPTION\n"
        "  Rewrites the header of FILE with secret level N and a new minor file id; the\n"
        "  content is untouched.\n\n" + ExitStatusHelp());
    setLevel->callback([&action, lv] {
        action = [lv]() -> int {
            std::u16string w;
            if (ReportPathProblem("set-level", lv->file, true)) return kExitFailed;
            if (!WidePath(lv->file, w)) return kExitFailed;
            ResultCode code = VESK_CALL_EXPORT(VeskSetSClassW, w.c_str(), lv->level);
            // Asked for only after success. After a failure the JSON carries an empty minorFileId,
            // and the text line below is not printed.
            std::string minor = code == 0 ? MinorId(w) : "";
            int rc = ReportSimple("set-level", lv->file, code, Json{{"secretLevel", lv->level}, {"minorFileId", minor}});
            if (code == 0 && !Out().json)
                Out().Line(lv->file + ": secret level " + std::to_string(lv->level) + ", minor file id " + minor);
            return rc;
        };
    });

    auto minorFile = std::make_shared<std::string>();
    auto* newMinor = app.add_subcommand("new-minor-id", "Give an encrypted file a new minor file id");
    newMinor->add_option("FILE", *minorFile, "Encrypted file")->required();
    newMinor->footer(
        "DESCRIPTION\n"
        "  Rewrites the header of FILE with a freshly generated minor file id.\n\n" + ExitStatusHelp());
    newMinor->callback([&action, minorFile] {
        // Same order as set-level: path check, strict conversion, library call, then reading back
        // the new id for the output.
        action = [minorFile]() -> int {
            std::u16string w;
            if (ReportPathProblem("new-minor-id", *minorFile, true)) return kExitFailed;
            if (!WidePath(*minorFile, w)) return kExitFailed;
            ResultCode code = VESK_CALL_EXPORT(VeskUpdateMinorFileIdW, w.c_str());
            std::string minor = code == 0 ? MinorId(w) : "";
            int rc = ReportSimple("new-minor-id", *minorFile, code, Json{{"minorFileId", minor}});
            if (code == 0 && !Out().json) Out().Line(*minorFile + ": minor file id " + minor);
            return rc;
        };
    });
}

}  // namespace vesk
