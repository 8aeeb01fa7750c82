// Move-only owners of system handles, so that every early return (and a
// std::bad_alloc on the way) lets go of what was taken. Traits::Close
// releases one handle; Traits::None, where a kind has one, is the value
// that holds nothing (INVALID_HANDLE_VALUE for files and searches, -1 for
// a descriptor), else a value-initialised Handle.
#pragma once

#include <utility>

namespace velmora {

template <typename Handle, typename Traits> class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Reset(); }

    static Handle None() noexcept {
        if constexpr (requires { Traits::None(); }) {
            return Traits::None();
        } else {
            return Handle();
        }
    }

    Handle Get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != None(); }
    Handle Release() noexcept { return std::exchange(handle_, None()); }
    void Reset(Handle handle = None()) noexcept {
        const Handle old = std::exchange(handle_, handle);
        if (old != None()) Traits::Close(old);
    }

private:
    Handle handle_ = None();
};

} // namespace velmora
