// The module frame through its entries: identification, the entries that
// read no image, handles that cannot be locked, and the error messages.
#include "memhost.h"
#include "pcxfixture.h"
#include "plugin.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Verify, TakesPcxAndDcxByTheirFirstBytes)
{
    struct Case {
        uint8_t bytes[4];
        DWORD expected;
    } cases[] = {
        {{0x0A, 0x05, 0x01, 0x00}, 1},  // Manufacturer 10, Encoding 1
        {{0x0A, 0x05, 0x00, 0x00}, 0},  // Encoding 0 is not claimed
        {{0x0A, 0x01, 0x01, 0x08}, 1},  // Version is not looked at
        {{0xB1, 0x68, 0xDE, 0x3A}, 1},  // DCX signature
        {{0xB1, 0x68, 0xDE, 0x3B}, 0},
        {{0x0B, 0x05, 0x01, 0x00}, 0},
        {{0x00, 0x00, 0x00, 0x00}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(fx::hex(fx::Bytes(c.bytes, c.bytes + 4)));
        EXPECT_EQ(plugin().verify_img(c.bytes, 0, 0), c.expected);
    }
}

TEST(Frame, FixedAnswers)
{
    EXPECT_EQ(plugin().escape(1, 2, 3, 4), static_cast<DWORD>(RC_NO_ESCAPE));
    EXPECT_EQ(plugin().render(1, 2, 3, 4), 0u);
    EXPECT_EQ(plugin().set_ext(7, ".pcx"), static_cast<DWORD>(RC_OK));
    EXPECT_EQ(plugin().set_ext(0, nullptr), static_cast<DWORD>(RC_OK));
    LPCSTR ver = plugin().get_ver();
    ASSERT_NE(ver, nullptr);
    EXPECT_STREQ(ver, "PCX/DCX File Reader V2.0");
    EXPECT_EQ(plugin().get_ver(), ver);
    plugin().wep(0);
}

TEST(Frame, PrintFailsWithItsMessageAndEscapeKeepsIt)
{
    EXPECT_EQ(plugin().print(0, 0, 0, 0), static_cast<DWORD>(RC_NOT_SUPPORTED));
    EXPECT_EQ(last_message(), pcx_error_message(ERR_PRINT));
    EXPECT_EQ(plugin().escape(0, 0, 0, 0), static_cast<DWORD>(RC_NO_ESCAPE));
    EXPECT_EQ(plugin().render(0, 0, 0, 0), 0u);
    EXPECT_EQ(plugin().verify_img(reinterpret_cast<const BYTE *>("\x0A\x05\x01\x00"), 0, 0), 1u);
    EXPECT_EQ(last_message(), pcx_error_message(ERR_PRINT));
}

TEST(Frame, ErrorStringReturnsOneAndTruncates)
{
    plugin().print(0, 0, 0, 0);
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(plugin().error_string(buf, 5), 1u);
    EXPECT_STREQ(buf, "Corv");
    EXPECT_EQ(buf[5], 'x');
}

// Every entry that takes an image handle refuses 0, an invented value and a
// freed block with ERR_HANDLE, before touching anything else.
TEST(Frame, BadHandlesAreRefusedByEveryImageEntry)
{
    HGLOBAL freed = GlobalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_NE(freed, nullptr);
    ASSERT_EQ(GlobalFree(freed), nullptr);
    HGLOBAL handles[] = {nullptr, reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(0x7FFE1234)), freed};
    for (HGLOBAL h : handles) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
        BYTE row[16] = {};
        DWORD page = 77;
        IMAGEDESC desc;
        std::memset(&desc, 0xAB, sizeof desc);
        PROGRESSINFO pi = {};
        struct Call {
            const char *name;
            DWORD rc;
        } calls[] = {
            {"img_name", plugin().img_name(h, 0)},
            {"set_page", plugin().set_page(h, 0)},
            {"get_page", plugin().get_page(h, &page)},
            {"open", plugin().open(h, 0)},
            {"close_keep", plugin().close_keep(h)},
            {"read_rows", plugin().read_rows(h, row, 1, 16, 0, &pi)},
            {"set_row", plugin().set_row(h, 3)},
            {"build_dib", plugin().build_dib(h, &desc)},
            {"close_image", plugin().close_image(h)},
        };
        for (const Call &c : calls) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.rc, static_cast<DWORD>(RC_BAD_HANDLE));
        }
        EXPECT_EQ(page, 77u);
        EXPECT_EQ(desc.lWidth, static_cast<LONG>(0xABABABAB));
        EXPECT_EQ(pi.dwPending, 0u);
        EXPECT_EQ(last_message(), pcx_error_message(ERR_HANDLE));
    }
}

TEST(Frame, MessagesOfEveryCodeComeFromTheStringTable)
{
    // Drive each failure that leaves a code, and read its message back.
    plugin().print(0, 0, 0, 0);
    EXPECT_EQ(last_message(), pcx_error_message(ERR_PRINT));
    plugin().img_name(nullptr, 0);
    EXPECT_EQ(last_message(), pcx_error_message(ERR_HANDLE));
    // A success never clears the code.
    EXPECT_EQ(plugin().set_ext(0, "x"), static_cast<DWORD>(RC_OK));
    EXPECT_EQ(last_message(), pcx_error_message(ERR_HANDLE));
}

}  // namespace
