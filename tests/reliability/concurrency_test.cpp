// Concurrency: file operations of several threads at once, each with its own
// cipher engine, never mix their keys or content; and the trace's and
// error.log's first use from many threads of a fresh process gives every
// record whole, in the right file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "platform/platform.h"

#include "crypto/filecrypt.h"
#include "enfile/create.h"
#include "reliability_common.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

class Concurrency : public FileOpsTest {};

TEST_F(Concurrency, EightThreadsEncryptAndDecryptWithDifferentAlgorithms) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 3;
    const auto& keys = TestKeys();
    // Thread t works with key t % 5 throughout, so that every algorithm
    // runs at once: its file starts encrypted with that key, and it encrypts
    // again through the worker with a header naming that key (the exports
    // would all take the driver's one current key).
    std::vector<std::string> plains;
    for (int t = 0; t < kThreads; ++t) {
        // Odd threads' files are large enough to be streamed by threads of
        // their own, so both ways of streaming run at once.
        const size_t mib = t % 2 == 1 ? 2 : 1;
        plains.push_back(PatternBytes(mib * 1024 * 1024 + 4096 * t + 97, 1000 + t));
        const std::string name = "doc" + std::to_string(t);
        WriteFile(Path(name), plains[t]);
        UseKey(keys[t % keys.size()]);
        ASSERT_EQ(VeskEncryptFileW(WPath(name).c_str(), WPath(name).c_str()), VESK_OK);
    }
    // Headers naming each key, made while it is the current one.
    std::vector<EnFileHeader> headers(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
        UseKey(keys[k]);
        std::memset(&headers[k], 0, sizeof(EnFileHeader));
        ASSERT_EQ(CreateHeader(&headers[k], VESK_KEY_ENCRYPTION), VESK_OK);
    }

    std::atomic<int> waiting{kThreads};
    std::vector<std::vector<std::string>> problems(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::u16string doc = WPath("doc" + std::to_string(t));
            const std::u16string copy = WPath("copy" + std::to_string(t));
            auto problem = [&](const std::string& what) { problems[t].push_back(what); };
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            for (int round = 0; round < kRounds; ++round) {
                ResultCode result = VeskDecryptFileW(doc.c_str(), copy.c_str());
                if (result != VESK_OK) problem("decrypt to a copy: " + std::to_string(result));
                if (ReadFile(Utf8(copy)) != plains[t]) problem("the copy differs");
                fs::remove(Utf8(copy));
                result = VeskDecryptFileW(doc.c_str(), doc.c_str());
                if (result != VESK_OK) problem("decrypt in place: " + std::to_string(result));
                if (ReadFile(Utf8(doc)) != plains[t]) problem("in-place decryption differs");
                EnFileHeader header = headers[t % keys.size()];
                result = EncryptWithHeader(doc.c_str(), doc.c_str(), &header);
                if (result != VESK_OK) problem("encrypt in place: " + std::to_string(result));
                const std::string file = ReadFile(Utf8(doc));
                const std::string whole = WholeProblem(file, plains[t]);
                if (!whole.empty()) problem("encrypted file: " + whole);
                if (file.size() > sizeof header && HeaderOf(file).algorithm != keys[t % keys.size()].algorithm) {
                    problem("encrypted with another algorithm");
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (const std::string& p : problems[t]) ADD_FAILURE() << "thread " << t << ": " << p;
    }
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) expected.push_back("doc" + std::to_string(t));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected) << "temporary or backup files were left";
}

