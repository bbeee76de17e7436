// vesk in daily use against the development stack: interrupts, the
// product's own files, leftovers, state listings, keys and identity, the
// culprit of each error, conventions, JSON and the progress bar.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "cli_stack.h"

namespace zavik::test {
namespace {

using nlohmann::json;

// Writes a file, making its folders first.
void Put(const std::string& path, const std::string& bytes) {
    // Folders that already exist are left as they are, so a test can call this many times for one
    // tree. The form without an error code throws when a folder cannot be made, which fails the
    // test at the point of setup.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, bytes);
}

// Looks at the end of the path only, so numbered temporaries such as b.txt.1.tmp count as well as
// a.txt.tmp. It searches the whole tree below dir, not only its top folder.
bool AnyTemporary(const std::string& dir) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.path().string().ends_with(".tmp")) return true;
    return false;
}

// The result of stat is not looked at: for a missing file st stays zeroed and the mode is 0, which
// no comparison with 0600 accepts. The mask keeps the set-id and sticky bits too, so a file
// carrying one of them does not pass as 0600.
uint32_t Mode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Ctrl-C or SIGTERM while a large file is worked on: that file is finished
// whole, the rest stay as they were, nothing temporary is left, exit 130.
TEST_F(CliStack, InterruptFinishesTheCurrentFileAndStops) {
    // Each round pairs one command with one signal, so two rounds cover both directions of work
    // and both signals.
    struct Case {
        const char* command;
        int signo;
    };
    for (const Case& c : {Case{"encrypt", SIGINT}, Case{"decrypt", SIGTERM}}) {
        SCOPED_TRACE(c.command);
        std::string dir = Sandbox::Get().TestDir();
        // The expected message names b.txt as the first file left over, so the test depends on the
        // walk reaching a-big.bin before the other two.
        const std::string big = dir + "/a-big.bin", small1 = dir + "/b.txt", small2 = dir + "/c.txt";
        // 48 MiB keep the command busy long enough for its temporary file to be seen and the
        // signal to land while this file is still being worked on.
        const std::string bigPlain = PatternBytes(48 << 20, 7);
        Put(big, bigPlain);
        Put(small1, PatternBytes(5000, 8));
        Put(small2, PatternBytes(6000, 9));
        bool decrypt = std::string(c.command) == "decrypt";
        if (decrypt) {
            ASSERT_EQ(Vesk({"-q", "encrypt", "-r", dir}).exitCode, 0);
        }
        // Taken after the encryption that the decrypt round needs, so "before" means plain content
        // in the first round and encrypted content in the second.
        const std::string bigBefore = ReadFile(big), s1 = ReadFile(small1), s2 = ReadFile(small2);

        // The condition ties the signal to the appearance of the big file's temporary, not to a
        // delay, so the interrupt comes when work on that file has begun and not during start-up.
        VeskRun run = RunVeskSignalled({c.command, "-r", dir}, env_,
                                       [&] { return FileExists(big + ".tmp"); }, c.signo);
        EXPECT_EQ(run.exitCode, 130) << run.out << run.err;
        // The numbers must add up to the three files: one done, small1 by name, and one more.
        EXPECT_NE(run.err.find(std::string(c.command) + " interrupted: 1 of 3 file(s) done; " + small1 +
                               " and 1 more left unchanged"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(AnyTemporary(dir));
        EXPECT_EQ(ReadFile(small1), s1);
        EXPECT_EQ(ReadFile(small2), s2);
        // The big file went through whole: it decrypts (or is) the original.
        std::string now = ReadFile(big);
        // Guards against a run that stopped without doing anything: the old content would also be
        // whole, but it would not be the result of the command.
        EXPECT_NE(now, bigBefore);
        // Encrypted content is not compared with an expected value; it is turned back and the
        // plain bytes are compared. In the decrypt round the file is already plain at this point.
        if (!decrypt) {
            ASSERT_EQ(Vesk({"-q", "decrypt", big}).exitCode, 0);
            now = ReadFile(big);
        }
        // Compared inside EXPECT_TRUE, so a failure prints the short message and not two strings
        // of 48 MiB.
        EXPECT_TRUE(now == bigPlain) << "the interrupted file is not whole";
    }
}

// With a single output there are no other files to leave unchanged, so the test checks the one
// file in hand: it is completed after the signal, the message says so, and the exit code is still
// 130.
TEST_F(CliStack, AuthfileInterruptedIsWrittenWholeOrNotAtAll) {
    std::string dir = Sandbox::Get().TestDir();
    Put(dir + "/big.doc", PatternBytes(32 << 20, 3));
    VeskRun run = RunVeskSignalled({"authfile", dir + "/big.doc", dir + "/big.aut"}, env_,
                                   [&] { return FileExists(dir + "/big.aut.tmp"); }, SIGINT);
    EXPECT_EQ(run.exitCode, 130) << run.err;
    EXPECT_NE(run.err.find("authfile interrupted: " + dir + "/big.aut was written whole"), std::string::npos)
        << run.err;
    EXPECT_FALSE(AnyTemporary(dir));
    // Reading the result back with info shows that the file under the final name can be parsed,
    // which the absence of a temporary alone would not prove.
    auto lines = JsonLines(Vesk({"--json", "info", dir + "/big.aut"}).out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["fileType"], 2);
    // The expected bytes are generated again from the same size and seed, so this relies on
    // PatternBytes giving the same result each time. The source must come through the interrupted
    // run unchanged.
    EXPECT_EQ(ReadFile(dir + "/big.doc"), PatternBytes(32 << 20, 3));
}

TEST_F(CliStack, WalksNeverEnterTheProductsOwnFiles) {
    std::string dir = Sandbox::Get().TestDir();
    Put(dir + "/home/doc.txt", "mine");
    // A stack root elsewhere, the default stack root, and settings by name.
    Put(dir + "/home/other-stack/etc/zavik/ZavikDeploy.ini", "[Deployment]\n");
    // Gives this tree both etc/zavik and var/lib/zavik-dev, the two folders a stack root has
    // elsewhere in these tests. It lies outside the default location, so its place alone does not
    // mark it.
    std::filesystem::create_directories(dir + "/home/other-stack/var/lib/zavik-dev/keys");
    Put(dir + "/home/.local/state/zavik/dev/etc/zavik/ZavikDeploy.ini", "[Deployment]\n");
    Put(dir + "/home/tool/RdConf.ini", "[x]\n");
    // A copy, so that the changed home folder applies to this one run and later calls through Vesk
    // keep the fixture's environment.
    std::map<std::string, std::string> env = env_;
    env["HOME"] = dir + "/home";
    // An empty XDG_STATE_HOME counts as unset, so the state folder falls back to .local/state
    // below HOME, which is where the default stack root was planted above.
    env["XDG_STATE_HOME"] = "";
    VeskRun run = RunVesk({"encrypt", "-r", dir + "/home"}, env);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // doc.txt is the one ordinary file in the tree; the three settings files account for the 3 in
    // the next check.
    EXPECT_NE(run.out.find("encrypted 1 file(s)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("3 of the product's own left alone"), std::string::npos) << run.out;
    EXPECT_EQ(ReadFile(dir + "/home/other-stack/etc/zavik/ZavikDeploy.ini"), "[Deployment]\n");
    EXPECT_EQ(ReadFile(dir + "/home/.local/state/zavik/dev/etc/zavik/ZavikDeploy.ini"), "[Deployment]\n");
    EXPECT_EQ(ReadFile(dir + "/home/tool/RdConf.ini"), "[x]\n");

    // Named directly: the relocation root and its system folder are refused.
    for (const std::string& own : {root_, root_ + "/etc/zavik", root_ + "/etc/zavik/ZavikDeploy.ini"}) {
        // The same option is used for a root, a folder below it and a single file. Unlike the walk
        // above, which passes over such files and exits with 0, naming one directly is a failure.
        VeskRun named = Vesk({"encrypt", "-r", own});
        EXPECT_EQ(named.exitCode, 1) << own;
        EXPECT_NE(named.err.find("left alone"), std::string::npos) << named.err;
    }
    // Run last to show that the live stack still works after three attempts to encrypt parts of
    // it.
    VeskRun status = Vesk({"dev", "status"});
    EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
}

TEST_F(CliStack, DevStatusSaysWhenSettingsAreNotPlainText) {
    std::string dir = Sandbox::Get().TestDir();
    std::string fake = dir + "/stack";
    std::filesystem::create_directories(fake + "/var/lib/zavik-dev");
    std::filesystem::create_directories(fake + "/etc/zavik");
    Put(dir + "/settings.ini", "[Deployment]\nAesIv=00\n");
    // The settings are encrypted under a neutral name and then moved into place, because encrypt
    // leaves the product's own files alone and would not do it at the final path. A rename keeps
    // the bytes as they are.
    ASSERT_EQ(Vesk({"-q", "encrypt", dir + "/settings.ini"}).exitCode, 0);
    std::filesystem::rename(dir + "/settings.ini", fake + "/etc/zavik/ZavikDeploy.ini");
    VeskRun status = Vesk({"dev", "status", "--root", fake});
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_NE(status.err.find(fake + "/etc/zavik/ZavikDeploy.ini is encrypted"), std::string::npos) << status.err;
    VeskRun up = Vesk({"dev", "up", "--root", fake});
    EXPECT_EQ(up.exitCode, 1);
    EXPECT_NE(up.err.find("is encrypted"), std::string::npos) << up.err;
    // Exit code 1 could also come from a start that failed halfway; the missing word "started"
    // shows that the refusal came first.
    EXPECT_EQ(up.err.find("started"), std::string::npos) << up.err;
}

// Leftovers of interrupted runs, made the way the library leaves them, and a
// user's own .bak beside them.
TEST_F(CliStack, LeftoversAreFoundCleanedAndNeverTakenAsWork) {
    std::string dir = Sandbox::Get().TestDir();
    const std::string plainA = PatternBytes(9000, 1), plainB = PatternBytes(7000, 2), plainC = PatternBytes(5000, 3),
                      plainD = PatternBytes(3000, 4);
    // Encrypted copies made through the tool, to build leftovers from.
    Put(dir + "/src/a", plainA);
    Put(dir + "/src/b", plainB);
    Put(dir + "/src/c", plainC);
    Put(dir + "/src/d", plainD);
    ASSERT_EQ(Vesk({"-q", "encrypt", "-r", dir + "/src"}).exitCode, 0);
    // Kept in memory because the leftovers below need real encrypted bytes, whole for some files
    // and cut short for another, and because the same bytes are compared again after the cleaning.
    const std::string encA = ReadFile(dir + "/src/a"), encB = ReadFile(dir + "/src/b"),
                      encC = ReadFile(dir + "/src/c"), encD = ReadFile(dir + "/src/d");
    std::string t = dir + "/tree";
    Put(t + "/a.txt", encA);                           // decrypt interrupted while writing
    // The first 4096 of 9000 plain bytes beside the encrypted file: what is left when decryption
    // stops partway through its output.
    Put(t + "/a.txt.tmp", plainA.substr(0, 4096));
    Put(t + "/b.txt", plainB);                         // encrypt interrupted while writing
    // 4096 + 2048 = 6144 bytes, fewer than the 7000 of the plain content, so this output cannot be
    // complete. The number in the name covers the variant of the temporary name that carries a
    // counter.
    Put(t + "/b.txt.1.tmp", encB.substr(0, 4096 + 2048));
    // There is no c.txt at this point: the original already has its backup name and the finished
    // output still has its temporary one. This is the one case where removing both leftovers would
    // lose the user's content.
    Put(t + "/c.txt.bak", plainC);                     // between the two moves of an encrypt
    Put(t + "/c.txt.tmp", encC);
    Put(t + "/d.txt", encD);                           // finished; backup not deleted
    Put(t + "/d.txt.bak", plainD);
    // Both files are plain and their texts differ, so the .bak is no original of an encrypted
    // neighbour. The .bak ending alone must not be enough to call a file a leftover.
    Put(t + "/budget.xlsx", "numbers");                // the user's own backup
    Put(t + "/budget.xlsx.bak", "older numbers");

    VeskRun verify = Vesk({"verify", t});
    EXPECT_EQ(verify.exitCode, 1);
    // One entry for each of the five planted leftovers, with the start of the explanation, so a
    // leftover that is found but put in the wrong class fails too.
    for (const char* left : {"/a.txt.tmp (unfinished decryption", "/b.txt.1.tmp (unfinished encryption",
                             "/c.txt.bak (original of", "/c.txt.tmp (output of an interrupted run",
                             "/d.txt.bak (original of"})
        EXPECT_NE(verify.out.find("leftover " + t + left), std::string::npos) << left << "\n" << verify.out;
    EXPECT_EQ(verify.out.find("budget"), std::string::npos) << verify.out;

    // A walk leaves leftovers alone and works on the user's files.
    VeskRun enc = Vesk({"encrypt", "-r", t});
    // The work of this walk is b.txt and the two budget files; a.txt and d.txt are encrypted
    // already. Leftovers in the tree do not turn the exit code into a failure.
    EXPECT_EQ(enc.exitCode, 0) << enc.err;
    EXPECT_NE(enc.out.find("5 leftover(s) left for 'vesk clean'"), std::string::npos) << enc.out;
    EXPECT_EQ(ReadFile(t + "/a.txt.tmp"), plainA.substr(0, 4096));
    EXPECT_EQ(ReadFile(t + "/c.txt.bak"), plainC);
    EXPECT_NE(ReadFile(t + "/budget.xlsx.bak"), "older numbers");  // encrypted like any file
    // b.txt itself is a plain file and was work; decrypted again, its
    // leftover fits it once more.
    ASSERT_EQ(Vesk({"-q", "decrypt", t + "/budget.xlsx", t + "/budget.xlsx.bak", t + "/b.txt"}).exitCode, 0);
    EXPECT_EQ(ReadFile(t + "/b.txt"), plainB);

    VeskRun dry = Vesk({"clean", "-n", "-r", t});
    EXPECT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_NE(dry.out.find("would clean 5 leftover(s)"), std::string::npos) << dry.out;
    // c.txt.bak is the leftover that a real run renames, so its presence shows that the dry run
    // moved nothing.
    EXPECT_TRUE(FileExists(t + "/c.txt.bak"));

    VeskRun clean = Vesk({"clean", "-r", t});
    EXPECT_EQ(clean.exitCode, 0) << clean.err;
    // Of the two candidates for c.txt the original wins, not the finished output in c.txt.tmp, so
    // the file ends up plain, as the content check below confirms.
    EXPECT_NE(clean.out.find(t + "/c.txt.bak: restored as " + t + "/c.txt"), std::string::npos) << clean.out;
    EXPECT_NE(clean.out.find(t + "/a.txt.tmp: removed"), std::string::npos) << clean.out;
    EXPECT_NE(clean.out.find("cleaned 5 leftover(s)"), std::string::npos) << clean.out;
    // Ten entries become six: four leftovers are removed and c.txt.bak is renamed to c.txt, which
    // makes the five that the summary counts. Sorting frees the comparison from the order of the
    // listing.
    std::vector<std::string> names = ListNames(t);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "budget.xlsx", "budget.xlsx.bak", "c.txt", "d.txt"}));
    EXPECT_EQ(ReadFile(t + "/a.txt"), encA);
    EXPECT_EQ(ReadFile(t + "/c.txt"), plainC);
    EXPECT_EQ(ReadFile(t + "/d.txt"), encD);
    EXPECT_EQ(ReadFile(t + "/budget.xlsx.bak"), "older numbers");
    // The same command returned 1 before the cleaning, so 0 here means that none of the leftovers
    // remains in its eyes.
    EXPECT_EQ(Vesk({"verify", t}).exitCode, 0);
}

TEST_F(CliStack, OutputThatCannotBeProducedIsAFailureNamingIt) {
    std::string dir = Sandbox::Get().TestDir();
    Put(dir + "/plain.txt", "plain");
    Put(dir + "/enc.txt", "secret");
    ASSERT_EQ(Vesk({"-q", "encrypt", dir + "/enc.txt"}).exitCode, 0);
    struct Case {
        const char* command;
        std::string source;
        const char* reason;
    };
    for (const Case& c : {Case{"encrypt", dir + "/enc.txt", "is already encrypted"},
                          Case{"decrypt", dir + "/plain.txt", "is not encrypted"}}) {
        // A target of its own for each command, so the check that it does not exist cannot be
        // disturbed by the other round.
        std::string dest = dir + "/out-" + c.command;
        VeskRun run = Vesk({c.command, c.source, "-o", dest});
        EXPECT_EQ(run.exitCode, 1) << c.command;
        // The output is named first and the source with the reason after it, since the output is
        // what the user asked for and did not get.
        EXPECT_NE(run.err.find(dest + ": not written: " + c.source + " " + c.reason), std::string::npos) << run.err;
        EXPECT_FALSE(FileExists(dest));
    }
}

TEST_F(CliStack, StatusListsEachFileAndInfoWalksFolders) {
    std::string dir = Sandbox::Get().TestDir();
    Put(dir + "/a.txt", PatternBytes(5000, 1));
    Put(dir + "/b.txt", "plain");
    Put(dir + "/sub/c.txt", PatternBytes(100, 2));
    ASSERT_EQ(Vesk({"-q", "encrypt", dir + "/a.txt", dir + "/sub/c.txt"}).exitCode, 0);
    auto info = JsonLines(Vesk({"--json", "info", dir + "/a.txt"}).out);
    ASSERT_EQ(info.size(), 1u);
    // Read from the tool and not written down as a constant, because the value belongs to the key
    // in use. The pattern fixes its form, 0x and four capital hex digits, before it is used to
    // build the expected listing.
    std::string check = info[0]["header"]["keyCheckValue"];
    EXPECT_TRUE(std::regex_match(check, std::regex("0x[0-9A-F]{4}"))) << check;

    VeskRun flat = Vesk({"status", dir});
    EXPECT_EQ(flat.exitCode, 0);
    // Compared as a whole, so order, spacing and summary are all fixed. Without -r the file in sub
    // is neither listed nor counted, hence 2 files and not 3.
    EXPECT_EQ(flat.out, "E AES " + check + " level 3 dept 1 " + dir + "/a.txt\nU " + dir + "/b.txt\n" +
                            "2 file(s): 1 encrypted, 1 plain\n");
    VeskRun deep = Vesk({"--json", "status", "-r", dir});
    auto lines = JsonLines(deep.out);
    // Three files and the summary line. The file in the subfolder comes after the two at the top,
    // which is why index 2 is used for it.
    ASSERT_EQ(lines.size(), 4u) << deep.out;
    EXPECT_EQ(lines[2]["path"], dir + "/sub/c.txt");
    EXPECT_EQ(lines[2]["algorithm"], "AES");
    EXPECT_EQ(lines[2]["secretLevel"], 3);
    EXPECT_EQ(Summary(lines)["encrypted"], 2);
    EXPECT_EQ(Summary(lines)["bytes"], 5000 + 5 + 100);  // content, not headers

    EXPECT_EQ(Vesk({"info", dir}).exitCode, 1);  // a folder needs -r
    auto walked = JsonLines(Vesk({"--json", "info", "-r", dir}).out);
    // Here there is one line for each file and no summary, unlike the four lines that status gave
    // for the same tree.
    ASSERT_EQ(walked.size(), 3u);
    EXPECT_EQ(walked[2]["path"], dir + "/sub/c.txt");
    EXPECT_EQ(walked[2]["encrypted"], true);
}

TEST_F(CliStack, KeysAndIdentityInUse) {
    // Runs the tool anew on each call, so every use sees the current state. Entries are stored by
    // algorithm and a second key of the same algorithm would replace the first, so the size
    // checked below counts distinct algorithms.
    auto keys = [&] {
        std::map<std::string, json> byAlg;
        for (const auto& k : JsonLines(Vesk({"--json", "driver", "key", "list"}).out))
            if (k["typeName"] == "encryption") byAlg[k["algorithm"]] = k;
        return byAlg;
    };
    auto before = keys();
    ASSERT_EQ(before.size(), 4u);
    // Indexing the map with an algorithm that is not there yields a null value, so a missing key
    // shows up as a failed comparison and not as an exception.
    EXPECT_EQ(before["AES"]["current"], true);
    EXPECT_EQ(before["SM4"]["current"], false);

    // --alg changes the current key for later runs, as documented.
    std::string dir = Sandbox::Get().TestDir();
    Put(dir + "/one.txt", "one");
    Put(dir + "/two.txt", "two");
    ASSERT_EQ(Vesk({"-q", "encrypt", "--alg", "sm4", dir + "/one.txt"}).exitCode, 0);
    // This run gives no --alg; the algorithm found in two.txt therefore shows which key the run
    // before it left as the current one.
    ASSERT_EQ(Vesk({"-q", "encrypt", dir + "/two.txt"}).exitCode, 0);
    auto two = JsonLines(Vesk({"--json", "info", dir + "/two.txt"}).out);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0]["header"]["algorithmName"], "SM4");
    auto after = keys();
    EXPECT_EQ(after["SM4"]["current"], true);
    EXPECT_EQ(after["AES"]["current"], false);
    auto status = JsonLines(Vesk({"--json", "dev", "status"}).out);
    ASSERT_EQ(status.size(), 1u);
    // Gathers over all keys with an or, since the position of the SM4 key in the list is not
    // fixed. The whole status is printed when none matches.
    bool sawCurrentSm4 = false;
    for (const auto& k : status[0]["keys"])
        sawCurrentSm4 |= k["algorithm"] == "SM4" && k["typeName"] == "encryption" && k["current"] == true;
    EXPECT_TRUE(sawCurrentSm4) << status[0].dump();
    // A later 'dev up' reloads the keys and keeps the choice.
    ASSERT_EQ(Vesk({"dev", "up", "--root", root_}).exitCode, 0);
    // Asked once through the key list and once more below by encrypting a new file, so both what
    // is reported and what is used are checked after the reload.
    EXPECT_EQ(keys()["SM4"]["current"], true);
    Put(dir + "/three.txt", "three");
    ASSERT_EQ(Vesk({"-q", "encrypt", dir + "/three.txt"}).exitCode, 0);
    auto three = JsonLines(Vesk({"--json", "info", dir + "/three.txt"}).out);
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(three[0]["header"]["algorithmName"], "SM4");
    // Selects AES again, which this test expects at its start and
    // StatusListsEachFileAndInfoWalksFolders expects in its listing. two.txt is encrypted already,
    // so the call matters for its option and not for the file.
    ASSERT_EQ(Vesk({"-q", "encrypt", "--alg", "aes", dir + "/two.txt"}).exitCode, 0);

    // The development identity, edited in place; check modes outside 1/2/4/8 refused.
    VeskRun user = Vesk({"dev", "user", "--level", "5", "--department", "7", "Sales"});
    EXPECT_EQ(user.exitCode, 0) << user.err;
    // Read back through a separate command, so the check covers what was stored and not only what
    // "dev user" accepted.
    VeskRun who = Vesk({"--json", "whoami"});
    auto w = JsonLines(who.out);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]["secretLevel"], 5);
    EXPECT_EQ(w[0]["departmentId"], 7);
    EXPECT_EQ(w[0]["departmentName"], "Sales");
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"dev", "user", "--check-mode", "3"}, {"dev", "user", "--check-mode", "16"},
          {"driver", "user", "set", "--check-mode", "9"}}) {
        VeskRun refused = Vesk(bad);
        // Exit code 2 stands for wrong arguments, as in the CliConventions tests, and differs from
        // the 1 of an operation that was tried and failed.
        EXPECT_EQ(refused.exitCode, 2) << bad.back();
    }
    // Puts back level 3 and department 1, the values StatusListsEachFileAndInfoWalksFolders
    // expects in its output. A change to the identity in this test has to be undone here.
    ASSERT_EQ(Vesk({"dev", "user", "--level", "3", "--department", "1", "Dev", "--check-mode", "1"}).exitCode, 0);
}

