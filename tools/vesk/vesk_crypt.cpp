// encrypt, decrypt: whole files through the library, in place or to -o DEST.
// A failure never stops the run: every file is tried, each failure is
// printed with its code, and the summary tells how many failed.
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "vesk_commands.h"
#include "vesk_common.h"
#include "vesk_progress.h"

namespace vesk {

namespace {

struct Job {
    std::string source;
    std::string destination;
    uint64_t size = 0;
};

enum class Outcome { Done, Skipped, Failed };

// The driver encrypts with the last key loaded of type 1. Loading the
// development stack's key of an algorithm again makes it the current one;
// the other keys stay loaded, so older files still decrypt.
int MakeDevKeyCurrent(const std::string& algorithmText) {
    uint32_t alg = 0;
    if (!ParseAlgorithm(algorithmText, alg) || DefaultKeyLength(alg) == 0) {
        Out().Error("unknown algorithm: " + algorithmText);
        return kExitUsage;
    }
    const char* root = std::getenv("ZAVIK_ROOT");
    std::string name = AlgorithmName(alg);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string path = std::string(root ? root : "") + "/var/lib/zavik-dev/keys/encryption-" + name + ".key";
    std::string bytes;
    if (!ReadWholeFile(path, bytes) || bytes.empty()) {
        Out().Error("--alg needs the development stack's key " + path);
        return kExitFailed;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    uint16_t check = KeyCheckValue(data, bytes.size());
    ResultCode code = VESK_CALL_EXPORT(VeskInsertKey, data, static_cast<uint32_t>(bytes.size()),
                                       static_cast<uint32_t>(VESK_KEY_ENCRYPTION), alg);
    std::fill(bytes.begin(), bytes.end(), '\0');
    if (code != 0) {
        ReportFailure("loading the " + AlgorithmName(alg) + " key", code);
        return kExitFailed;
    }
    if (!Out().json) Out().Error("current encryption key: " + AlgorithmName(alg) + ", check value " + Hex32(check, 4));
    return kExitOk;
}

}  // namespace

int RunCrypt(const std::vector<std::string>& paths, const CryptOptions& options) {
    const char* verb = options.decrypt ? "decrypt" : "encrypt";
    const char* past = options.decrypt ? "decrypted" : "encrypted";
    bool failed = false;
    size_t failures = 0;
    if (!options.decrypt && !options.algorithm.empty()) {
        int rc = MakeDevKeyCurrent(options.algorithm);
        if (rc != kExitOk) return rc;
    }

    auto fail = [&](const std::string& path, ResultCode code, const std::string& why) {
        failed = true;
        ++failures;
        if (Out().json) {
            Json j;
            j["path"] = path;
            j["action"] = verb;
            j["status"] = "failed";
            j["error"] = CodeJson(code);
            if (!why.empty()) j["error"]["meaning"] = why;
            Out().Object(j);
        } else if (!why.empty()) {
            Out().Error(path + ": " + why);
        } else {
            ReportFailure(std::string(verb) + " " + path, code);
        }
    };

    std::vector<Job> jobs;
    for (const auto& path : paths) {
        FileStat st = StatPath(path);
        if (!st.exists) {
            fail(path, VESK_E_FILE_OPEN, "no such file or folder");
        } else if (st.symlink && !st.directory) {
            // Working in place replaces the link by the result and leaves
            // the file it points to as it was: name the file itself. (A
            // linked folder is fine: the files inside are worked on.)
            fail(path, VESK_E_PARAM, "is a symbolic link; name the file it points to");
        } else if (st.directory) {
            if (!options.recursive) {
                fail(path, VESK_E_PARAM, "is a folder (use -r)");
                continue;
            }
            std::vector<std::string> problems;
            for (auto& file : WalkFiles(path, &problems)) {
                Job job;
                job.source = file;
                job.destination = file;
                job.size = StatPath(file).size;
                jobs.push_back(std::move(job));
            }
            for (const auto& problem : problems) fail(problem, VESK_E_FILE_OPEN, "cannot list folder");
        } else if (st.regular) {
            Job job;
            job.source = path;
            job.destination = options.destination.empty() ? path : options.destination;
            job.size = st.size;
            jobs.push_back(std::move(job));
        } else {
            fail(path, VESK_E_PARAM, "not a regular file");
        }
    }

    uint64_t totalBytes = 0;
    for (const auto& job : jobs) totalBytes += job.size;
    size_t done = 0, skipped = 0;
    uint64_t bytesDone = 0;
    auto start = std::chrono::steady_clock::now();
    {
        Progress progress(jobs.size(), totalBytes, verb);
        for (const auto& job : jobs) {
            std::u16string src, dst;
            if (!Utf8ToU16(job.source, src) || !Utf8ToU16(job.destination, dst)) {
                progress.BeginFile(job.size, "");
                progress.EndFile();
                fail(job.source, VESK_E_PATH, "file name is not valid UTF-8");
                continue;
            }
            progress.BeginFile(job.size, job.destination + ".tmp");
            Outcome outcome = Outcome::Done;
            ResultCode code = 0;
            std::string note;
            // The library answers 0 and does nothing for a file that is already
            // in the wanted state; ask first so that the summary can say so.
            if (options.decrypt) {
                uint32_t type = 0;
                code = VESK_CALL_EXPORT(VeskGetFileTypeW, src.c_str(), &type);
                if (code == 0 && type == 0) { outcome = Outcome::Skipped; note = "not encrypted"; }
            } else {
                uint32_t encrypted = 0;
                code = VESK_CALL_EXPORT(VeskIsEncryptFileExW, src.c_str(), &encrypted);
                if (code == 0 && encrypted) { outcome = Outcome::Skipped; note = "already encrypted"; }
            }
            if (code == 0 && outcome == Outcome::Done) {
                code = options.decrypt ? VESK_CALL_EXPORT(VeskDecryptFileW, src.c_str(), dst.c_str())
                                       : VESK_CALL_EXPORT(VeskEncryptFileW, src.c_str(), dst.c_str());
            }
            if (code != 0) outcome = Outcome::Failed;
            progress.EndFile();

            switch (outcome) {
                case Outcome::Failed: fail(job.source, code, ""); break;
                case Outcome::Skipped: ++skipped; break;
                case Outcome::Done: ++done; bytesDone += job.size; break;
            }
            if (outcome != Outcome::Failed) {
                if (Out().json) {
                    Json j;
                    j["path"] = job.source;
                    if (job.destination != job.source) j["destination"] = job.destination;
                    j["action"] = verb;
                    j["status"] = outcome == Outcome::Done ? "done" : "skipped";
                    if (!note.empty()) j["reason"] = note;
                    j["bytes"] = job.size;
                    Out().Object(j);
                } else if (!options.quiet) {
                    std::string line = job.source;
                    if (job.destination != job.source) line += " -> " + job.destination;
                    line += outcome == Outcome::Done ? std::string(": ") + past : ": skipped, " + note;
                    Out().Line(line);
                }
            }
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (Out().json) {
        Json s;
        s["summary"] = {{"action", verb}, {"files", jobs.size()}, {"done", done}, {"skipped", skipped},
                        {"failed", failures}, {"bytes", bytesDone}, {"seconds", seconds}};
        Out().Object(s);
    } else {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.2f s", seconds);
        std::string line = std::string(past) + " " + std::to_string(done) + " file(s) (" + HumanBytes(bytesDone) +
                           ") in " + secs;
        if (skipped) line += ", " + std::to_string(skipped) + " skipped";
        if (failures) line += ", " + std::to_string(failures) + " failed";
        Out().Line(line);
    }
    return failed ? kExitFailed : kExitOk;
}

void AddCryptCommands(CLI::App& app, Action& action) {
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
        cmd->add_flag("-q,--quiet", options->quiet, "Print failures and the summary only");
        if (!decrypt)
            cmd->add_option("--alg", options->algorithm,
                            "Development stack: make its key of this algorithm (seal, rc4, aes, sm4) current first");
        cmd->footer(std::string("DESCRIPTION\n") +
                    (decrypt ? "  Decrypts each encrypted file with the key the driver holds for it, after\n"
                               "  the access decision (ordinary files) or the authorization server's\n"
                               "  consent (authorization files). Plain files are skipped.\n"
                             : "  Encrypts each plain file with the driver's current encryption key and a\n"
                               "  header naming the logged-in user. Encrypted files are skipped.\n") +
                    "  Work goes through a temporary file, so a failure leaves the source as it\n"
                    "  was. After a failure the next file is tried; each failure is printed with\n"
                    "  its result code and text, and a summary ends the run. On a terminal a\n"
                    "  progress bar (files, bytes, rate, time left) is drawn on stderr.\n"
                    "  With --json, one object per file and a final {\"summary\": ...} line.\n\n" +
                    ExitStatusHelp());
        cmd->callback([&action, paths, options] {
            action = [paths, options]() -> int {
                if (!options->destination.empty()) {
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
