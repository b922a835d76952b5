// Per-thread error codes with real threads: the module's TLS slot and its
// DLL_THREAD_ATTACH notification, as the system drives them.
#include "memhost.h"
#include "pcxfixture.h"
#include "plugin.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kNone = pcx_error_message(0);
const char *const kPrint = pcx_error_message(ERR_PRINT);
const char *const kHandle = pcx_error_message(ERR_HANDLE);
const char *const kVersion = pcx_error_message(ERR_VERSION);

fx::Bytes page(int version)
{
    fx::EncodeOptions opt;
    opt.version = version;
    return fx::encode(fx::Layout::Bits8, fx::pattern(fx::Layout::Bits8, 6, 3), opt).bytes();
}

DWORD init(const fx::Bytes &bytes, HGLOBAL *h)
{
    MemHost host(bytes);
    DWORD rc = plugin().init_image(host.handle(), h, host.handle(), 0, 0, host.procs());
    if (rc == RC_OK)
        plugin().close_image(*h);
    return rc;
}

// Successful calls of every kind that a thread makes between its failures.
bool successes()
{
    HGLOBAL h = nullptr;
    return init(page(5), &h) == RC_OK && plugin().set_ext(0, ".pcx") == RC_OK &&
           plugin().escape(0, 0, 0, 0) == RC_NO_ESCAPE && plugin().render(0, 0, 0, 0) == 0 &&
           plugin().verify_img(reinterpret_cast<const BYTE *>("\x0A\x05\x01\x00"), 0, 0) == 1 &&
           plugin().get_ver() != nullptr;
}

// One failure kind: what it does (true when it failed as it should) and the
// message it leaves; kind 0 fails nothing.
struct Failure {
    std::function<bool()> run;
    const char *text;
};

const std::vector<Failure> &failures()
{
    static const std::vector<Failure> f = {
        {[] { return successes(); }, nullptr},
        {[] { return plugin().print(1, 2, 3, 4) == RC_NOT_SUPPORTED; }, kPrint},
        {[] { return plugin().img_name(nullptr, 0) == RC_BAD_HANDLE; }, kHandle},
        {[] {
             HGLOBAL h = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(0x5A5A));
             return init(page(1), &h) == RC_FILE_ERROR;
         },
         kVersion},
    };
    return f;
}

TEST(Threads, NewThreadStartsWithoutAnErrorCode)
{
    ASSERT_EQ(plugin().print(0, 0, 0, 0), static_cast<DWORD>(RC_NOT_SUPPORTED));
    std::string seen;
    std::thread([&] { seen = last_message(); }).join();
    EXPECT_EQ(seen, kNone);
    EXPECT_EQ(last_message(), kPrint);
}

DWORD WINAPI read_message(LPVOID out)
{
    *static_cast<std::string *>(out) = last_message();
    return 0;
}

TEST(Threads, Win32ThreadStartsWithoutAnErrorCode)
{
    ASSERT_EQ(plugin().img_name(nullptr, 0), static_cast<DWORD>(RC_BAD_HANDLE));
    std::string seen;
    HANDLE t = CreateThread(nullptr, 0, read_message, &seen, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_EQ(seen, kNone);
    EXPECT_EQ(last_message(), kHandle);
}

TEST(Threads, FailureOnAnotherThreadLeavesThisOneAlone)
{
    ASSERT_EQ(plugin().print(0, 0, 0, 0), static_cast<DWORD>(RC_NOT_SUPPORTED));
    for (const Failure &f : failures()) {
        bool ok = false;
        std::string seen;
        std::thread([&] {
            ok = f.run();
            seen = last_message();
        }).join();
        EXPECT_TRUE(ok);
        EXPECT_EQ(seen, f.text ? f.text : kNone);
        EXPECT_EQ(last_message(), kPrint);
    }
}

}  // namespace
