// Folders on Windows, for a walk of a whole tree. Every folder is searched
// through its extended-length path (\\?\C:\..., \\?\UNC\...), built from
// its parent's and its own name as the search returned it: no limit of 260
// code units applies, and a name that ends in a dot or a space is the
// folder of that name, not the one the system would trim it to. Each
// folder is read whole and its search closed at once, so a walk holds no
// handle between folders.
#include "folder_reader.h"
#include "paths.h"

#include "win32/folders.h"
#include "win32/wow64_redirection.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace velmora {

namespace {

using win32::Wide;

// The full path of what the user named, made absolute as the system would.
bool FullPath(std::u16string_view path, std::u16string& out, SystemError& error) {
    const std::wstring given(path.begin(), path.end());
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) {
            error = GetLastError();
            return false;
        }
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);
    }
    out.assign(full.begin(), full.end());
    return true;
}

void SortSubfolders(FolderLevel& level) {
    std::stable_sort(level.subfolders.begin(), level.subfolders.end(),
                     [&level](const Subfolder& a, const Subfolder& b) {
                         return level.NameOf(a) < level.NameOf(b);
                     });
}

class Win32FolderReader final : public FolderReader {
public:
    explicit Win32FolderReader(const ReaderSettings& settings) : settings_(settings) {}
    ~Win32FolderReader() override { EndThread(); }

    bool OpenFolder(std::u16string_view path, FolderLevel& level, SystemError& error) override {
        level.Clear();
        level.anchor = true;
        if (HasVerbatimPrefix(path)) {
            level.systemPath.assign(path);
            FoldVerbatimSeparators(level.systemPath);
        } else {
            std::u16string full;
            if (!FullPath(NamesCurrentDriveRoot(path) ? kCurrentDriveRoot : path, full, error))
                return false;
            level.systemPath = ExtendedLengthPath(full);
        }
        // The search of "file\*" fails in more than one way; asking first
        // tells a folder that is not there from one that cannot be read.
        const DWORD attributes = GetFileAttributesW(Wide(level.systemPath));
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            error = GetLastError();
            // A file named with a separator after it is no path at all to
            // the system ("path not found"): it is not a folder.
            std::u16string bare(level.systemPath);
            while (bare.size() > 1 && bare.back() == u'\\') bare.pop_back();
            if (bare.size() < level.systemPath.size()) {
                const DWORD bareAttributes = GetFileAttributesW(Wide(bare));
                if (bareAttributes != INVALID_FILE_ATTRIBUTES &&
                    (bareAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                    error = ERROR_DIRECTORY;
            }
            return false;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            error = ERROR_DIRECTORY;
            return false;
        }
        if (settings_.oneFileSystem) Identify(level);
        return Read(level, error);
    }

    bool OpenSubfolder(std::vector<FolderLevel>& levels, std::size_t parent, const Subfolder& sub,
                       FolderLevel& child, SystemError& error) override {
        child.Clear();
        const FolderLevel& from = levels[parent];
        win32::JoinPath(child.systemPath, from.systemPath, from.NameOf(sub));
        child.name.assign(from.NameOf(sub));
        child.throughLink = sub.throughLink;
        if (sub.identityKnown) {
            child.identity = sub.identity;
            child.identityKnown = true;
        }
        return Read(child, error);
    }

    bool Identify(std::vector<FolderLevel>& levels, std::size_t at) override {
        return Identify(levels[at]);
    }

    // Only a reparse point can lead onto another volume, or back up the
    // tree; any other folder is its parent's volume's.
    bool IdentifySubfolder(std::vector<FolderLevel>& levels, std::size_t parent,
                           Subfolder& sub) override {
        if (sub.identityKnown) return true;
        if (!sub.throughLink) return false;
        const FolderLevel& from = levels[parent];
        win32::JoinPath(path_, from.systemPath, from.NameOf(sub));
        if (!win32::IdentityAt(path_, sub.identity)) return false;
        sub.identityKnown = true;
        return true;
    }

    void Close(FolderLevel&) override {}

    bool HandOver(std::vector<FolderLevel>& levels, std::size_t at, std::size_t first,
                  FolderLevel& to, SystemError&) override {
        Identify(levels[at]);
        const FolderLevel& from = levels[at];
        to.HoldRestOf(from, first);
        to.systemPath = from.systemPath;
        return true;
    }

    // A 32-bit program on 64-bit Windows would otherwise list SysWOW64
    // where the user named System32. The setting is the thread's own.
    void BeginThread() override { redirection_.TurnOff(); }
    void EndThread() override { redirection_.Restore(); }

private:
    bool Identify(FolderLevel& level) {
        if (level.identityKnown) return true;
        if (!win32::IdentityAt(level.systemPath, level.identity)) return false;
        level.identityKnown = true;
        return true;
    }

    bool Read(FolderLevel& level, SystemError& error) {
        win32::JoinPath(path_, level.systemPath, u"*");
        {
            win32::FolderSearch search;
            DWORD e = 0;
            if (!search.Start(path_, e)) {
                error = e;
                return false;
            }
            while (search.Next()) Keep(level, search);
            if (search.Error() != 0) level.readError = search.Error();
        }
        if (settings_.sort) SortSubfolders(level);
        level.end = level.subfolders.size();
        if (level.end > 0 && level.ignoreFiles.Any()) {
            ReadIgnoreFiles(level.systemPath, level.ignoreFiles);
            if (level.ignoreFiles.error != 0) {
                level.subfolders.clear();
                level.end = 0;
            }
        }
        return true;
    }

    void Keep(FolderLevel& level, const win32::FolderSearch& search) {
        const NameView name = search.EntryName();
        if (settings_.ignoreFiles)
            NoteIgnoreEntry(level.ignoreFiles, name,
                            !search.EntryIsFolder() && !search.EntryIsReparsePoint());
        if (!search.EntryIsFolder() || IsDotName(name)) return;
        Subfolder s;
        if (search.EntryIsReparsePoint()) {
            // Symbolic links and junctions (mount points among them) lead
            // elsewhere; other reparse points (cloud files, say) are the
            // folder itself. Any of them may lead back up the tree.
            const DWORD tag = search.Entry().dwReserved0;
            if (!settings_.followLinks &&
                (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT))
                return;
            s.throughLink = true;
        }
        level.AddName(name, s);
        level.subfolders.push_back(s);
    }

    ReaderSettings settings_;
    std::u16string path_; // a search's or a subfolder's, reused
    Wow64Redirection redirection_;
};

} // namespace

// Windows readers hold no descriptor.
void DescriptorTraits::Close(int) noexcept {}

std::unique_ptr<FolderReader> MakeSystemFolderReader(const ReaderSettings& settings) {
    return std::make_unique<Win32FolderReader>(settings);
}

} // namespace velmora
