// Encryption and decryption of large files, killed with SIGKILL at random
// moments in a child process. In place, the file's name afterwards holds the
// old or the new content whole, or the old file stands as its backup and can
// be moved back; into a new name, the source is untouched and the
// destination missing or whole.
#include <filesystem>
#include <random>
#include <set>

#include "reliability_common.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

class CrashConsistency : public FileOpsTest {
protected:
    // Runs one in-place operation in a child and kills it `killAfter`
    // microseconds after the operation started. Returns whether the kill
    // caught it running.
    bool RunAndKill(const std::string& op, int64_t killAfter, const std::string& source = "doc",
                    const std::string& destination = "") {
        const std::string result = Path("result");
        fs::remove(result);
        std::map<std::string, std::string> args = {{"OP", op}, {"PATH", Path(source)}, {"RESULT", result}};
        if (!destination.empty()) args["DEST"] = Path(destination);
        Child child = SpawnChild(kChildTest, "crypt", args);
        EXPECT_TRUE(WaitReady(child, 30000)) << "the child never started its work";
        SleepMicros(killAfter);
        if (KillChild(child.pid)) return true;
        EXPECT_EQ(ReadChildResult(result), VESK_OK) << op << " ran to its end";
        return false;
    }

    // Checks what a run left and puts the document back under its name:
    // the backup is moved back when the name is missing, otherwise deleted;
    // a leftover temporary file is removed. Returns whether the document is
    // now encrypted.
    bool CheckAndRecover(const std::string& plain) {
        const std::string doc = Path("doc");
        const std::set<std::string> allowed = {"doc", "doc.tmp", "doc.bak", "result"};
        for (const std::string& name : Names()) {
            EXPECT_TRUE(allowed.count(name)) << "unexpected file " << name;
        }
        std::string bytes;
        if (ReadWhole(doc + ".bak", bytes)) {
            EXPECT_EQ(Whole(bytes, plain), "") << "the backup";
        }
        std::string backup = std::move(bytes);
        if (ReadWhole(doc, bytes)) {
            EXPECT_EQ(Whole(bytes, plain), "") << "the document";
            fs::remove(doc + ".bak");
        } else {
            if (!FileExists(doc + ".bak")) {
                ADD_FAILURE() << "neither the document nor its backup is there";
                return false;
            }
            fs::rename(doc + ".bak", doc);
            bytes = std::move(backup);
        }
        fs::remove(doc + ".tmp");
        return bytes != plain;
    }

    // WholeProblem with a memo of encrypted forms already verified (the same
    // key gives the same content bytes), so that a check costs a compare.
    std::string Whole(const std::string& bytes, const std::string& plain) {
        if (bytes == plain) return "";
        if (bytes.size() > sizeof(EnFileHeader)) {
            EnFileHeader header = HeaderOf(bytes);
            auto known = verified_.find(header.keyCheckValue);
            if (known != verified_.end() && bytes.compare(sizeof header, std::string::npos, known->second) == 0 &&
                CrcVerifies(header) && header.plaintextSize == plain.size()) {
                return "";
            }
            std::string problem = WholeProblem(bytes, plain);
            if (problem.empty()) verified_[header.keyCheckValue] = bytes.substr(sizeof header);
            return problem;
        }
        return WholeProblem(bytes, plain);
    }

    std::map<uint32_t, std::string> verified_;
};