TEST_F(CliStack, StackKeysExportAndImport) {
    EXPECT_NE(upOutput_.find("new keys in " + root_ + "/var/lib/zavik-dev/keys"), std::string::npos) << upOutput_;
    std::string dir = Sandbox::Get().TestDir();
    std::string file = dir + "/keys.txt";
    VeskRun ex = Vesk({"dev", "export-keys", file});
    ASSERT_EQ(ex.exitCode, 0) << ex.err;
    EXPECT_EQ(Mode(file), 0600u);
    // The same target a second time: an exported key file is not overwritten, and the error
    // carries the code for an existing target.
    VeskRun again = Vesk({"dev", "export-keys", file});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("1065 target already exists"), std::string::npos) << again.err;

    std::string fresh = dir + "/fresh";
    // The root does not exist yet, so this import has no older key to compare with or replace.
    VeskRun im = Vesk({"dev", "import-keys", file, "--root", fresh});
    ASSERT_EQ(im.exitCode, 0) << im.err;
    for (const char* key : {"enterprise-sm4.key", "encryption-seal.key", "encryption-rc4.key", "encryption-sm4.key",
                            "encryption-aes.key"}) {
        std::string theirs = fresh + "/var/lib/zavik-dev/keys/" + key;
        // Byte for byte equality with the stack that exported them is what lets files encrypted
        // under one stack be opened under the other.
        EXPECT_EQ(ReadFile(theirs), ReadFile(root_ + "/var/lib/zavik-dev/keys/" + key)) << key;
        EXPECT_EQ(Mode(theirs), 0600u) << key;
    }
    // A key file others can read is refused, and so is replacing a different key.
    chmod(file.c_str(), 0644);
    // The keys in fresh still equal those in the file here, so a clash with a different key cannot
    // be what causes this refusal; the mode is the only thing that changed.
    EXPECT_EQ(Vesk({"dev", "import-keys", file, "--root", fresh}).exitCode, 1);
    // Restored so that the next import gets past the check of the mode and reaches the comparison
    // of the keys.
    chmod(file.c_str(), 0600);
    Put(fresh + "/var/lib/zavik-dev/keys/encryption-aes.key", PatternBytes(32, 5));
    VeskRun clash = Vesk({"dev", "import-keys", file, "--root", fresh});
    EXPECT_EQ(clash.exitCode, 1);
    EXPECT_NE(clash.err.find("holds another key"), std::string::npos) << clash.err;
    // The conflict from the line before is still in place, so success here is due to --force.
    EXPECT_EQ(Vesk({"dev", "import-keys", "--force", file, "--root", fresh}).exitCode, 0);
}

