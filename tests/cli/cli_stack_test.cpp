// vesk end to end against the development stack (the reference driver, tray
// and authorization server) in a temporary root.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <cctype>
#include <filesystem>

#include "cli_process.h"
#include "cli_stack.h"
#include "support/sandbox.h"

namespace zavik::test {

// The vesk command is driven here as a user would drive it, and judged by exit status, printed
// text or JSON lines, and the files it leaves behind. The fixture starts one stack before the
// first test and keeps its root, output and exit status in the statics defined here. SetUp skips
// or fails each test on those values, then passes the root to vesk through ZAVIK_ROOT. Since the
// tests share one driver and tray, a test that switches the driver's user or the tray's reply puts
// it back before it checks what it collected.
std::string CliStack::root_;
std::string CliStack::upOutput_;
// Starts at a value other than 0, so SetUp fails the tests unless a "dev up" run has really stored
// its success here.
int CliStack::upExit_ = -1;
// Empty means the tests run. When the peers are not built, it is set before root_ is, so
// TearDownTestSuite finds an empty root and stops nothing.
std::string CliStack::skipReason_;

namespace {

using nlohmann::json;


// A second "dev up" must find the running stack and leave it alone. The message alone would not
// prove that, so the process ids reported before and after are compared as well.
TEST_F(CliStack, UpPrintsEnvironmentLineAndReusesRunningStack) {
#ifdef _WIN32
    EXPECT_NE(upOutput_.find("set ZAVIK_ROOT="), std::string::npos) << upOutput_;
#else
    // The value is single-quoted because the line is meant to be evaluated by a POSIX shell;
    // upOutput_ joins stdout and stderr, so either stream may carry it.
    EXPECT_NE(upOutput_.find("export ZAVIK_ROOT='" + root_ + "'"), std::string::npos) << upOutput_;
#endif
    VeskRun status = Vesk({"--json", "dev", "status", "--root", root_});
    ASSERT_EQ(status.exitCode, 0) << status.out << status.err;
    auto lines = JsonLines(status.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["running"], true) << status.out;
    EXPECT_EQ(lines[0]["driverUser"], Sandbox::CurrentAccount()) << status.out << status.err;
    // Kept in the order in which status lists the peers. The comparison at the end goes by index,
    // so it also relies on status keeping that order between two calls.
    std::vector<int> pids;
    for (const auto& peer : lines[0]["peers"]) pids.push_back(peer["pid"]);
    // Fatal on purpose: the last loop reads pids[0] to pids[2].
    ASSERT_EQ(pids.size(), 3u);

    VeskRun again = Vesk({"dev", "up", "--root", root_});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.err.find("already running"), std::string::npos);
    VeskRun after = Vesk({"--json", "dev", "status", "--root", root_});
    lines = JsonLines(after.out);
    ASSERT_EQ(lines.size(), 1u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[0]["peers"][i]["pid"], pids[i]) << after.out << again.err;
}

#ifndef _WIN32  // needs a second stack (Windows has one driver pipe per machine), POSIX modes and /proc
// Checks the stop from outside vesk: the processes must be gone, their pid files removed, and
// status must report the stack as down.
TEST_F(CliStack, DevDownStopsWhatUpStarted) {
    // A stack of its own, so that the shared one stays up for the other tests.
    std::string root = Sandbox::Get().Path("d2");
    // Called through RunVesk, not the fixture's Vesk, so ZAVIK_ROOT of the shared stack is not
    // passed along and --root names the only stack meant.
    VeskRun up = RunVesk({"dev", "up", "--root", root});
    ASSERT_EQ(up.exitCode, 0) << up.err;
    auto lines = JsonLines(RunVesk({"--json", "dev", "status", "--root", root}).out);
    ASSERT_EQ(lines.size(), 1u);
    // The ids have to be collected while the stack is up; after "dev down" there is no running
    // peer left to report them.
    std::vector<int> pids;
    for (const auto& peer : lines[0]["peers"]) pids.push_back(peer["pid"]);
    // Keys are kept owner-only; the settings file too.
    for (const auto& entry : std::filesystem::directory_iterator(root + "/var/lib/zavik-dev/keys"))
        EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    VeskRun down = RunVesk({"dev", "down", "--root", root});
    EXPECT_EQ(down.exitCode, 0) << down.err;
    for (int pid : pids) {
        // kill gives 0 and negative ids a special meaning (process groups), so such a value would
        // test something other than a peer. Signal 0 in the next call sends nothing and only asks
        // whether the process exists.
        ASSERT_GT(pid, 0);
        bool gone = kill(pid, 0) != 0;
        if (!gone) {  // a zombie waiting for its parent counts as stopped
            // In /proc/PID/stat the state letter follows the command name in parentheses, as in
            // "123 (name) Z 1", so ") Z" identifies a zombie. Such a process still answers kill
            // with success although it has ended.
            std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
            gone = stat.find(") Z") != std::string::npos;
        }
        EXPECT_TRUE(gone) << pid;
    }
    for (const auto& name : ListNames(root + "/run/zavik")) EXPECT_EQ(name.find(".pid"), std::string::npos);
    VeskRun status = RunVesk({"dev", "status", "--root", root});
    EXPECT_EQ(status.exitCode, 3);
    EXPECT_NE(status.out.find("stack: down"), std::string::npos);
}
#endif

#ifndef _WIN32  // needs symbolic links
// One file that cannot be replaced must not stop the run: files sorted after it are still
// encrypted, the failure gets its own JSON line, and the exit status becomes 1. The same tree is
// then used again for the text output.
TEST_F(CliStack, EncryptRecursionKeepsGoingPastAFailingFile) {
    std::string dir = Sandbox::Get().TestDir() + "/tree";
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/a.txt", PatternBytes(5000, 1));
    WriteFile(dir + "/b.txt", PatternBytes(3000, 2));
    WriteFile(dir + "/c.txt", PatternBytes(9000, 3));
    // b.txt has a second name outside the tree, so it is not replaced in place.
    std::filesystem::create_hard_link(dir + "/b.txt", dir + "/../b-link.txt");
    // Links are not followed: encrypting through one would leave its target plain.
    std::filesystem::create_symlink(dir + "/a.txt", dir + "/link.txt");

    VeskRun run = Vesk({"--json", "encrypt", "-r", dir});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    auto lines = JsonLines(run.out);
    // Three regular files and the summary make four lines; link.txt gets none. The order is by
    // name, so the failing b.txt stands between two files that succeed, which shows that the run
    // went on.
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0]["path"], dir + "/a.txt");
    EXPECT_EQ(lines[0]["status"], "done");
    EXPECT_EQ(lines[1]["path"], dir + "/b.txt");
    EXPECT_EQ(lines[1]["status"], "failed");
    EXPECT_EQ(lines[1]["error"]["code"], 1063);
    EXPECT_EQ(lines[1]["error"]["text"], "删除文件失败");
    EXPECT_EQ(lines[2]["path"], dir + "/c.txt");
    EXPECT_EQ(lines[2]["status"], "done");
    EXPECT_EQ(Summary(lines)["files"], 3);
    EXPECT_EQ(Summary(lines)["done"], 2);
    EXPECT_EQ(Summary(lines)["failed"], 1);
    // Only finished files count: 5000 for a.txt and 9000 for c.txt give 14000, while the 3000
    // bytes of the failed b.txt are left out.
    EXPECT_EQ(Summary(lines)["bytes"], 14000);
    EXPECT_EQ(ReadFile(dir + "/b.txt"), PatternBytes(3000, 2));
    // An encrypted file is a 4096-byte header followed by content of the same length as the
    // original, here 4096 + 5000 = 9096 bytes.
    EXPECT_EQ(ReadFile(dir + "/a.txt").size(), 4096u + 5000u);
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link.txt"));
    // A link named directly is refused with an error, unlike a link met during recursion, which is
    // passed over without a line.
    VeskRun link = Vesk({"decrypt", dir + "/link.txt"});
    EXPECT_EQ(link.exitCode, 1);
    EXPECT_NE(link.err.find("symbolic link"), std::string::npos) << link.err;
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link.txt"));

    // Text mode: the failure on stderr with code and text, the summary on stdout.
    std::filesystem::remove(dir + "/../b-link.txt");
    // With its second name removed, b.txt can now be encrypted, and d.txt takes over the role of
    // the failing file. The next run thus meets a.txt and c.txt already encrypted (2 skipped),
    // b.txt plain (1 encrypted) and d.txt with two names (1 failed).
    WriteFile(dir + "/d.txt", "plain");
    std::filesystem::create_hard_link(dir + "/d.txt", dir + "/../d-link.txt");
    run = Vesk({"encrypt", "-r", dir});
    EXPECT_EQ(run.exitCode, 1);
    // The library's code, and vesk's reason for it.
    EXPECT_NE(run.err.find("encrypt " + dir + "/d.txt: has 2 names (hard links), so it is not replaced in place"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("encrypted 1 file(s)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2 skipped, 1 failed"), std::string::npos) << run.out;
}
#endif

