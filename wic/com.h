// What every COM class of this module shares: the reference count of a heap
// object, and the class object that makes one (DllGetClassObject hands it out).
#pragma once

#include "pcxwic.h"

#include "owners.h"

#include <new>

namespace pcxwic {

// IUnknown of a heap object that gives one interface (and those it
// derives from, as Derived::implements says): created with one reference,
// deleted when the last is released.
template <class Derived, class Interface>
class ComObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_INVALIDARG;
        if (riid == IID_IUnknown || Derived::implements(riid)) {
            *ppv = static_cast<Interface *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ref_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG n = ref_.fetch_sub(1) - 1;
        if (n == 0)
            delete static_cast<Derived *>(this);
        return n;
    }

protected:
    ComObject() = default;
    ~ComObject() = default;

private:
    std::atomic<ULONG> ref_{1};
};

// The class object of T, which lives as long as the module: held references
// count as server locks. T is made by `new (std::nothrow) T`, then
// `T::start()` (S_OK, or why the object cannot work), then asked for riid.
template <class T>
class ClassFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_INVALIDARG;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(g_locks.fetch_add(1) + 1); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(g_locks.fetch_sub(1) - 1); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_INVALIDARG;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        owners::com_ptr<T> object(new (std::nothrow) T());
        if (!object)
            return E_OUTOFMEMORY;
        HRESULT hr = object->start();
        if (SUCCEEDED(hr))
            hr = object->QueryInterface(riid, ppv);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (lock)
            g_locks.fetch_add(1);
        else
            g_locks.fetch_sub(1);
        return S_OK;
    }
};

template <class T>
constinit inline ClassFactory<T> g_class_object{};

// T's class object, asked for riid.
template <class T>
HRESULT class_object(REFIID riid, void **ppv)
{
    return g_class_object<T>.QueryInterface(riid, ppv);
}

// The answer of a method whose object this decoder never has (a thumbnail,
// a preview, a metadata reader): no object, and why; a null out-pointer is
// invalid, as everywhere.
template <class T>
HRESULT none_to_give(T **out, HRESULT why)
{
    if (!out)
        return E_INVALIDARG;
    *out = nullptr;
    return why;
}

// GetColorContexts of the decoder and its frames: there are none.
inline HRESULT no_color_contexts(UINT *actual)
{
    if (!actual)
        return E_INVALIDARG;
    *actual = 0;
    return S_OK;
}

}  // namespace pcxwic
