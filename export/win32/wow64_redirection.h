// File system redirection of a 32-bit program on 64-bit Windows: turned off
// for a walk, so that System32 is listed where the user named it rather than
// SysWOW64. The setting is the calling thread's own. Looked up at run time:
// 32-bit Windows has neither function.
#pragma once

#include <windows.h>

namespace velmora {

class Wow64Redirection {
public:
    void TurnOff() {
        using Disable = BOOL(WINAPI*)(PVOID*);
        const auto disable = Kernel32Function<Disable>("Wow64DisableWow64FsRedirection");
        if (disable != nullptr && !off_) off_ = disable(&saved_) != FALSE;
    }
    void Restore() {
        if (!off_) return;
        using Revert = BOOL(WINAPI*)(PVOID);
        const auto revert = Kernel32Function<Revert>("Wow64RevertWow64FsRedirection");
        if (revert != nullptr) revert(saved_);
        off_ = false;
    }

private:
    template <typename Fn> static Fn Kernel32Function(const char* name) {
        HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        if (kernel32 == nullptr) return nullptr;
        return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(kernel32, name)));
    }

    PVOID saved_ = nullptr;
    bool off_ = false;
};

} // namespace velmora
