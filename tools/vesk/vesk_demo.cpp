// vesk demo: the main job end to end on the development stack, with a
// verdict. Every step prints what it does; any difference fails the demo.
#ifdef _WIN32
#include "vesk_posix_win.h"
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <map>

#include "vesk_commands.h"
#include "vesk_common.h"
#include "vesk_devstack.h"
#include "vesk_devfs.h"

namespace vesk {

namespace {

// Collects the verdict. A failed check does not end the demo: later steps still run and print, and
// ok decides the result at the end.
struct Demo {
    bool ok = true;
    int step = 0;

    void Step(const std::string& title) {
        Out().Line("");
        Out().Line("== step " + std::to_string(++step) + ": " + title);
    }
    void Check(bool good, const std::string& what) {
        Out().Line(std::string(good ? "  ok:   " : "  FAIL: ") + what);
        // Once false, ok cannot become true again, whatever later checks say.
        ok &= good;
    }
};

// Deterministic content: text lines and bytes of a small generator, in
// sizes around the 4096-byte chunk and header boundaries.
std::string Content(size_t size, uint32_t seed) {
    std::string out;
    out.reserve(size);
    // The multiplication wraps in 32 bits, which is well defined for unsigned values. The state
    // must not be 0, because the shifts and XORs below would then yield 0 for ever; the seeds 1 to
    // 5 used here all give a nonzero start.
    uint32_t x = seed * 2654435761u + 1;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out.push_back(static_cast<char>(x & 0xFF));
    }
    return out;
}

// Returns the expected content by path, which later steps compare with the disk. The empty file is
// the edge case for the header: encrypted, it must be exactly 4096 bytes long.
std::map<std::string, std::string> MakeTree(const std::string& docs) {
    std::map<std::string, std::string> files;
    files[docs + "/empty.txt"] = "";
    files[docs + "/note.txt"] = "Quarterly figures: draft 3.\nDo not forward.\n";
    files[docs + "/one-byte.bin"] = "Z";
    files[docs + "/chunk-minus-one.bin"] = Content(4095, 1);
    files[docs + "/chunk.bin"] = Content(4096, 2);
    files[docs + "/chunk-plus-one.bin"] = Content(4097, 3);
    files[docs + "/reports/annual.doc"] = Content(150000, 4);
    files[docs + "/reports/résumé.txt"] = "Name: Dev User\nSkills: encryption\n";
    files[docs + "/reports/2026/q4.xls"] = Content(65536 + 123, 5);
    return files;
}

bool WriteTree(const std::map<std::string, std::string>& files) {
    for (const auto& [path, bytes] : files) {
        // The folder is what precedes the last slash, so every path in the map must contain one.
        if (!MakeDirs(path.substr(0, path.rfind('/'))) || !WritePlain(path, bytes)) return false;
    }
    return true;
}

// A failed call counts as not encrypted, so a file that cannot be examined fails the check.
bool Encrypted(const std::string& path) {
    uint32_t encrypted = 0;
    std::u16string w = U16(path);
    return VESK_CALL_EXPORT(VeskIsEncryptFileExW, w.c_str(), &encrypted) == 0 && encrypted != 0;
}

// Returns the bare code without printing, so that a step can insist on one particular refusal.
ResultCode Access(const std::string& path) {
    std::u16string w = U16(path);
    return VESK_CALL_EXPORT(VeskFileCanAccessW, w.c_str(), 0);
}

ResultCode SetDriverUser(const std::string& account, uint32_t checkMode) {
    UserInfo info{};
    // The record starts zeroed and at most size minus one bytes are copied, so the name stays
    // terminated; a longer account name is cut.
    std::memcpy(info.accountName, account.data(), std::min(account.size(), sizeof info.accountName - 1));
    info.checkMode = checkMode;
    return VESK_CALL_EXPORT(VeskInsertUserInfo, &info);
}

// The demo itself creates no names with these endings, so finding one means an operation left it.
bool NoLeftovers(const std::string& folder) {
    for (const auto& path : WalkFiles(folder, nullptr))
        if (path.ends_with(".tmp") || path.ends_with(".bak")) return false;
    return true;
}

// The steps build on each other: the authorization file is made from the encrypted note, and the
// final comparison needs everything before it. The demo also changes the working directory, the
// driver's user and the tray's reply, and sets each back before later steps depend on it.
int RunDemo(const std::string& rootArg, bool keep) {
    Demo demo;
    std::string root = rootArg;
    bool madeRoot = false;
    if (root.empty()) {
#ifdef _WIN32
        char tmp[MAX_PATH + 1] = {};
        DWORD n = GetTempPathA(sizeof tmp, tmp);
        std::string pattern = std::string(n > 0 && n <= MAX_PATH ? tmp : ".\\") + "zavik-demo-XXXXXX";
#else
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zavik-demo-XXXXXX";
#endif
        // mkdtemp overwrites the X characters in place, so it needs a writable, terminated buffer.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            Out().Error("demo: cannot create a temporary root");
            return kExitFailed;
        }
        root = buf.data();
        madeRoot = true;
    }
    const std::string account = CurrentAccount();