// Damage in one header must be reported for that file alone: its neighbours get their exact plain
// content back, and the damaged file keeps its bytes so that nothing more is lost.
TEST_F(CliStack, DecryptRecursionReportsDamagedHeaderAndRestoresTheRest) {
    std::string dir = Sandbox::Get().TestDir() + "/tree";
    const std::string files[] = {dir + "/1.doc", dir + "/sub/2.doc", dir + "/sub/3.doc"};
    std::filesystem::create_directories(dir + "/sub");
    // Sizes are 17, 4113 and 8209 bytes, so the content covers less than one 4096-byte chunk, just
    // over one, and just over two. Each index is also the seed, so mixed-up files would show.
    for (size_t i = 0; i < 3; ++i) WriteFile(files[i], PatternBytes(4096 * i + 17, static_cast<uint32_t>(i)));
    ASSERT_EQ(Vesk({"encrypt", "-r", "-q", dir}).exitCode, 0);
    // One byte of the middle file's header fill changes: its CRC no longer matches.
    std::string damaged = ReadFile(files[1]);
    // Offset 2000 lies inside the 4096-byte header, so the encrypted content stays intact and only
    // the header check can notice the change. XOR with 1 is sure to alter the byte, whatever it
    // held.
    damaged[2000] ^= 0x01;
    WriteFile(files[1], damaged);

    VeskRun run = Vesk({"--json", "decrypt", "-r", dir});
    // Damage has an exit status of its own; the ordinary failure in the encrypt test above gives
    // 1.
    EXPECT_EQ(run.exitCode, 5);  // damaged
    auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    // The walk lists 1.doc, then sub/2.doc and sub/3.doc, then the summary, so index 1 is the
    // damaged file.
    EXPECT_EQ(lines[1]["status"], "failed");
    EXPECT_EQ(lines[1]["error"]["code"], 1047);
    EXPECT_EQ(Summary(lines)["done"], 2);
    EXPECT_EQ(ReadFile(files[0]), PatternBytes(17, 0));
    EXPECT_EQ(ReadFile(files[2]), PatternBytes(4096 * 2 + 17, 2));
    EXPECT_EQ(ReadFile(files[1]), damaged);

    VeskRun verify = Vesk({"verify", files[1]});
    EXPECT_EQ(verify.exitCode, 5);
    EXPECT_NE(verify.out.find("header CRC does not match"), std::string::npos) << verify.out;
}

