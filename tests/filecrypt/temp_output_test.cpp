// The temporary output file of an operation, without a driver: which name it
// takes when others are taken, and that it never touches what stands there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/filecrypt_core.h"
#include "support/file_access.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

using filecrypt::CoreTexts;
using filecrypt::TempOutput;

const CoreTexts kTexts = {"open temp failed: %u", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(TempOutput, TakenNamesArePassedOverAndLeftAlone) {
    struct Case {
        const char* what;
        std::vector<std::string> taken;
        std::string expected;
    } cases[] = {
        {"nothing taken", {}, "doc.tmp"},
        {"an autosave beside the document", {"doc.tmp"}, "doc.1.tmp"},
        {"numbered names too", {"doc.tmp", "doc.1.tmp", "doc.2.tmp"}, "doc.3.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = Sandbox::Get().TestDir();
        for (const std::string& name : c.taken) WriteFile(dir + "/" + name, "someone's " + name);
        const std::u16string destination = U16(dir + "/doc");
        {
            TempOutput output;
            ASSERT_EQ(output.Open(destination.c_str(), destination.c_str(), kTexts), VESK_OK);
            EXPECT_EQ(Utf8(output.name()), dir + "/" + c.expected);
            EXPECT_TRUE(IsOwnerOnly(dir + "/" + c.expected));
        }
        // Gone with the object that made it; the others are as they were.
        EXPECT_FALSE(FileExists(dir + "/" + c.expected));
        for (const std::string& name : c.taken) EXPECT_EQ(ReadFile(dir + "/" + name), "someone's " + name);
    }
}

TEST(TempOutput, AFolderAtTheNameIsPassedOverToo) {
    const std::string dir = Sandbox::Get().TestDir();
    std::filesystem::create_directory(FsPath(dir + "/doc.tmp"));
    const std::u16string destination = U16(dir + "/doc");
    TempOutput output;
    ASSERT_EQ(output.Open(destination.c_str(), destination.c_str(), kTexts), VESK_OK);
    EXPECT_EQ(Utf8(output.name()), dir + "/doc.1.tmp");
    EXPECT_TRUE(std::filesystem::is_directory(FsPath(dir + "/doc.tmp")));
}

}  // namespace
}  // namespace zavik::test