    demo.Step("development stack in " + root);
    // Armed before DevUp starts anything, so that a signal during startup is covered as well, and
    // switched off near the end. With --keep the daemons are meant to stay.
    if (!keep) StopStartedDaemonsOnSignal(true);
    // Where mounting is possible the stack's driver is the file-system driver.
    const std::string fsFolder = std::filesystem::absolute(root + "/fs-demo").lexically_normal().string();
    // The folder is registered before DevUp so that it is known when the stack starts. Its path is
    // absolute because the working directory changes before it is tested again.
    if (CanMountFs() && MakeDirs(fsFolder)) DevFsMounts().push_back(fsFolder);
    DevUpResult up = DevUp(root, false);
    demo.Check(up.exitCode == 0, up.startedAny ? "stack started" : "stack already running, reused");
    if (up.exitCode != 0) {
        // A temporary root may hold machine settings set aside by 'dev up'.
        if (up.startedAny || madeRoot) DevDown(root, true);
        Out().Line("demo: FAIL");
        if (madeRoot && !keep) std::filesystem::remove_all(root);
        return kExitFailed;
    }
    // From here on the value in the environment counts, not the argument: the demo folder, the
    // tray replies and the shutdown all use it.
    root = getenv("ZAVIK_ROOT");

    // Work below ROOT/demo with relative names: the steps read like commands.
    std::error_code ec;
    // A root given by the user is kept between runs, so it may still hold the tree of an earlier
    // demo.
    std::filesystem::remove_all(root + "/demo", ec);
    MakeDirs(root + "/demo/out");
    // Remembered so that the process can leave the demo folder again before a temporary root is
    // removed.
    const std::string oldCwd = std::filesystem::current_path(ec).string();
    std::filesystem::current_path(root + "/demo", ec);
    const std::string docs = "documents";
    const std::string out = "out";
    Out().Line("  working in " + root + "/demo");

    demo.Step("a small document tree");
    auto files = MakeTree(docs);
    demo.Check(WriteTree(files), std::to_string(files.size()) + " files written under " + docs);

    demo.Step("vesk encrypt -r " + docs);
    CryptOptions enc;
    enc.recursive = true;
    demo.Check(RunCrypt({docs}, enc) == 0, "every file encrypted without a failure");
    bool allEncrypted = true, allChanged = true;
    for (const auto& [path, bytes] : files) {
        allEncrypted &= Encrypted(path);
        std::string now;
        // Three things must hold: the file can be read, it differs from the plain text, and it is
        // exactly one header longer. The 4097-byte file, for example, must now have 8193 bytes.
        allChanged &= ReadWholeFile(path, now) && now != bytes && now.size() == bytes.size() + 4096;
    }
    demo.Check(allEncrypted, "every file carries a header");
    demo.Check(allChanged, "no file holds its plain content any more; each grew by the 4096-byte header");

    demo.Step("vesk info " + docs + "/note.txt");
    demo.Check(RunInfo({docs + "/note.txt"}, false) == 0, "header read");

    demo.Step("vesk inventory " + docs);
    demo.Check(RunInventory(docs) == 0, "inventory complete");

    demo.Step("vesk verify " + docs);
    demo.Check(RunVerify({docs}) == 0, "headers, CRCs, keys and lengths check out");

    demo.Step("access: allowed");
    demo.Check(RunAccess({docs + "/note.txt", docs + "/reports/annual.doc"}) == 0,
               "the author may open the files");