// Each file is encrypted with a different algorithm, then all are decrypted in one run without
// naming any, so vesk has to work out the right key for each file.
TEST_F(CliStack, EveryAlgorithmRoundTripsThroughTheStackKeys) {
    std::string dir = Sandbox::Get().TestDir();
    const std::string plain = PatternBytes(3 * 4096 + 1000, 9);  // crosses chunk positions
    for (const char* alg : {"SEAL", "RC4", "SM4", "AES"}) {
        std::string path = dir + "/" + alg + ".bin";
        WriteFile(path, plain);
        std::string lower = alg;
        // tolower is undefined for negative char values, hence the cast to unsigned char. The
        // lower-case name goes to --alg, while info reports the upper-case one.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        VeskRun enc = Vesk({"encrypt", "-q", "--alg", lower, path});
        ASSERT_EQ(enc.exitCode, 0) << enc.err;
        auto lines = JsonLines(Vesk({"--json", "info", path}).out);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["header"]["algorithmName"], alg);
        // Dropping the first 4096 bytes removes the header, so content is compared with content;
        // otherwise the longer file would differ even if nothing had been encrypted.
        EXPECT_NE(ReadFile(path).substr(4096), plain) << alg;
    }
    // All four decrypt with the AES key current again: each is found by its check value.
    VeskRun dec = Vesk({"decrypt", "-r", dir});
    EXPECT_EQ(dec.exitCode, 0) << dec.err;
    for (const char* alg : {"SEAL", "RC4", "SM4", "AES"}) EXPECT_EQ(ReadFile(dir + "/" + alg + ".bin"), plain) << alg;
    // An unknown algorithm name is an argument error (2), not a failed file (1).
    EXPECT_EQ(Vesk({"encrypt", "--alg", "des", dir + "/AES.bin"}).exitCode, 2);
}