// Every command names a missing file, a folder and an existing target the
// same way; failures of the file system name the path at fault and why.
TEST_F(CliStack, ErrorsNameTheCulpritTheSameWayEverywhere) {
    std::string dir = Sandbox::Get().TestDir();
    std::string missing = dir + "/missing.txt";
    // An entry of one word gets the missing path appended; a command with more arguments marks the
    // place of the path with "@", so that a target or a level can follow it.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"info"}, {"verify"}, {"status"}, {"access"}, {"encrypt"}, {"decrypt"}, {"new-minor-id"},
             {"authfile", "@", dir + "/x.aut"}, {"set-level", "@", "2"}}) {
        std::vector<std::string> full = args;
        if (full.size() == 1) full.push_back(missing);
        for (auto& a : full) {
            if (a == "@") a = missing;
        }
        VeskRun run = Vesk(full);
        EXPECT_EQ(run.exitCode, 1) << args[0];
        EXPECT_NE(run.err.find("vesk: " + args[0] + " " + missing + ": no such file or folder"), std::string::npos)
            << run.err;
        // A path that does not exist must not be reported as if access had been denied, so both
        // streams are searched for that word.
        EXPECT_EQ((run.out + run.err).find("refused"), std::string::npos) << run.out;
    }
    VeskRun folder = Vesk({"access", dir});
    EXPECT_EQ(folder.exitCode, 1);
    EXPECT_NE(folder.err.find("access " + dir + ": is a folder"), std::string::npos) << folder.err;
    EXPECT_EQ(folder.out.find("refused"), std::string::npos);

    Put(dir + "/p.txt", "p");
    Put(dir + "/e.txt", "e");
    Put(dir + "/taken", "t");
    ASSERT_EQ(Vesk({"-q", "encrypt", dir + "/e.txt"}).exitCode, 0);
    // In each entry args[1] is a source that the command could work on, so the occupied target is
    // the only obstacle. The message is expected to name the source first and then the target at
    // fault.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"encrypt", dir + "/p.txt", "-o", dir + "/taken"},
             {"decrypt", dir + "/e.txt", "-o", dir + "/taken"},
             {"authfile", dir + "/p.txt", dir + "/taken"}}) {
        VeskRun run = Vesk(args);
        EXPECT_EQ(run.exitCode, 1) << args[0];
        EXPECT_NE(run.err.find(args[0] + " " + args[1] + ": " + dir + "/taken: 1065 target already exists"),
                  std::string::npos)
            << run.err;
        // The old content must survive, which rules out a command that reports the conflict only
        // after opening the target for writing.
        EXPECT_EQ(ReadFile(dir + "/taken"), "t");
    }

    // The temporary name does not fit the file system: named, with the reason.
    std::string longName = dir + "/" + std::string(253, 'n');
    // A name of 253 bytes fits the usual limit of 255, so the source can be written. With ".tmp"
    // added it would have 257, so it is the temporary that cannot be created.
    Put(longName, "long");
    VeskRun tooLong = Vesk({"encrypt", longName});
    EXPECT_EQ(tooLong.exitCode, 1);
    EXPECT_NE(tooLong.err.find(longName + ".tmp: name too long"), std::string::npos) << tooLong.err;
    EXPECT_EQ(ReadFile(longName), "long");
}

