// The tracing variant of the hook prints every entry trace to standard
// error (the stand-in's debugger output) and survives a NULL text.
#include "pcxplugin.h"
#include "memhost.h"

#include <gtest/gtest.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

namespace {

class Trace : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
};

TEST_F(Trace, FormatsEntryTracesAndSurvivesNullText)
{
    testing::internal::CaptureStderr();
    ZOVAset_ext(3, ".pcx");
    ZOVAset_ext(4, nullptr);
    ZOVAclose_keep(nullptr);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("-->set_ext(3,.pcx)"), std::string::npos) << out;
    EXPECT_NE(out.find("-->set_ext(4,(null))"), std::string::npos) << out;
    EXPECT_NE(out.find("-->close_keep(0)"), std::string::npos) << out;
    EXPECT_NE(out.find("entries.cpp"), std::string::npos) << out;
    EXPECT_EQ(out[0], '\t');
}

TEST_F(Trace, HeaderDetailsFollowASuccessfulOpen)
{
    std::vector<uint8_t> page(128, 0);
    page[0] = 10;
    page[1] = 5;
    page[2] = 1;
    page[3] = 8;
    page[65] = 1;
    page[66] = 2;
    MemHost host(page);
    HGLOBAL h = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(ZOVAinit_image(host.handle(), &h, host.handle(), 0, 0, host.procs()),
              static_cast<DWORD>(RC_OK));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("\t\tPCX Ver = 5\n\t\tPCX Bits/Pixel = 8\n\t\tPCX Planes = 1\n"), std::string::npos)
        << out;
    ZOVAclose_image(h);
}

}  // namespace