// Pins the JSON fields that scripts may read from info and inventory, and checks that both
// commands agree on the same two encrypted files.
TEST_F(CliStack, InfoAndInventoryJsonShapes) {
    std::string dir = Sandbox::Get().TestDir();
    WriteFile(dir + "/a.txt", "alpha");
    WriteFile(dir + "/b.txt", "beta");
    WriteFile(dir + "/plain.txt", "plain");
    ASSERT_EQ(Vesk({"encrypt", "-q", dir + "/a.txt", dir + "/b.txt"}).exitCode, 0);

    VeskRun info = Vesk({"--json", "info", dir + "/a.txt"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    auto lines = JsonLines(info.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["encrypted"], true);
    EXPECT_EQ(lines[0]["fileType"], 1);
    // A copy, because lines is assigned again below while h is still needed for the key check
    // value and the old minorFileId.
    const json h = lines[0]["header"];
    for (const char* key : {"fileType", "fileSubtype", "creationTime", "secondTime", "author", "holder",
                            "secretLevel", "departmentName", "department", "fileId", "minorFileId", "algorithm",
                            "algorithmName", "keyCheckValue", "checkMode", "validityDays"})
        EXPECT_TRUE(h.contains(key)) << key;
    EXPECT_EQ(h["author"], Sandbox::CurrentAccount());
    EXPECT_EQ(h["departmentName"], "Dev");
    EXPECT_EQ(h["secretLevel"], 3);
    EXPECT_EQ(h["algorithmName"], "AES");  // the last encryption key loaded is current
    EXPECT_EQ(h["fileId"].get<std::string>().size(), 32u);

    VeskRun inv = Vesk({"--json", "inventory", dir});
    ASSERT_EQ(inv.exitCode, 0) << inv.err;
    lines = JsonLines(inv.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["files"], 3);
    EXPECT_EQ(lines[0]["encrypted"], 2);
    EXPECT_EQ(lines[0]["plain"], 1);
    const json g = lines[0]["groups"];
    // Both files were encrypted in one run with the current key, so they fall into one group with
    // count 2; plain.txt has no header and adds nothing to the groups.
    ASSERT_EQ(g["keyCheckValue"].size(), 1u);
    EXPECT_EQ(g["keyCheckValue"][0]["count"], 2);
    EXPECT_EQ(g["keyCheckValue"][0]["keyCheckValue"], h["keyCheckValue"]);
    EXPECT_EQ(g["author"][0]["author"], Sandbox::CurrentAccount());
    EXPECT_EQ(g["department"][0]["count"], 2);
    EXPECT_EQ(g["validity"][0]["validity"], "unlimited");

    // Header updates go through the same interface.
    std::string before = h["minorFileId"];
    VeskRun level = Vesk({"--json", "set-level", dir + "/a.txt", "7"});
    ASSERT_EQ(level.exitCode, 0) << level.err;
    lines = JsonLines(Vesk({"--json", "info", dir + "/a.txt"}).out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["header"]["secretLevel"], 7);
    // Rewriting the header gives it a new minorFileId. Just the difference is checked, since the
    // new value cannot be predicted.
    EXPECT_NE(lines[0]["header"]["minorFileId"], before);
}

TEST_F(CliStack, HeaderTextsCannotDriveTheTerminal) {
    // A department name from the tray lands in every new header; control
    // bytes in it are shown escaped, never sent to the terminal.
    const std::string replyFile = root_ + "/var/lib/zavik-dev/tray-reply.txt";
    // Read before the file is overwritten, because the other tests use the same tray and expect
    // its usual reply.
    const std::string original = ReadFile(replyFile);
    const std::string account = Sandbox::CurrentAccount();
    // The last field is the department name, here carrying ESC ] 0 ; text BEL, the sequence by
    // which terminals set the window title. If info printed it raw, a file header could change the
    // reader's terminal.
    WriteFile(replyFile, account + "\r\n\x01\r\n131072\r\n3\r\n\x01\r\n1\r\nDev\x1b]0;owned\x07\r\n");
    std::string dir = Sandbox::Get().TestDir();
    WriteFile(dir + "/doc.txt", "content");
    VeskRun enc = Vesk({"encrypt", "-q", dir + "/doc.txt"});
    // Restored before the assertion on the next line: a failed ASSERT leaves the test at once and
    // would hand the altered reply to later tests.
    WriteFile(replyFile, original);
    ASSERT_EQ(enc.exitCode, 0) << enc.err;
    VeskRun info = Vesk({"info", dir + "/doc.txt"});
    EXPECT_EQ(info.exitCode, 0);
    // Each control byte turns into four visible characters, ESC into \x1B and BEL into \x07, with
    // the printable text between them unchanged.
    EXPECT_NE(info.out.find("\"Dev\\x1B]0;owned\\x07\""), std::string::npos) << info.out;
    // Searches the whole output, so an escape byte from any other field fails the test too.
    EXPECT_EQ(info.out.find('\x1b'), std::string::npos);
}

// Builds one intact file, one cut short and one with a leftover backup, and checks that verify
// tells them apart, both over a folder and for a single named path.
TEST_F(CliStack, VerifyNamesEachProblem) {
    std::string dir = Sandbox::Get().TestDir();
    WriteFile(dir + "/good.txt", PatternBytes(6000, 4));
    WriteFile(dir + "/short.txt", PatternBytes(6000, 5));
    WriteFile(dir + "/left.txt", PatternBytes(100, 6));
    ASSERT_EQ(Vesk({"encrypt", "-r", "-q", dir}).exitCode, 0);
    // Encrypted, the file has 4096 + 6000 = 10096 bytes; ten fewer leave 5990 bytes of content
    // against the 6000 recorded in the header, which is the mismatch verify has to name.
    std::string cut = ReadFile(dir + "/short.txt");
    WriteFile(dir + "/short.txt", cut.substr(0, cut.size() - 10));
    // The plain original of left.txt, as an interrupted run leaves it.
    WriteFile(dir + "/left.txt.bak", PatternBytes(100, 6));

    // Only problems are printed, unless -v.
    VeskRun good = Vesk({"verify", dir + "/good.txt"});
    EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
    EXPECT_EQ(good.out.find("good.txt: ok"), std::string::npos) << good.out;
    good = Vesk({"-v", "verify", dir + "/good.txt"});
    EXPECT_NE(good.out.find(dir + "/good.txt: ok"), std::string::npos) << good.out;

    VeskRun run = Vesk({"--json", "verify", dir});
    EXPECT_EQ(run.exitCode, 1);
    auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;  // three files and the summary
    // Indexed by path so that the checks do not depend on the listing order. The summary line has
    // no path and is left out.
    std::map<std::string, json> byPath;
    for (const auto& l : lines)
        if (l.contains("path")) byPath[l["path"]] = l;
    EXPECT_EQ(byPath[dir + "/good.txt"]["ok"], true);
    EXPECT_EQ(byPath[dir + "/short.txt"]["ok"], false);
    EXPECT_NE(byPath[dir + "/short.txt"]["problems"][0].get<std::string>().find("header says 6000"),
              std::string::npos);
    // The leftover is reported on the line of left.txt, the file it belongs to, which is why the
    // backup adds no fourth file line.
    EXPECT_NE(byPath[dir + "/left.txt"]["problems"][0].get<std::string>().find("leftover"), std::string::npos);
    EXPECT_EQ(Summary(lines)["failed"], 2);

    VeskRun named = Vesk({"verify", dir + "/left.txt.bak"});
    EXPECT_EQ(named.exitCode, 1);
    EXPECT_NE(named.out.find("leftover " + dir + "/left.txt.bak (original of " + dir + "/left.txt"),
              std::string::npos) << named.out;
    // Written only after the folder run, which would otherwise have found a fourth file and a
    // third problem.
    WriteFile(dir + "/plain.txt", "plain");
    VeskRun plain = Vesk({"verify", dir + "/plain.txt"});
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_NE(plain.out.find("not encrypted"), std::string::npos);
}

#ifndef _WIN32  // needs a pseudo-terminal
// Runs the same files once on a pseudo-terminal and once through pipes. The bar must appear in the
// first case and leave no trace in the second, where it would spoil logs and scripts.
TEST_F(CliStack, ProgressBarOnlyOnATerminal) {
    std::string dir = Sandbox::Get().TestDir();
    for (int i = 0; i < 3; ++i) WriteFile(dir + "/f" + std::to_string(i), PatternBytes(300000, i));
    VeskRun tty = RunVeskOnTerminal({"encrypt", "-r", dir}, env_);
    EXPECT_EQ(tty.exitCode, 0) << tty.out;
    EXPECT_NE(tty.out.find("encrypt ["), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("/3 files"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("ETA"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("encrypted 3 file(s)"), std::string::npos) << tty.out;

    VeskRun piped = Vesk({"decrypt", "-r", dir});
    EXPECT_EQ(piped.exitCode, 0) << piped.out << piped.err;
    EXPECT_EQ(piped.err.find("ETA"), std::string::npos) << piped.err;
    EXPECT_EQ(piped.out.find("ETA"), std::string::npos) << piped.out;
    // A bar redraws its line with a carriage return, so this catches a redraw even if the wording
    // of the bar changes.
    EXPECT_EQ(piped.out.find('\r'), std::string::npos) << piped.out;
}
#endif

// Follows one document through whoami, access, authfile and auth-check, first as its author and
// then with another user in the driver, so that both ways of granting are covered: locally to the
// author, and by the server's rules.
TEST_F(CliStack, IdentityAndAccessCommands) {
    VeskRun who = Vesk({"--json", "whoami"});
    ASSERT_EQ(who.exitCode, 0) << who.err;
    auto lines = JsonLines(who.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["account"], Sandbox::CurrentAccount());
    EXPECT_EQ(lines[0]["secretLevel"], 3);
    EXPECT_EQ(lines[0]["departmentId"], 1);
    EXPECT_EQ(lines[0]["checkMode"], 1);  // flag bit 17
    EXPECT_EQ(Vesk({"login-check"}).exitCode, 0);

    std::string dir = Sandbox::Get().TestDir();
    WriteFile(dir + "/doc.txt", "content");
    WriteFile(dir + "/plain.txt", "plain");
    ASSERT_EQ(Vesk({"encrypt", "-q", dir + "/doc.txt"}).exitCode, 0);
    VeskRun access = Vesk({"access", dir + "/doc.txt", dir + "/plain.txt"});
    EXPECT_EQ(access.exitCode, 0) << access.out << access.err;
    EXPECT_NE(access.out.find("plain.txt: allowed (not encrypted)"), std::string::npos);

    // The author's own authorization file: granted without the server.
    VeskRun aut = Vesk({"authfile", dir + "/doc.txt", dir + "/doc.aut"});
    ASSERT_EQ(aut.exitCode, 0) << aut.err;
    lines = JsonLines(Vesk({"--json", "info", dir + "/doc.aut"}).out);
    ASSERT_EQ(lines.size(), 1u);
    // The type tells the kinds apart: 2 for an authorization file, against 1 for an encrypted
    // document and 0 for a plain file in the other info tests.
    EXPECT_EQ(lines[0]["fileType"], 2);
    EXPECT_NE(Vesk({"access", dir + "/doc.aut"}).out.find("the server decides"), std::string::npos);
    VeskRun check = Vesk({"--json", "auth-check", dir + "/doc.aut", "--user", Sandbox::CurrentAccount()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    lines = JsonLines(check.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], 0);
    EXPECT_EQ(lines[0]["grant"]["head"], json::array({1, 1, 0}));
    EXPECT_EQ(lines[0]["grantedAsAuthor"], true);

    // Another user in the driver: the server's rules decide (dev user allowed,
    // everybody else refused with 1080).
    ASSERT_EQ(Vesk({"driver", "user", "set", "--account", "guest"}).exitCode, 0);
    // Both requests run while the driver's user is guest, so neither is granted as the author's
    // own. They differ in --user and --consent, and the server refuses the first and allows the
    // second.
    VeskRun asked = Vesk({"--json", "auth-check", dir + "/doc.aut", "--user", "guest"});
    VeskRun askedDev = Vesk({"--json", "auth-check", dir + "/doc.aut", "--user", Sandbox::CurrentAccount(), "--consent"});
    // Set without --account puts the default user back. It happens before the two results are
    // examined, because a failed ASSERT there would leave guest in place for the tests that
    // follow.
    ASSERT_EQ(Vesk({"driver", "user", "set"}).exitCode, 0);
    // A refusal has its own exit status, so a script can tell "not allowed" from a command that
    // failed (1).
    EXPECT_EQ(asked.exitCode, 4);  // refused
    lines = JsonLines(asked.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], 1080);
    EXPECT_EQ(lines[0]["grantedAsAuthor"], false);
    EXPECT_EQ(lines[0]["reason"]["text"], "当前用户不在文件授权范围内");
    EXPECT_EQ(askedDev.exitCode, 0) << askedDev.out;

    // An existing destination is refused and left alone.
    WriteFile(dir + "/taken.aut", "mine");
    EXPECT_EQ(Vesk({"authfile", dir + "/plain.txt", dir + "/taken.aut"}).exitCode, 1);
    EXPECT_EQ(ReadFile(dir + "/taken.aut"), "mine");
}

// Sends each control command through vesk and looks at the driver's answer, mostly one row per
// command. New commands fit in as further rows of the table.
TEST_F(CliStack, DriverControlCommandsReachTheDriver) {
    std::string dir = Sandbox::Get().TestDir();
    WriteFile(dir + "/policy.bin", "policy-bytes");
    struct Step {
        std::vector<std::string> args;
        const char* field;  // JSON field to compare, "" for none
        json value;
    };
    // The order matters: a value is set and then read back by the next row, which shows that the
    // driver kept it, and process 4242 is added before it is trusted. 0x10 must come back as 16,
    // and policy.bin holds the 12 bytes of "policy-bytes".
    const Step steps[] = {
        {{"driver", "mode", "7"}, "mode", 7},
        {{"driver", "mode"}, "mode", 7},
        {{"driver", "value", "0x10"}, "value", 16},
        {{"driver", "value"}, "value", 16},
        {{"driver", "proc", "add", "4242", "3"}, "pid", 4242},
        {{"driver", "proc", "trust", "4242"}, "trusted", true},
        {{"driver", "policy", "add", dir + "/policy.bin"}, "bytes", 12},
        {{"driver", "policy", "clear"}, "", nullptr},
        {{"driver", "suspend"}, "", nullptr},
        {{"driver", "resume"}, "", nullptr},
        {{"driver", "paths", "clear"}, "", nullptr},
        {{"driver", "user", "get"}, "account", Sandbox::CurrentAccount()},
    };
    for (const auto& step : steps) {
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), step.args.begin(), step.args.end());
        VeskRun run = Vesk(args);
        std::string what = step.args[1] + (step.args.size() > 2 ? " " + step.args[2] : "");
        EXPECT_EQ(run.exitCode, 0) << what << "\n" << run.out << run.err;
        auto lines = JsonLines(run.out);
        ASSERT_EQ(lines.size(), 1u) << what;
        EXPECT_EQ(lines[0]["result"], 0) << what;
        // Looks at the first character: an empty field name marks a command that returns no value
        // worth comparing, so just the exit status and the result count.
        if (*step.field) {
            EXPECT_EQ(lines[0][step.field], step.value) << what;
        }
    }
    // Path lists: the fixed folders always give entries; the not-encrypted
    // list is empty without RdConf.ini, which is not a failure.
    VeskRun push = Vesk({"--json", "driver", "paths", "push"});
    EXPECT_EQ(push.exitCode, 0) << push.out << push.err;
    auto lines = JsonLines(push.out);
    // One line for each path list. The first and last are examined by index, so their order is
    // part of what is checked.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["list"], "redirected");
    EXPECT_EQ(lines[0]["result"], 0);
    EXPECT_EQ(lines[2]["list"], "not-encrypted");
    EXPECT_EQ(lines[2]["empty"], true);
}

#ifndef _WIN32  // needs vesk in the background
// The listener runs beside the test while messages are pushed into the driver, and each message
// must come out as one complete JSON line.
TEST_F(CliStack, ListenPrintsEachDriverMessageAsAJsonLine) {
    BackgroundVesk listener({"driver", "listen"}, env_);
    const std::string zvekd = std::string(ZAVIK_BINARY_DIR) + "/tools/zvekd/zvekd";
    // Starts the reference driver's program a second time with --push, which hands the hex bytes
    // to the driver already running under root_.
    auto push = [&](const std::string& hex) {
        return RunCommand({zvekd, "--root", root_, "--push", hex});
    };
    // The listener connects on its own time; push until the first message shows.
    std::string line;
    // An empty line means that nothing came within 200 ms. Fifty attempts allow about ten seconds
    // plus the time of the pushes, and the loop ends with the first message.
    for (int attempt = 0; attempt < 50 && line.empty(); ++attempt) {
        push("68656c6c6f2c206167656e74");  // "hello, agent"
        line = listener.ReadLine(200);
    }
    ASSERT_FALSE(line.empty());
    json first = json::parse(line);
    EXPECT_EQ(first["hex"], "68656c6c6f2c206167656e74");
    EXPECT_EQ(first["length"], 12);
    // Drain duplicates of the first message, then a shorter one must not
    // show the tail of the longer one.
    while (!(line = listener.ReadLine(300)).empty()) {
    }
    // Sent after 300 ms of silence, so the next line belongs to this message. If old buffer
    // content showed through, the hex would run on after 6f6b or the length would stay 12.
    push("6f6b");
    // A single push is made this time, so one long wait replaces the short repeated ones.
    line = listener.ReadLine(5000);
    ASSERT_FALSE(line.empty());
    json second = json::parse(line);
    EXPECT_EQ(second["hex"], "6f6b");
    EXPECT_EQ(second["length"], 2);
}
#endif

#ifndef _WIN32  // needs a second stack (the Windows demo is a test of its own)
// Calls RunVesk without the fixture's environment, so the demo works on a stack of its own and not
// on the shared one.
TEST_F(CliStack, DemoPasses) {
    VeskRun demo = RunVesk({"demo"});
    EXPECT_EQ(demo.exitCode, 0) << demo.out << demo.err;
    EXPECT_NE(demo.out.find("demo: PASS"), std::string::npos) << demo.out;
    // Looks for FAIL in addition to the final verdict, so a failed step fails the test even under
    // a passing last line.
    EXPECT_EQ(demo.out.find("FAIL"), std::string::npos) << demo.out;
}
#endif

}  // namespace
}  // namespace zavik::test