    demo.Step("access: refused by department");
    // The driver's user record decides the check mode of new headers here
    // (PrivMode=1): a department-bound file, then a user of another department.
    const std::string secret = docs + "/reports/department-only.txt";
    const std::string secretText = "For the Dev department only.\n";
    // Added to the expected files, so the recursive decryption and the final comparison cover it
    // too.
    files[secret] = secretText;
    // The chain stops at the first step that fails, so one check speaks for the user record, the
    // writing, the encryption and the header that is read back.
    bool made = SetDriverUser(account, VESK_CHECK_DEPARTMENT) == 0 && WritePlain(secret, secretText);
    CryptOptions one;
    made = made && RunCrypt({secret}, one) == 0;
    EnFileInfoEx secretInfo{};
    std::u16string wsecret = U16(secret);
    made = made && VESK_CALL_EXPORT(VeskGetEnFileInfoExW, wsecret.c_str(), &secretInfo) == 0 &&
           secretInfo.checkMode == VESK_CHECK_DEPARTMENT && secretInfo.info.department == 1;
    demo.Check(made, "department-only.txt encrypted with check mode 8 (by department), department 1");
    // Only the driver's record goes back to everybody. The file's header keeps its department
    // mode, and that is what the refusal below rests on.
    SetDriverUser(account, VESK_CHECK_EVERYBODY);
    std::string before;
    ReadWholeFile(secret, before);
    WriteTrayReply(root, TrayReplyText(account, 0x20000, 3, 2, "Sales"));
    Out().Line("  tray now reports department 2 \"Sales\"");
    ResultCode refused = Access(secret);
    Out().Line("  access: " + DescribeCode(refused));
    // The exact code is required, since a failure for another reason would not show that the
    // department was the cause.
    demo.Check(refused == VESK_E_DEPARTMENT, "access refused with 1050");
    CryptOptions dec;
    dec.decrypt = true;
    Out().Line("  decrypt attempt (expected to fail):");
    bool wasQuiet = Out().quiet;
    Out().quiet = true;
    int decryptRc = RunCrypt({secret}, dec);
    Out().quiet = wasQuiet;
    std::string after;
    ReadWholeFile(secret, after);
    // A nonzero result alone is not enough: the encrypted bytes must also be the same as before
    // the attempt.
    demo.Check(decryptRc != 0 && after == before, "decryption refused, file unchanged");
    WriteTrayReply(root, DefaultTrayReply());
    Out().Line("  tray reports department 1 \"Dev\" again");
    // With only the tray's reply put back, the same file opens again, which ties the refusal to
    // the department.
    demo.Check(Access(secret) == 0, "access allowed again");

    demo.Step("authorization file");
    const std::string aut = out + "/note-for-partner.aut";
    std::u16string wsrc = U16(docs + "/note.txt"), waut = U16(aut);
    ResultCode gen = VESK_CALL_EXPORT(VeskGenAutFileW, wsrc.c_str(), waut.c_str());
    demo.Check(gen == 0, "vesk authfile note.txt note-for-partner.aut: " + DescribeCode(gen));
    uint32_t type = 0;
    VESK_CALL_EXPORT(VeskGetFileTypeW, waut.c_str(), &type);
    demo.Check(type == 2, "file type 2 (authorization file)");
    // With another user in the driver, the server decides (rules: the dev
    // user is allowed, everybody else refused).
    SetDriverUser("demo-guest", VESK_CHECK_EVERYBODY);
    for (const auto& [user, expectAllowed] : std::vector<std::pair<std::string, bool>>{{account, true},
                                                                                          {"demo-guest", false}}) {
        uint32_t status = 0;
        AuthGrant grant{};
        std::u16string wuser = U16(user);
        ResultCode code = VESK_CALL_EXPORT(VeskCanAccessAuthW, waut.c_str(), wuser.c_str(), &status, &grant);
        std::string answer = code != 0 ? DescribeCode(code) : status == 0 ? "may open" : "refused, " + DescribeCode(status);
        // The code tells whether the question was answered, the status what the answer was. For
        // demo-guest a nonzero status is expected: status == 0 is false, expectAllowed is false,
        // and the check passes.
        demo.Check(code == 0 && (status == 0) == expectAllowed,
                   "server on " + user + ": " + answer);
    }
    // The author must be the driver's user again before the file is decrypted, since the loop ran
    // with demo-guest in that place.
    SetDriverUser(account, VESK_CHECK_EVERYBODY);
    const std::string autPlain = out + "/note-from-aut.txt";
    std::u16string wplain = U16(autPlain);
    ResultCode autDec = VESK_CALL_EXPORT(VeskDecryptFileW, waut.c_str(), wplain.c_str());
    std::string autBytes;
    demo.Check(autDec == 0 && ReadWholeFile(autPlain, autBytes) && autBytes == files[docs + "/note.txt"],
               "the authorization file decrypts to the original note: " + DescribeCode(autDec));