// Header questions from many threads while the settings file changes under
// them: the kept settings are shared by every thread, each answer fits one
// version of the file, and once the file stays put every thread sees it.
TEST_F(Concurrency, HeaderQuestionsWhileTheSettingsChange) {
    constexpr int kThreads = 8;
    platform::SetSettingsSettledForTesting(0);  // keep every read, so the kept copy is exercised
    const std::string gbkName = Path("\xC3\xDC.txt");  // 密 in GBK, 密.txt in UTF-8 below
    WriteFile(Path("\xE5\xAF\x86.txt"), "plain");
    std::string ini = Sandbox::kDefaultDeployIni;
    const std::string utf8Page = "AnsiCodePage=65001";
    const size_t at = ini.find(utf8Page);
    ASSERT_NE(at, std::string::npos);
    std::string gbkIni = ini;
    gbkIni.replace(at, utf8Page.size(), "AnsiCodePage=936");

    std::atomic<bool> stop{false};
    std::atomic<int> odd{0}, answers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                const ResultCode code = VeskFileCanAccessA(gbkName.c_str(), 0);
                if (code != VESK_OK && code != VESK_E_FILE_OPEN) ++odd;
                ++answers;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        sandbox_->WriteDeploySettings(i % 2 ? gbkIni : ini);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Last version, in a later tick of the file times than any before.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sandbox_->WriteDeploySettings(gbkIni);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
    for (auto& t : threads) t.join();
    platform::SetSettingsSettledForTesting(-1);
    EXPECT_EQ(odd, 0);
    EXPECT_GT(answers, kThreads);

    std::vector<std::thread> last;
    std::atomic<int> stale{0};
    for (int t = 0; t < kThreads; ++t)
        last.emplace_back([&] {
            if (VeskFileCanAccessA(gbkName.c_str(), 0) != VESK_OK) ++stale;
        });
    for (auto& t : last) t.join();
    EXPECT_EQ(stale, 0) << "threads still saw an earlier version of the file";
    sandbox_->DefaultDeploy();
}

// Many threads of a process in which the library has not run yet write their
// first records at the same moment: each error.log record and each trace
// record arrives whole, once, and error.log is where it belongs.
TEST_F(Concurrency, FirstUseOfTraceAndErrorLogFromManyThreads) {
    constexpr int kThreads = 16;
    const std::string errorLog = sandbox_->ErrorLogPath();
    const std::regex logRecord(
        R"(\[ERRORLEVEL=LEVEL_ERROR, FILE=ZavikCore, LINE=(\d+), TIME=\d+-\d+-\d+ \d+:\d+:\d+, ERROR=0, ERRORINFO=first use (\d+)\]\r\n)");
    const std::regex traceRecord(
        R"(\[FILE=ZavikCore LINE=\d+ TIME=\d+-\d+-\d+ \d+:\d+:\d+ LEVEL=4\]\n\tZavikCore--> first use (\d+)\n\n)");
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::remove(errorLog);
        sandbox_->ClearDebugOutput();
        const std::string result = Path("result");
        Child child = SpawnChild(kChildTest, "first-use", {{"THREADS", std::to_string(kThreads)}, {"RESULT", result}});
        auto code = WaitChild(child.pid, 60000);
        if (!code) KillChild(child.pid);
        ASSERT_EQ(code.value_or(-1), 0);
        ASSERT_EQ(ReadChildResult(result), 0);

        auto parse = [&](const std::string& text, const std::regex& record, int group, const char* what) {
            std::vector<int> seen(kThreads, 0);
            size_t covered = 0;
            for (auto it = std::sregex_iterator(text.begin(), text.end(), record); it != std::sregex_iterator(); ++it) {
                const int thread = std::stoi((*it)[group]);
                ASSERT_LT(thread, kThreads);
                ++seen[thread];
                covered += it->length();
            }
            EXPECT_EQ(covered, text.size()) << what << " holds torn or foreign text:\n" << text;
            for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], 1) << what << ", thread " << t;
        };
        ASSERT_TRUE(FileExists(errorLog)) << "error.log is not where the first use should have put it";
        parse(ReadFile(errorLog), logRecord, 2, "error.log");
        parse(sandbox_->ReadDebugOutput(), traceRecord, 1, "the trace");
    }
}

}  // namespace
}  // namespace zavik::test