// Under a Chinese locale the daily commands speak Chinese throughout; JSON
// keeps both texts of a result code.
TEST_F(CliStack, MessagesFollowTheLocale) {
    std::string dir = Sandbox::Get().TestDir();
    Put(dir + "/a.txt", "a");
    std::map<std::string, std::string> zh = env_;
    zh["LANG"] = "zh_CN.UTF-8";
    // One good and one missing file in the same call bring out the line for a file, the summary,
    // the count of failures and the error text together.
    VeskRun enc = RunVesk({"encrypt", dir + "/a.txt", dir + "/missing.txt"}, zh);
    EXPECT_EQ(enc.exitCode, 1);
    EXPECT_NE(enc.out.find(dir + "/a.txt: 已加密"), std::string::npos) << enc.out;
    EXPECT_NE(enc.out.find("已加密 1 个文件"), std::string::npos) << enc.out;
    EXPECT_NE(enc.out.find("失败 1 个"), std::string::npos) << enc.out;
    EXPECT_NE(enc.err.find("missing.txt: 没有那个文件或目录"), std::string::npos) << enc.err;
    // A fragment of the English summary; finding it would mean that part of the output had
    // bypassed the translation.
    EXPECT_EQ(enc.out.find("file(s)"), std::string::npos) << enc.out;
    VeskRun st = RunVesk({"status", dir}, zh);
    EXPECT_NE(st.out.find("1 个文件：1 个已加密，0 个未加密"), std::string::npos) << st.out;

    // Only "text" is the Chinese wording here; "meaning" stays English under the same locale, so a
    // script can rely on it whatever LANG says.
    VeskRun json = RunVesk({"--json", "errtext", "1060"}, zh);
    auto lines = JsonLines(json.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["text"], "打开文件失败");
    EXPECT_EQ(lines[0]["meaning"], "cannot open the file");
}

