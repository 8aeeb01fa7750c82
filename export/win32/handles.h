// The owners of the Win32 handles that the export core takes. Private to
// the Windows backend, like everything in this folder: the core's public
// headers stay free of windows.h.
#pragma once

#include "unique_handle.h"

#include <windows.h>

namespace velmora::win32 {

// A search from FindFirstFileW or FindFirstFileExW.
struct FindTraits {
    static HANDLE None() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE find) noexcept { FindClose(find); }
};
// A file or folder from CreateFileW.
struct FileTraits {
    static HANDLE None() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE file) noexcept { CloseHandle(file); }
};
// A handle from calls that give null for none (OpenProcessToken, say).
struct KernelTraits {
    static void Close(HANDLE handle) noexcept { CloseHandle(handle); }
};
// Memory the system allocated for the caller (FORMAT_MESSAGE_ALLOCATE_BUFFER,
// a security descriptor from GetNamedSecurityInfoW).
struct LocalTraits {
    static void Close(HLOCAL memory) noexcept { LocalFree(memory); }
};

using UniqueFind = UniqueHandle<HANDLE, FindTraits>;
using UniqueFile = UniqueHandle<HANDLE, FileTraits>;
using UniqueKernelHandle = UniqueHandle<HANDLE, KernelTraits>;
using UniqueLocal = UniqueHandle<HLOCAL, LocalTraits>;

} // namespace velmora::win32
