// The machine's folders as the path lists hold them, looked up apart from the
// library, and the separator the lists use.
#pragma once

#if defined(_WIN32)
#include "support/win32/shell_folder.h"
#endif

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/sandbox.h"

namespace zavik::test {

// A path written with '/' in the platform's separator.
inline std::u16string Native(std::u16string path) {
    std::replace(path.begin(), path.end(), u'/', platform::kPathSep);
    return path;
}
inline std::string Native(const std::string& path) { return Utf8(Native(U16(path))); }

// A folder as the driver gets it: from the first separator on.
inline std::u16string Driver(const std::u16string& folder) {
    size_t first = folder.find(platform::kPathSep);
    return first == std::u16string::npos ? folder : folder.substr(first);
}

// The machine's folders, looked up apart from the library: the sandbox's
// layout on POSIX, the shell's folders on Windows.
struct Folders {
    std::u16string profiles, commonAppData, programFiles, windows;
    std::u16string documents, publicDocuments, desktop, publicDesktop, templates, publicTemplates, temp;

    static Folders Get() {
        Folders f;
#if defined(_WIN32)
        f.desktop = ShellFolder(CSIDL_DESKTOPDIRECTORY);
        f.profiles = f.desktop.substr(0, f.desktop.rfind(u'\\'));
        f.profiles = f.profiles.substr(0, f.profiles.rfind(u'\\'));
        f.commonAppData = ShellFolder(CSIDL_COMMON_APPDATA);
        f.programFiles = ShellFolder(CSIDL_PROGRAM_FILES);
        f.windows = ShellFolder(CSIDL_WINDOWS);
        f.documents = ShellFolder(CSIDL_PERSONAL);
        f.publicDocuments = ShellFolder(CSIDL_COMMON_DOCUMENTS);
        f.publicDesktop = ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY);
        f.templates = ShellFolder(CSIDL_TEMPLATES);
        f.publicTemplates = ShellFolder(CSIDL_COMMON_TEMPLATES);
        wchar_t temp[MAX_PATH + 2] = {};
        DWORD n = GetTempPathW(MAX_PATH + 2, temp);
        wchar_t longTemp[MAX_PATH + 2] = {};
        DWORD m = GetLongPathNameW(temp, longTemp, MAX_PATH + 2);
        f.temp = m > 0 && m < MAX_PATH + 2 ? std::u16string(reinterpret_cast<const char16_t*>(longTemp), m)
                                           : std::u16string(reinterpret_cast<const char16_t*>(temp), n);
        if (!f.temp.empty() && f.temp.back() == u'\\') f.temp.pop_back();
#else
        const std::u16string root = U16(Sandbox::Get().root());
        f.profiles = root + u"/home";
        f.commonAppData = root + u"/var/lib";
        f.programFiles = root + u"/opt";
        f.windows = root + u"/usr";
        f.documents = root + u"/home/user/Documents";
        f.publicDocuments = root + u"/srv/zavik/Public/Documents";
        f.desktop = root + u"/home/user/Desktop";
        f.publicDesktop = root + u"/srv/zavik/Public/Desktop";
        f.templates = root + u"/home/user/Templates";
        f.publicTemplates = root + u"/srv/zavik/Public/Templates";
        f.temp = root + u"/tmp";
#endif
        return f;
    }

    // A program files folder holding "86)" has as twin the path cut at its
    // last space, any other the path with " (x86)".
    std::u16string ProgramFilesTwin() const {
        if (programFiles.find(u"86)") == std::u16string::npos) return programFiles + u" (x86)";
        return programFiles.substr(0, programFiles.rfind(u' '));
    }

    // The redirected list without configured entries, as sent.
    std::vector<std::u16string> FixedRd() const {
        return {Native(u"/DODOR2010"), Driver(windows),       Driver(ProgramFilesTwin()),
                Driver(programFiles),  Driver(commonAppData), Driver(profiles)};
    }
    // The not-redirected list without configured entries or documents
    // sub-folders, with `tempEntry` for the temporary folder.
    std::vector<std::u16string> FixedNotRd(const std::optional<std::u16string>& tempEntry) const {
        std::vector<std::u16string> out{u"smartdottempdoc"};
        if (tempEntry) out.push_back(*tempEntry);
        for (const std::u16string* folder : {&publicTemplates, &templates, &publicDesktop}) {
            out.push_back(Driver(*folder));
        }
        out.push_back(Native(u"/zavik/"));
        out.push_back(Driver(desktop));
        return out;
    }
    std::vector<std::u16string> FixedNotRd() const { return FixedNotRd(Driver(temp)); }
};

#if defined(_WIN32)
// The user's documents folder of a Wine prefix is the Linux home folder: the
// tests point it at a folder of their own.
class DocumentsRedirect : public ShellFolderRedirect {
public:
    explicit DocumentsRedirect(const std::string& folder) : ShellFolderRedirect(L"Personal", folder) {}
};
#endif

}  // namespace zavik::test
