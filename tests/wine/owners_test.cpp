// The owners of common/owners.h under Windows: each gives its handle back
// exactly once, at reset or at its end, and not after release.
#include "owners.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <utility>

namespace {

bool key_open(HKEY k)
{
    return RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr) == ERROR_SUCCESS;
}

TEST(Owners, RegistryKeyIsClosedAtItsEndAndNotAfterRelease)
{
    HKEY seen = nullptr;
    {
        owners::unique_hkey k;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, k.put()), ERROR_SUCCESS);
        seen = k.get();
        EXPECT_TRUE(key_open(seen));
        owners::unique_hkey moved = std::move(k);
        EXPECT_FALSE(k);
        EXPECT_TRUE(key_open(seen));
    }
    EXPECT_FALSE(key_open(seen));

    owners::unique_hkey k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, k.put()), ERROR_SUCCESS);
    HKEY kept = k.release();
    EXPECT_FALSE(k);
    EXPECT_TRUE(key_open(kept));
    EXPECT_EQ(RegCloseKey(kept), ERROR_SUCCESS);
}

TEST(Owners, ModuleIsFreedAtReset)
{
    // A system DLL that nothing else in this program loads.
    ASSERT_EQ(GetModuleHandleW(L"msimg32.dll"), nullptr);
    owners::unique_hmodule m(LoadLibraryW(L"msimg32.dll"));
    ASSERT_TRUE(m);
    EXPECT_EQ(GetModuleHandleW(L"msimg32.dll"), m.get());
    m.reset();
    EXPECT_EQ(GetModuleHandleW(L"msimg32.dll"), nullptr);
}

// An object that counts its references.
struct Counted final : IUnknown {
    ULONG refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

TEST(Owners, ComPointerHoldsOneReferenceEach)
{
    Counted obj;
    {
        owners::com_ptr<IUnknown> a(&obj);  // takes over the first reference
        EXPECT_EQ(obj.refs, 1u);
        {
            owners::com_ptr<IUnknown> b = a;
            EXPECT_EQ(obj.refs, 2u);
            owners::com_ptr<IUnknown> c = std::move(b);
            EXPECT_EQ(obj.refs, 2u);
            EXPECT_FALSE(b);
        }
        EXPECT_EQ(obj.refs, 1u);
        EXPECT_EQ(a.reset(), 0u);
        EXPECT_FALSE(a);
    }
    EXPECT_EQ(obj.refs, 0u);

    obj.refs = 1;
    owners::com_ptr<IUnknown> d(&obj);
    EXPECT_EQ(d.detach(), static_cast<IUnknown *>(&obj));
    d.reset();
    EXPECT_EQ(obj.refs, 1u);

    // make_com_ptr takes a reference of its own; the caller keeps its one.
    {
        owners::com_ptr<IUnknown> e = owners::make_com_ptr<IUnknown>(&obj);
        EXPECT_EQ(e.get(), static_cast<IUnknown *>(&obj));
        EXPECT_EQ(obj.refs, 2u);
    }
    EXPECT_EQ(obj.refs, 1u);
    EXPECT_FALSE(owners::make_com_ptr<IUnknown>(nullptr));
}

TEST(Owners, LockedBlockIsUnlockedAndFreedOnce)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 64);
    ASSERT_NE(h, nullptr);
    void *p = GlobalLock(h);
    ASSERT_NE(p, nullptr);
    {
        owners::unique_locked_global block = owners::take_locked(p);
        EXPECT_EQ(block.get(), h);
        EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 1u);
    }
    // Freed: the handle names no block any more.
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_FALSE(owners::take_locked(nullptr));

    // Locked twice: the owner's one unlock leaves a lock, and says so.
    h = GlobalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_NE(h, nullptr);
    GlobalLock(h);
    GlobalLock(h);
    EXPECT_FALSE(owners::unlock_and_free(h));
}

}  // namespace
