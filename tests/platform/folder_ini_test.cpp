#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;

// Settings files are read through the ANSI profile calls, so the limit is
// MAX_PATH in ANSI bytes, whatever the UTF-16 length.
TEST(FolderIni, PathLimitIsMaxPathInAnsiBytes) {
    Sandbox::Get();
    std::u16string folder;
    ASSERT_TRUE(KnownFolder(Folder::System, false, folder));
    std::string folderAnsi;
    ASSERT_TRUE(Utf16ToAnsi(folder.c_str(), folderAnsi));
    const size_t room = 259 - folderAnsi.size() - 1;  // bytes left for the name below 260
    ASSERT_GT(room, 8u);

    std::string out;
    const std::u16string fits(room, u'a');
    ASSERT_TRUE(FolderIniPath(Folder::System, fits.c_str(), out));
    EXPECT_EQ(out.size(), 259u);
    EXPECT_EQ(out, folderAnsi + "/" + std::string(room, 'a'));

    const std::u16string tooLong(room + 1, u'a');
    out = "unchanged";
    EXPECT_FALSE(FolderIniPath(Folder::System, tooLong.c_str(), out));
    EXPECT_EQ(out, "unchanged");

    // One two-byte character: 259 UTF-16 units, 260 bytes.
    const std::u16string wide = std::u16string(room - 1, u'a') + u"\u00e9";
    EXPECT_FALSE(FolderIniPath(Folder::System, wide.c_str(), out));

    EXPECT_FALSE(FolderIniPath(Folder::System, nullptr, out));
}

}  // namespace
}  // namespace zavik::test
