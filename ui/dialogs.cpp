#include "dialogs.h"

#include "rules.h"

#include <commdlg.h>
#include <shlobj.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <iterator>

namespace velmora::ui {

namespace {

// Explorer style, path must exist, keep the current directory, hide read-only;
// no overwrite prompt: an existing file is replaced as chosen.
constexpr DWORD kSaveFileFlags =
    OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
static_assert(kSaveFileFlags == 0x8080C);

// The resizable browser with an edit box; items outside the file system may
// be confirmed as well.
constexpr UINT kBrowseFlags = BIF_NEWDIALOGSTYLE | BIF_EDITBOX;
static_assert(kBrowseFlags == 0x50);

#if defined(_M_IX86) || defined(__i386__)
// The structure size that every version of the dialog accepts.
static_assert(offsetof(OPENFILENAMEW, lpTemplateName) + sizeof(LPCWSTR) == 76);
#endif

template <typename Function> Function LoadFunction(HMODULE module, const char* name) {
    // Through void (*)(), which converts to any function type without warning.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

int CALLBACK BrowseCallback(HWND dialog, UINT message, LPARAM, LPARAM initialFolder) {
    if (message == BFFM_INITIALIZED && initialFolder)
        SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, initialFolder);
    return 0;
}

// The folder the save dialog starts in, or empty for where it starts without
// one: only an existing folder is handed over, spelled as the export reads
// it (SaveDialogFolder). A folder that leaves no room in MAX_PATH for a
// name after it cannot be opened without long-path awareness, and a dialog
// may overrun its own buffers copying it (Wine's puts a * after it in one
// of MAX_PATH). Slashes go over as backslashes, which is how Windows reads
// them; Wine reads a leading slash as a Linux path, and its dialog crashes
// on "/" alone.
std::u16string DialogInitialFolder(std::u16string_view defaultFile) {
    std::u16string initial = SaveDialogFolder(defaultFile);
    if (initial.empty() || initial.size() + 1 >= MAX_PATH) return {};
    const DWORD attributes = GetFileAttributesW(Wide(initial.c_str()));
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        initial.clear();
    return initial;
}

bool BelongsToThisProcess(HWND window) {
    DWORD process = 0;
    return window && GetWindowThreadProcessId(window, &process) && process == GetCurrentProcessId();
}

} // namespace

DialogLock::DialogLock() noexcept
    : foreground_(GetForegroundWindow()),
      owner_(BelongsToThisProcess(foreground_) ? foreground_ : nullptr) {
    EnumThreadWindows(GetCurrentThreadId(), Collect, reinterpret_cast<LPARAM>(this));
}

DialogLock::~DialogLock() {
    for (int i = 0; i < disabledCount_; ++i) EnableWindow(disabled_[i], TRUE);
}

BOOL CALLBACK DialogLock::Collect(HWND window, LPARAM self) {
    auto* lock = reinterpret_cast<DialogLock*>(self);
    if (window == lock->foreground_ || !IsWindowVisible(window) || !IsWindowEnabled(window))
        return TRUE;
    if (lock->disabledCount_ == static_cast<int>(std::size(lock->disabled_))) return FALSE;
    EnableWindow(window, FALSE);
    lock->disabled_[lock->disabledCount_++] = window;
    return TRUE;
}

std::u16string AskFolder(std::u16string_view title, std::u16string_view initialFolder) {
    // Taken at the time of use, so a system without it only loses the browser.
    UniqueModule shell(LoadLibraryW(L"SHELL32.DLL"));
    if (!shell) return {};
    const auto browse =
        LoadFunction<decltype(&SHBrowseForFolderW)>(shell.Get(), "SHBrowseForFolderW");
    const auto getPath =
        LoadFunction<decltype(&SHGetPathFromIDListW)>(shell.Get(), "SHGetPathFromIDListW");
    if (!browse || !getPath) return {};

    const std::u16string titleText(title);
    const std::u16string initial(initialFolder);
    wchar_t displayName[MAX_PATH] = {};
    DialogLock lock;
    BROWSEINFOW info = {};
    info.hwndOwner = lock.Owner();
    // Some browsers write the display name without checking for a buffer.
    info.pszDisplayName = displayName;
    info.lpszTitle = Wide(titleText.c_str());
    info.ulFlags = kBrowseFlags;
    info.lpfn = BrowseCallback;
    info.lParam = reinterpret_cast<LPARAM>(initial.c_str());
    UniqueCoTaskMem item(browse(&info));
    if (!item) return {};
    wchar_t path[MAX_PATH] = {};
    const BOOL found = getPath(static_cast<PCIDLIST_ABSOLUTE>(item.Get()), path);
    item.Reset();
    // An item outside the file system has no path: nothing was chosen.
    const std::size_t length = found ? wcsnlen(path, MAX_PATH) : 0;
    if (length == 0) return {};
    std::u16string folder(Utf16(path), length);
    if (folder.back() != u'\\') folder.push_back(u'\\');
    return folder;
}

std::u16string AskSaveFile(std::u16string_view title, std::u16string_view defaultFile,
                           std::u16string_view filter, int filterPosition) {
    const std::u16string filterList = MakeFilterList(filter);
    const DefaultFileParts parts = SplitDefaultFile(defaultFile);
    const std::u16string titleText(title);
    wchar_t file[MAX_PATH] = {};
    if (parts.name.size() < MAX_PATH) std::copy(parts.name.begin(), parts.name.end(), file);

    DialogLock lock;
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = OPENFILENAME_SIZE_VERSION_400W;
    dialog.hwndOwner = lock.Owner();
    dialog.lpstrFilter = Wide(filterList.c_str());
    dialog.nFilterIndex = static_cast<DWORD>(filterPosition + 1);
    dialog.lpstrFile = file;
    dialog.nMaxFile = MAX_PATH;
    const std::u16string initialFolder = DialogInitialFolder(defaultFile);
    dialog.lpstrInitialDir = initialFolder.empty() ? nullptr : Wide(initialFolder.c_str());
    dialog.lpstrTitle = Wide(titleText.c_str());
    dialog.Flags = kSaveFileFlags;
    if (!GetSaveFileNameW(&dialog)) return {};
    return std::u16string(Utf16(file), wcsnlen(file, MAX_PATH));
}

void ShowMessage(std::u16string_view title, std::u16string_view text) {
    const std::u16string titleText(title);
    const std::u16string messageText(text);
    DialogLock lock;
    MessageBoxW(lock.Owner(), Wide(messageText.c_str()), Wide(titleText.c_str()), MB_OK);
}

void SystemLowerCase(char16_t* text, std::size_t length) {
    // CharLowerW takes a NUL-terminated text; the rule hands it a short tail.
    wchar_t chunk[16];
    while (length > 0) {
        const std::size_t count = std::min(length, std::size(chunk) - 1);
        std::copy(text, text + count, chunk);
        chunk[count] = L'\0';
        CharLowerW(chunk);
        std::copy(chunk, chunk + count, text);
        text += count;
        length -= count;
    }
}

} // namespace velmora::ui