TEST_F(CliStack, StackCommandsFollowZavikRoot) {
    VeskRun status = Vesk({"dev", "status"});  // no --root: $ZAVIK_ROOT
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(status.out.find("root:         " + root_), std::string::npos) << status.out;
    // Only the path is formed and no folder is made, so both commands below meet a root that is
    // not there.
    std::string nowhere = Sandbox::Get().TestDir() + "/no-stack";
    VeskRun down = Vesk({"dev", "down", "--root", nowhere});
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_NE(down.err.find("dev down: no development stack at " + nowhere), std::string::npos) << down.err;
    // The root comes from the environment here and from the option above. The codes differ as
    // well: status answers 3 for a stack that is absent, while down treats it as an ordinary
    // failure with 1.
    VeskRun gone = RunVesk({"dev", "status"}, {{"ZAVIK_ROOT", nowhere}});
    EXPECT_EQ(gone.exitCode, 3);
    EXPECT_NE(gone.err.find("no development stack at " + nowhere), std::string::npos) << gone.err;
}

TEST_F(CliStack, DryRunQuietAndFilters) {
    std::string dir = Sandbox::Get().TestDir();
    Put(dir + "/a.txt", "a");
    Put(dir + "/b.log", "b");
    Put(dir + "/skip/c.txt", "c");
    VeskRun dry = Vesk({"encrypt", "-n", "-r", dir});
    EXPECT_EQ(dry.exitCode, 0);
    EXPECT_NE(dry.out.find(dir + "/a.txt: would be encrypted"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("would encrypt 3 file(s)"), std::string::npos) << dry.out;
    EXPECT_EQ(ReadFile(dir + "/a.txt"), "a");

    // The include pattern alone would leave a.txt and skip/c.txt. The exclusion then drops the
    // folder skip, which gives the count of 1.
    VeskRun some = Vesk({"encrypt", "-r", dir, "--include", "*.txt", "--exclude", "skip"});
    EXPECT_EQ(some.exitCode, 0);
    EXPECT_NE(some.out.find("encrypted 1 file(s)"), std::string::npos) << some.out;
    EXPECT_EQ(ReadFile(dir + "/b.log"), "b");
    EXPECT_EQ(ReadFile(dir + "/skip/c.txt"), "c");
    EXPECT_NE(ReadFile(dir + "/a.txt"), "a");

    // The tree is mixed at this point: a.txt is encrypted, b.log and skip/c.txt are not. The plain
    // ones must not cause a failure, nor a message in quiet mode.
    VeskRun quiet = Vesk({"-q", "decrypt", "-r", dir});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(ReadFile(dir + "/a.txt"), "a");
}

TEST_F(CliStack, JsonTimesCheckValuesSummariesAndRawNames) {
    std::string dir = Sandbox::Get().TestDir();
    Put(dir + "/t.txt", PatternBytes(5000, 1));
    // The byte E9 followed by a dot is not valid UTF-8, so the name cannot go into a JSON string
    // unchanged. The dot also ends the hex escape in the literal.
    std::string raw = dir + "/caf\xE9.txt";  // Latin-1, not UTF-8
    Put(raw, "x");
    auto enc = JsonLines(Vesk({"--json", "encrypt", dir + "/t.txt"}).out);
    auto dec = JsonLines(Vesk({"--json", "decrypt", dir + "/t.txt"}).out);
    // The decrypt above left the file plain; it is encrypted once more so that verify has
    // something to check and info below has a header to show.
    ASSERT_EQ(Vesk({"-q", "encrypt", dir + "/t.txt"}).exitCode, 0);
    auto ver = JsonLines(Vesk({"--json", "verify", dir + "/t.txt"}).out);
    auto st = JsonLines(Vesk({"--json", "status", dir}).out);
    auto cl = JsonLines(Vesk({"--json", "clean", dir}).out);
    std::vector<std::string> keys{"command", "files", "done", "skipped", "failed", "bytes", "seconds"};
    // Five different commands are held to one set of summary fields, so a script can read any of
    // these summaries in the same way.
    for (const auto* lines : {&enc, &dec, &ver, &st, &cl}) {
        const json& s = Summary(*lines);
        ASSERT_TRUE(s.is_object());
        for (const auto& k : keys) EXPECT_TRUE(s.contains(k)) << k << " in " << s.dump();
    }
    // Both directions report the 5000 bytes of content, so encrypting and decrypting the same file
    // give the same figure.
    EXPECT_EQ(Summary(enc)["bytes"], 5000);
    EXPECT_EQ(Summary(dec)["bytes"], 5000);

    auto info = JsonLines(Vesk({"--json", "info", dir + "/t.txt"}).out);
    ASSERT_EQ(info.size(), 1u);
    std::string iso = info[0]["header"]["creationTimeIso"];
    EXPECT_TRUE(std::regex_match(iso, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << iso;
    EXPECT_FALSE(info[0]["header"]["creationTime"].get<std::string>().empty());

    bool sawRaw = false;
    for (const auto& l : st) {
        // Lines without this field are passed over, and sawRaw then makes sure that the loop did
        // not pass over all of them.
        if (!l.contains("pathBytes")) continue;
        sawRaw = true;
        // The escaped form is plain text: a backslash, an x and the two hex digits, not the byte
        // itself.
        EXPECT_EQ(l["pathBytes"], dir + "/caf\\xE9.txt");
    }
    EXPECT_TRUE(sawRaw) << st.size();
}

TEST_F(CliStack, ProgressBarFitsTheTerminalAndNeverGoesBack) {
    std::string dir = Sandbox::Get().TestDir();
    Put(dir + "/big.bin", PatternBytes(40 << 20, 1));
    // Twenty small files after one of 40 MiB make the bar pass from file to file, where a total
    // that was reset or counted again would jump back.
    for (int i = 0; i < 20; ++i) Put(dir + "/s" + std::to_string(i), PatternBytes(3000, i));
    VeskRun tty = RunVeskOnTerminal({"encrypt", "-r", dir}, env_, 60);
    EXPECT_EQ(tty.exitCode, 0) << tty.out;
    // Frames are redrawn after '\r'; each fits 59 columns and shows no fewer
    // bytes than the one before.
    std::vector<std::string> frames;
    std::string frame;
    // A frame counts only once a carriage return or newline ends it, so an unfinished rest at the
    // end of the output is dropped.
    for (char ch : tty.out) {
        if (ch == '\r' || ch == '\n') {
            if (frame.find("encrypt") == 0) frames.push_back(frame);
            frame.clear();
        } else {
            frame.push_back(ch);
        }
    }
    ASSERT_FALSE(frames.empty()) << tty.out;
    double last = 0;
    std::regex amount(R"(([0-9.]+) (B|KiB|MiB)/)");
    for (auto f : frames) {
        // The sequence that clears the rest of the line takes up no column, so it is cut off
        // before the width is measured.
        size_t esc = f.find("\x1b[K");
        if (esc != std::string::npos) f.erase(esc);
        EXPECT_LE(f.size(), 59u) << f;
        std::smatch m;
        // Lines that begin with "encrypt" but show no amount are checked for their width only.
        if (!std::regex_search(f, m, amount)) continue;
        // Amounts are brought to bytes before they are compared, since the unit changes on the
        // way: 900.0 KiB is less than 1.5 MiB although its number is larger.
        double value = std::stod(m[1]) * (m[2] == "MiB" ? 1048576.0 : m[2] == "KiB" ? 1024.0 : 1.0);
        // The margin is a thousandth: after 20.0 MiB the lowest value accepted is 19.98, so a step
        // back to 19.9 fails.
        EXPECT_GE(value, last * 0.999) << f;  // printed to one decimal
        // Keeps the highest value so far, so several small steps back within the margin cannot add
        // up unnoticed.
        last = std::max(last, value);
    }
}

TEST(CliConventions, VersionHelpSuggestionsAndOptionsFirst) {
    Sandbox::Get();
    VeskRun version = RunVesk({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(std::regex_search(version.out, std::regex(R"(vesk \d+\.\d+\.\d+\nlibrary \d+\.\d+\.\d+ )")))
        << version.out;

    // Both ways of asking for help must give the same text, for a single command and for a nested
    // one.
    EXPECT_EQ(RunVesk({"help", "encrypt"}).out, RunVesk({"encrypt", "--help"}).out);
    EXPECT_EQ(RunVesk({"help", "dev", "user"}).out, RunVesk({"dev", "user", "--help"}).out);

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"encrpyt", "x"}, "unknown command 'encrpyt' (did you mean 'encrypt'?)"},
        {{"driver", "stauts"}, "unknown command 'driver stauts' (did you mean 'driver status'?)"},
        {{"encrypt", "--bogus"}, "unknown option '--bogus' for 'encrypt'"},
        {{"info", "--frob", "x"}, "unknown option '--frob' for 'info'"},
    };
    for (const auto& c : cases) {
        VeskRun run = RunVesk(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // "encrypt --bogus" also lacks a path. The unknown option has to be reported in place of
        // the missing argument, because the option is the actual mistake.
        EXPECT_EQ(run.err.find("is required"), std::string::npos) << run.err;
    }
}

// Each command's --help is its own, with an example, and the man page
// covers every command the tool has.
TEST(CliConventions, EverySubcommandDescribesItselfAndTheManPageCoversIt) {
    Sandbox::Get();
    std::string man = ReadFile(std::string(ZAVIK_TEST_RESOURCES) + "/../../docs/man/vesk.1");
    ASSERT_FALSE(man.empty());
    std::vector<std::vector<std::string>> commands;
    // Walks the command tree by reading the tool's own help, so a new command is covered without a
    // list to maintain here. It is a std::function because a lambda cannot call itself by name. An
    // ASSERT inside it ends only that call, not the test.
    std::function<void(std::vector<std::string>)> collect = [&](std::vector<std::string> prefix) {
        std::vector<std::string> args = prefix;
        args.push_back("--help");
        VeskRun run = RunVesk(args);
        ASSERT_EQ(run.exitCode, 0);
        size_t at = run.out.find("Subcommands:");
        // Help without this heading belongs to a command that has none below it. Only such ends of
        // the tree are collected; groups like "dev" are just passed through.
        if (at == std::string::npos) {
            commands.push_back(prefix);
            return;
        }
        std::istringstream lines(run.out.substr(at));
        std::string line;
        // Drops the heading itself. The loop then reads the indented entries and stops at the
        // first line that is empty or not indented.
        std::getline(lines, line);
        while (std::getline(lines, line) && line.size() > 2 && line[0] == ' ') {
            // For "  encrypt   text" the next space after position 2 is at 9, so 7 characters are
            // taken: "encrypt". With no space after the name the length runs past the end and
            // substr takes the rest of the line.
            std::string name = line.substr(2, line.find(' ', 2) - 2);
            std::vector<std::string> next = prefix;
            next.push_back(name);
            collect(next);
        }
    };
    collect({});
    // If the layout of the help changed and the parsing found little or nothing, the loop below
    // would pass without checking much; this bound prevents that.
    ASSERT_GT(commands.size(), 30u);
    for (const auto& cmd : commands) {
        std::string joined;
        for (const auto& w : cmd) joined += (joined.empty() ? "" : " ") + w;
        std::vector<std::string> args = cmd;
        args.push_back("--help");
        std::string help = RunVesk(args).out;
        size_t examples = help.find("EXAMPLES\n");
        ASSERT_NE(examples, std::string::npos) << joined;
        // The search starts at the examples heading, so the usage line further up cannot satisfy
        // it.
        EXPECT_NE(help.find("vesk " + joined, examples), std::string::npos) << joined;
        EXPECT_NE(man.find(".B vesk " + joined), std::string::npos) << "man page lacks " << joined;
    }
}

TEST(CliConventions, ManPageAndCompletionsAreInstalledAndComplete) {
    std::string prefix = Sandbox::Get().TestDir() + "/prefix";
    // Goes through the real install step into a folder of this test, so a file missing from the
    // install rules is noticed even if it exists in the source tree.
    VeskRun install = RunCommand({"/usr/bin/cmake", "--install", ZAVIK_BINARY_DIR, "--prefix", prefix});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    EXPECT_TRUE(FileExists(prefix + "/share/man/man1/vesk.1"));
    EXPECT_TRUE(FileExists(prefix + "/share/bash-completion/completions/vesk"));
    EXPECT_TRUE(FileExists(prefix + "/share/zsh/vendor-completions/_vesk"));

    // bash completes command words, nested commands and options from the tool.
    std::string script = prefix + "/share/bash-completion/completions/vesk";
    // The folder of the tool under test goes first in PATH, so the completion script asks this
    // vesk and not an installed one.
    std::string binDir = VeskBinary().substr(0, VeskBinary().rfind('/'));
    struct Case {
        std::string words;  // COMP_WORDS, the last one being completed
        std::string expected;
    };
    const Case cases[] = {
        {"vesk enc", "encrypt"},
        {"vesk driver key ''", "add list clear"},
        {"vesk encrypt --exc", "--exclude"},
        {"vesk dev ''", "up down status user export-keys import-keys"},
    };
    for (const auto& c : cases) {
        // Sets up by hand what bash provides to a completion function. "vesk driver key ''" gives
        // four words, so the index is 3 and points at the empty word; without the quotes the word
        // being completed would be "key".
        std::string code = "source '" + script + "'; COMP_WORDS=(" + c.words +
                           "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vesk; echo \"${COMPREPLY[*]}\"";
        VeskRun run = RunCommand({"/bin/bash", "-c", code}, {{"PATH", binDir + ":/usr/bin:/bin"}});
        // Compared exactly, so the order of the candidates counts as well as their presence.
        EXPECT_EQ(run.out, c.expected + "\n") << c.words << "\n" << run.err;
    }
    // scripts/install-deps.sh installs zsh for this check.
    ASSERT_EQ(access("/usr/bin/zsh", X_OK), 0) << "zsh is missing";
    // With -n zsh reads the script without running it, so this checks the syntax only and not what
    // the completion offers.
    VeskRun zsh = RunCommand({"/usr/bin/zsh", "-n", prefix + "/share/zsh/vendor-completions/_vesk"});
    EXPECT_EQ(zsh.exitCode, 0) << zsh.err;
}

}  // namespace
}  // namespace zavik::test