TEST_F(CrashConsistency, KilledOperationsLeaveTheOldOrTheNewFileWhole) {
    constexpr int kKills = 200;
    constexpr int64_t kBudgetMicros = 200'000'000;  // a slow or loaded machine's limit; about 15 s on an idle one
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    const std::string plain = PatternBytes(3 * 1024 * 1024 + 1234, 99);
    WriteFile(Path("doc"), plain);
    const auto& keys = TestKeys();

    // Run time of each (operation, key), measured by one full run first.
    std::map<std::pair<std::string, size_t>, int64_t> duration;
    std::map<std::pair<std::string, size_t>, int> killsOf;
    std::map<size_t, std::string> encryptedForm;  // a whole encrypted file per key
    bool encrypted = false;
    size_t keyIndex = 0;  // the key the document is (or will be) encrypted with
    int kills = 0;
    const int64_t start = NowMicros();
    auto killCount = [&](const char* op, size_t k) { return killsOf[std::make_pair(std::string(op), k)]; };
    for (int round = 0; kills < kKills && NowMicros() - start < kBudgetMicros; ++round) {
        // A plain document goes to the key killed least so far; when its
        // decryptions lag behind, it is encrypted to the end without a kill so
        // that the next round has an encrypted file to kill.
        bool letFinish = false;
        if (!encrypted) {
            for (size_t k = 0; k < keys.size(); ++k) {
                if (killCount("encrypt", k) + killCount("decrypt", k) <
                    killCount("encrypt", keyIndex) + killCount("decrypt", keyIndex)) {
                    keyIndex = k;
                }
            }
            UseKey(keys[keyIndex]);
            letFinish = killCount("decrypt", keyIndex) < killCount("encrypt", keyIndex);
        }
        const std::string op = encrypted ? "decrypt" : "encrypt";
        const auto combo = std::make_pair(op, keyIndex);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + op + " " + keys[keyIndex].name);
        auto known = duration.find(combo);
        if (letFinish && known != duration.end() && encryptedForm.count(keyIndex)) {
            // An encrypted file to kill next: the form this key produced
            // before (the same bytes but for the header's fresh ids).
            WriteFile(Path("doc"), encryptedForm[keyIndex]);
        } else if (known == duration.end() || letFinish) {
            // Full runs need no child: they measure the run time of a
            // combination, or prepare an encrypted file.
            const int64_t begin = NowMicros();
            const WText doc = WPath("doc");
            ASSERT_EQ(encrypted ? VeskDecryptFileW(doc.c_str(), doc.c_str()) : VeskEncryptFileW(doc.c_str(), doc.c_str()),
                      VESK_OK);
            if (known == duration.end()) duration[combo] = NowMicros() - begin;
            if (!encrypted) encryptedForm[keyIndex] = ReadFile(Path("doc"));
        } else {
            // Kill moments spread over the whole run. The run time estimate
            // follows the machine's speed: it shrinks when the child finishes
            // first and grows slowly while every kill lands, so that about
            // one run in nine ends on its own and the renames at the end get
            // their share of kills.
            std::uniform_int_distribution<int64_t> when(0, known->second);
            if (RunAndKill(op, when(random))) {
                ++kills;
                ++killsOf[combo];
                known->second += known->second / 32;
            } else {
                known->second -= known->second / 5;
            }
        }
        encrypted = CheckAndRecover(plain);
        if (HasFailure()) break;
    }
    EXPECT_GE(kills, kKills) << "ran out of time";
    for (size_t k = 0; k < keys.size(); ++k) {
        for (const char* op : {"encrypt", "decrypt"}) {
            EXPECT_GT(killCount(op, k), 0) << op << " " << keys[k].name << " was never killed";
        }
    }
    // A last full decryption brings the plain file back.
    if (encrypted) {
        ASSERT_EQ(VeskDecryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
    }
    EXPECT_TRUE(ReadFile(Path("doc")) == plain);
}

// Into a new name: whatever the moment of the kill, the source is untouched
// and the destination is either missing or whole.
TEST_F(CrashConsistency, KilledOperationsIntoANewNameLeaveTheSourceAlone) {
    constexpr int kKills = 40;
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto& keys = TestKeys();
    const std::string plain = PatternBytes(2 * 1024 * 1024 + 55, 31);
    WriteFile(Path("plain"), plain);
    // One encrypted source per key, and the run time of each operation.
    std::vector<std::string> encrypted;
    std::vector<int64_t> duration;
    for (size_t k = 0; k < keys.size(); ++k) {
        UseKey(keys[k]);
        const std::string name = "enc" + std::to_string(k);
        const int64_t begin = NowMicros();
        ASSERT_EQ(VeskEncryptFileW(WPath("plain").c_str(), WPath(name).c_str()), VESK_OK);
        duration.push_back(NowMicros() - begin);
        encrypted.push_back(ReadFile(Path(name)));
    }
    int kills = 0;
    for (int round = 0; kills < kKills && round < 4 * kKills; ++round) {
        const size_t k = static_cast<size_t>(round) % keys.size();
        const bool encrypt = round % 2 == 0;
        UseKey(keys[k]);
        const std::string source = encrypt ? "plain" : "enc" + std::to_string(k);
        SCOPED_TRACE(std::string(encrypt ? "encrypt " : "decrypt ") + keys[k].name);
        std::uniform_int_distribution<int64_t> when(0, duration[k] + duration[k] / 4);
        // The estimate follows the machine's speed, as in the in-place test:
        // a run measured on a busy machine would otherwise end before most kills.
        if (RunAndKill(encrypt ? "encrypt" : "decrypt", when(random), source, "out")) {
            ++kills;
            duration[k] += duration[k] / 32;
        } else {
            duration[k] -= duration[k] / 5;
        }
        EXPECT_TRUE(ReadFile(Path("plain")) == plain) << "the source changed";
        EXPECT_TRUE(ReadFile(Path("enc" + std::to_string(k))) == encrypted[k]) << "the source changed";
        std::string out;
        if (ReadWhole(Path("out"), out)) {
            EXPECT_EQ(Whole(out, plain), "") << "the destination";
            EXPECT_EQ(out == plain, !encrypt) << "the destination holds the wrong form";
        }
        fs::remove(Path("out"));
        fs::remove(Path("out.tmp"));
        if (HasFailure()) break;
    }
    EXPECT_GE(kills, kKills);
}

}  // namespace
}  // namespace zavik::test
