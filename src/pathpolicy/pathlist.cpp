#include "pathpolicy/pathlist.h"

#include <new>
#include <vector>

#include "pathpolicy/rdconf.h"
#include "platform/platform.h"

namespace zavik {

namespace {

using platform::kPathSep;
using platform::Folder;

bool FitsPathBuffer(const std::u16string& path) { return path.size() < kPathBufferUnits; }

// Puts an entry in front; an entry that cannot be allocated is left out and
// the list stays as it was.
void AddPath(PathList& list, const std::u16string& text, const std::u16string& subFolder = {}) {
    try {
        list.push_front(PathEntry{DriverPath(text, subFolder)});
    } catch (const std::bad_alloc&) {
    }
}

// A path this builder composes from folders: skipped when it would not fit
// its 260-unit buffer.
void AddFolderPath(PathList& list, const std::u16string& folder, const std::u16string& subFolder = {}) {
    size_t units = folder.size() + (subFolder.empty() ? 0 : 1 + subFolder.size());
    if (units >= kPathBufferUnits) return;
    AddPath(list, folder, subFolder);
}

bool LookUp(Folder folder, std::u16string& out) {
    return platform::KnownFolder(folder, false, out) && FitsPathBuffer(out);
}

// Profiles root: the desktop folder with its last two components removed.
void AddProfilesRoot(PathList& list) {
    std::u16string desktop;
    if (!LookUp(Folder::Desktop, desktop)) return;
    size_t last = desktop.rfind(kPathSep);
    if (last == std::u16string::npos) return;
    desktop.resize(last);
    last = desktop.rfind(kPathSep);
    if (last == std::u16string::npos) return;
    desktop.resize(last);
    AddFolderPath(list, desktop);
}

// Program files and its twin: a path holding "86)" loses everything from
// its last space on; any other gains " (x86)".
void AddProgramFiles(PathList& list) {
    std::u16string folder;
    if (!LookUp(Folder::ProgramFiles, folder)) return;
    std::u16string twin = folder;
    if (twin.find(u"86)") != std::u16string::npos) {
        size_t space = twin.rfind(u' ');
        if (space != std::u16string::npos) twin.resize(space);
    } else {
        twin += u" (x86)";
    }
    AddFolderPath(list, folder);
    AddFolderPath(list, twin);
}

void AddFolder(PathList& list, Folder role) {
    std::u16string folder;
    if (LookUp(role, folder)) AddFolderPath(list, folder);
}

// Sub-folders of a documents folder that carry a desktop.ini, then the
// folder itself when it carries one. Every sub-folder name is shown on the
// debug output. The first listing result is passed over unexamined.
void AddDocumentsFolders(PathList& list, Folder role) {
    std::u16string documents;
    if (!LookUp(role, documents)) return;
    std::vector<platform::DirEntry> entries;
    if (platform::ListDirectory(documents.c_str(), entries)) {
        for (size_t i = 1; i < entries.size(); ++i) {
            const platform::DirEntry& entry = entries[i];
            if (!entry.directory || entry.name == u"." || entry.name == u"..") continue;
            platform::DebugOutputW(entry.name.c_str());
            if (HasDesktopIni(documents, entry.name)) AddFolderPath(list, documents, entry.name);
        }
    }
    if (HasDesktopIni(documents, u"")) AddFolderPath(list, documents);
}

// The temporary folder in its long form without its trailing separator,
// only when it then lies at least two levels below a root.
void AddTempFolder(PathList& list) {
    std::u16string temp;
    if (!LookUp(Folder::Temp, temp)) return;
    std::u16string longForm = temp;
    if (platform::LongPathName(longForm) && FitsPathBuffer(longForm)) temp = longForm;
    if (!temp.empty() && temp.back() == kPathSep) temp.pop_back();
    size_t separators = 0;
    for (char16_t c : temp) separators += c == kPathSep ? 1 : 0;
    if (separators >= 2) AddFolderPath(list, temp);
}

void AddConfigTexts(PathList& list, const char* section) {
    for (const std::u16string& text : ReadConfigSection(section, kRdValueLimit)) AddPath(list, text);
}

}  // namespace

std::u16string DriverPath(const std::u16string& path, const std::u16string& subFolder) {
    size_t first = path.find(kPathSep);
    std::u16string out = first == std::u16string::npos ? path : path.substr(first);
    if (!subFolder.empty()) {
        out.push_back(kPathSep);
        out += subFolder;
    }
    return out;
}

bool HasDesktopIni(const std::u16string& folder, const std::u16string& name) {
    std::u16string path = folder;
    path.push_back(kPathSep);
    if (!name.empty()) {
        path += name;
        path.push_back(kPathSep);
    }
    path += u"desktop.ini";
    if (!FitsPathBuffer(path)) return false;
    platform::FileAttributes attributes;
    return platform::GetAttributes(path.c_str(), &attributes);
}

NotEncList BuildNotEncList() {
    NotEncList list;
    for (const std::u16string& text : ReadConfigSection("NOT_ENC", kNotEncValueLimit)) {
        NotEncFields fields = ParseNotEncEntry(text);
        try {
            NotEncEntry entry;
            entry.type = fields.type;
            entry.extension = fields.extension.substr(0, kExtensionUnits);
            entry.path = DriverPath(fields.path);
            list.push_front(std::move(entry));
        } catch (const std::bad_alloc&) {
        }
    }
    return list;
}

PathList BuildRdList() {
    PathList list;
    AddProfilesRoot(list);
    AddFolder(list, Folder::CommonAppData);
    AddProgramFiles(list);
    AddFolder(list, Folder::Windows);
    AddPath(list, std::u16string(u"ZAZIVI") + kPathSep + u"DODOR2010");
    AddConfigTexts(list, "RD");
    return list;
}

PathList BuildNotRdList() {
    PathList list;
    AddDocumentsFolders(list, Folder::Documents);
    AddDocumentsFolders(list, Folder::PublicDocuments);
    AddFolder(list, Folder::Desktop);
    AddPath(list, std::u16string(1, kPathSep) + u"zavik" + kPathSep);
    AddFolder(list, Folder::PublicDesktop);
    AddFolder(list, Folder::Templates);
    AddFolder(list, Folder::PublicTemplates);
    AddTempFolder(list);
    AddPath(list, u"smartdottempdoc");
    AddConfigTexts(list, "NOT_RD");
    return list;
}

}  // namespace zavik
