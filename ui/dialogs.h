// The three dialogs of the actions: the shell's folder browser, the common
// save-file dialog and the result message box, each opened with the same
// owner and window lock.
#pragma once

#include "win32_handles.h"

#include <string>
#include <string_view>
#include <vector>

namespace velmora::ui {

// While alive: the owner for a dialog (the foreground window when it belongs
// to this process, otherwise none), and every other visible, enabled
// top-level window of this thread disabled, so nothing behind an ownerless
// dialog takes input. They are enabled again on destruction.
class DialogLock {
public:
    DialogLock() noexcept;
    DialogLock(const DialogLock&) = delete;
    DialogLock& operator=(const DialogLock&) = delete;
    ~DialogLock();
    HWND Owner() const noexcept { return owner_; }

private:
    static BOOL CALLBACK Collect(HWND window, LPARAM self);

    HWND foreground_ = nullptr;
    HWND owner_ = nullptr;
    HWND disabled_[16] = {};
    int disabledCount_ = 0;
};

// The folder the user chose, ending with a backslash, or empty when nothing
// (or nothing in the file system) was chosen.
std::u16string AskFolder(std::u16string_view title, std::u16string_view initialFolder);

// The full path the user chose, or empty on cancel or failure.
std::u16string AskSaveFile(std::u16string_view title, std::u16string_view defaultFile,
                           std::u16string_view filter, int filterPosition);

void ShowMessage(std::u16string_view title, std::u16string_view text);

// Lower-casing through CharLowerW, as a velmora::ui::LowerCaseFunction.
void SystemLowerCase(char16_t* text, std::size_t length);

} // namespace velmora::ui
