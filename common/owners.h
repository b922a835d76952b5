// Owners of the handles this tree's programs hold, in the shape of WIL's
// unique_any family without its exceptions: one template over a handle, its
// empty value and the call that gives it back, and a name per kind. A global
// block handed over locked (the BITMAPINFO of ZOVAbuildDIBhead) in every
// build; a registry key, a module and a COM pointer under Windows.
#pragma once

#include <windows.h>

#include <utility>

namespace owners {

template <typename H, auto Close, H Empty = H{}>
class unique_any {
public:
    unique_any() = default;
    explicit unique_any(H h) noexcept : h_(h) {}
    unique_any(const unique_any &) = delete;
    unique_any &operator=(const unique_any &) = delete;
    unique_any(unique_any &&o) noexcept : h_(o.release()) {}
    unique_any &operator=(unique_any &&o) noexcept
    {
        reset(o.release());
        return *this;
    }
    ~unique_any() { reset(); }

    H get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != Empty; }
    // The handle, no longer owned.
    H release() noexcept { return std::exchange(h_, Empty); }
    void reset(H h = Empty) noexcept
    {
        if (H old = std::exchange(h_, h); old != Empty)
            Close(old);
    }
    // For a call that writes a new handle: the old one is given back first.
    H *put() noexcept
    {
        reset();
        return &h_;
    }

private:
    H h_ = Empty;
};

// Gives back a block handed over locked once, as a host does: its one lock,
// then the block. True when that was its only lock and the block is freed.
inline bool unlock_and_free(HGLOBAL h) noexcept
{
    BOOL still_locked = GlobalUnlock(h);
    return GlobalFree(h) == nullptr && !still_locked;
}

inline void unlock_and_free_block(HGLOBAL h) noexcept
{
    (void)unlock_and_free(h);
}

using unique_locked_global = unique_any<HGLOBAL, unlock_and_free_block>;

// The block behind a pointer handed over locked (none for a null pointer).
inline unique_locked_global take_locked(const void *p) noexcept
{
    return unique_locked_global(p ? GlobalHandle(p) : nullptr);
}

#ifdef _WIN32

inline void close_key(HKEY k) noexcept
{
    RegCloseKey(k);
}

inline void free_module(HMODULE m) noexcept
{
    FreeLibrary(m);
}

using unique_hkey = unique_any<HKEY, close_key>;
using unique_hmodule = unique_any<HMODULE, free_module>;

// A COM interface pointer holding one reference.
template <typename T>
class com_ptr {
public:
    com_ptr() = default;
    explicit com_ptr(T *p) noexcept : p_(p) {}  // takes over the reference p holds
    com_ptr(const com_ptr &o) noexcept : p_(o.p_)
    {
        if (p_)
            p_->AddRef();
    }
    com_ptr(com_ptr &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    com_ptr &operator=(com_ptr o) noexcept
    {
        std::swap(p_, o.p_);
        return *this;
    }
    ~com_ptr() { reset(); }

    T *get() const noexcept { return p_; }
    T *operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T *detach() noexcept { return std::exchange(p_, nullptr); }
    // The count the object was left with (0 when none was held).
    ULONG reset() noexcept
    {
        T *p = std::exchange(p_, nullptr);
        return p ? p->Release() : 0;
    }
    // For a call that writes a new pointer (QueryInterface, a Create call).
    T **put() noexcept
    {
        reset();
        return &p_;
    }
    void **put_void() noexcept { return reinterpret_cast<void **>(put()); }

private:
    T *p_ = nullptr;
};

// A reference of its own on an object the caller holds (WIL's make_com_ptr).
template <typename T>
com_ptr<T> make_com_ptr(T *p) noexcept
{
    if (p)
        p->AddRef();
    return com_ptr<T>(p);
}

#endif

}  // namespace owners