    demo.Step("vesk decrypt -r " + docs);
    CryptOptions back;
    back.decrypt = true;
    back.recursive = true;
    // This includes department-only.txt, which can be decrypted because the tray reports the first
    // department again.
    demo.Check(RunCrypt({docs}, back) == 0, "every file decrypted without a failure");

    demo.Step("byte-for-byte comparison");
    // Each equal file adds 1. The map now holds 10 entries: the 9 from MakeTree and the department
    // file.
    size_t same = 0;
    for (const auto& [path, bytes] : files) {
        std::string now;
        bool equal = ReadWholeFile(path, now) && now == bytes;
        if (!equal) Out().Line("  differs: " + path);
        same += equal;
    }
    demo.Check(same == files.size(), std::to_string(same) + " of " + std::to_string(files.size()) +
                                         " files exactly as before");
    // Must run while the demo folder is still the working directory; the dot then covers both the
    // documents and the output folder.
    demo.Check(NoLeftovers("."), "no .tmp or .bak files left behind");
    std::filesystem::current_path(oldCwd, ec);

#ifdef _WIN32
    Out().Line("");
    Out().Line("  (the transparent view through the file-system driver is skipped: that driver exists only on Linux)");
#endif
    if (IsMountPoint(fsFolder)) {
        DemoTwoViews(fsFolder, [&](const std::string& t) { demo.Step(t); },
                     [&](bool good, const std::string& what) { demo.Check(good, what); });
    }

    // A stack that was already running is left alone; only one started by this run is stopped.
    if (up.startedAny && !keep) {
        demo.Step("stopping the stack");
        demo.Check(DevDown(root, true) == 0, "daemons stopped");
        uint32_t value = 0, loggedIn = 0;
        // Both calls must fail, and with their connection errors: another code would mean that
        // something still answered or that the call failed for a different reason.
        demo.Check(VESK_CALL_EXPORT(VeskGetValue, &value) == VESK_E_PORT_CONNECT &&
                       VESK_CALL_EXPORT(VeskLoginCheck, &loggedIn) == VESK_E_PIPE,
                   "neither the driver nor the tray answers any more");
    }
    StopStartedDaemonsOnSignal(false);
    // Comes after the daemons have been stopped and the working directory restored. A root given
    // by the user is never removed here.
    if (madeRoot && !keep) std::filesystem::remove_all(root, ec);
    Out().Line("");
    Out().Line(demo.ok ? "demo: PASS" : "demo: FAIL");
    return demo.ok ? kExitOk : kExitFailed;
}

}  // namespace

// The option values are held by shared pointers because parsing writes them, and the action reads
// them, after this function has returned.
void AddDemoCommand(CLI::App& app, Action& action) {
    auto root = std::make_shared<std::string>();
    auto keep = std::make_shared<bool>(false);
    auto* demo = app.add_subcommand("demo", "Walk through the main job on the development stack");
    demo->add_option("--root", *root, "Use this stack root instead of a temporary one (kept afterwards)");
    demo->add_flag("--keep", *keep, "Leave the stack running and the root in place");
    demo->footer(
        "DESCRIPTION\n"
        "  Brings the development stack up (in a temporary root unless --root), makes a\n"
        "  small document tree, encrypts it, shows info and inventory, checks access\n"
        "  (allowed, and refused by department), makes an authorization file and asks\n"
        "  the server about it, decrypts everything and compares every file byte for\n"
        "  byte. Ends with \"demo: PASS\" or \"demo: FAIL\" and takes down what it\n"
        "  started.\n\n"
        "EXIT STATUS\n  0 PASS, 1 FAIL, 2 usage error.\n");
    demo->callback([&action, root, keep] {
        action = [root, keep] {
            // JSON lines would interleave with the step texts; the demo is for people.
            Out().json = false;
            return RunDemo(*root, *keep);
        };
    });
}

}  // namespace vesk
