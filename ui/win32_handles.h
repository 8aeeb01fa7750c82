// Move-only owners for the few kinds of handle the window program holds, so
// that every early return releases what it took (UniqueHandle is the export
// core's).
#pragma once

#include "unique_handle.h"

#include <windows.h>
#include <objbase.h>

#include <utility>

namespace velmora::ui {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 text is UTF-16");

inline const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* Wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
inline const char16_t* Utf16(const wchar_t* text) {
    return reinterpret_cast<const char16_t*>(text);
}

struct GlobalTraits {
    static void Close(HGLOBAL memory) noexcept { GlobalFree(memory); }
};
struct ModuleTraits {
    static void Close(HMODULE module) noexcept { FreeLibrary(module); }
};
struct CoTaskMemTraits {
    static void Close(void* memory) noexcept { CoTaskMemFree(memory); }
};

using UniqueGlobal = UniqueHandle<HGLOBAL, GlobalTraits>;
using UniqueModule = UniqueHandle<HMODULE, ModuleTraits>;
using UniqueCoTaskMem = UniqueHandle<void*, CoTaskMemTraits>;

// A locked HGLOBAL, unlocked again on every way out.
class GlobalLocked {
public:
    explicit GlobalLocked(HGLOBAL memory) noexcept
        : memory_(memory), data_(memory ? GlobalLock(memory) : nullptr) {}
    GlobalLocked(const GlobalLocked&) = delete;
    GlobalLocked& operator=(const GlobalLocked&) = delete;
    ~GlobalLocked() {
        if (data_) GlobalUnlock(memory_);
    }
    void* Data() const noexcept { return data_; }

private:
    HGLOBAL memory_;
    void* data_;
};

// A COM interface pointer that holds one reference.
template <typename Interface> class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) Attach(std::exchange(other.pointer_, nullptr));
        return *this;
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() { Attach(nullptr); }

    Interface* Get() const noexcept { return pointer_; }
    Interface* operator->() const noexcept { return pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }
    // For functions that hand out a new reference.
    Interface** Put() noexcept {
        Attach(nullptr);
        return &pointer_;
    }
    void Attach(Interface* pointer) noexcept {
        Interface* old = std::exchange(pointer_, pointer);
        if (old) old->Release();
    }

private:
    Interface* pointer_ = nullptr;
};

} // namespace velmora::ui
