// The connect-method rule and the first-command check, as pure functions.
#include <gtest/gtest.h>

#include <cstring>

#include "ptl/ptl.h"
#include "ptl/ptl_first_cmd.h"

namespace {

// One row of the method table: a capability byte and the method expected when the caller is
// private (flag 1) or public (flag 0).
struct MethodCase {
    uint8_t cap;
    int32_t from_private;
    int32_t from_public;
};

TEST(ConnectMethod, Table) {
    const MethodCase cases[] = {
        {0x04, 1, 1}, {0x14, 1, 1}, {0x10, 3, 3},   {0x00, 3, 3},   {0x40, 5, 5},
        {0x6A, 5, 5}, {0x6B, 7, 9}, {0x2B, -1, 11}, {0x01, -1, 11}, {0x41, 7, 9},
    };
    // Each capability is tried with both flag values; a return other than 0 stops the test.
    for (const MethodCase &c : cases) {
        int32_t m = 0;
        ASSERT_EQ(0, ptl_choose_method(c.cap, 1, &m));
        EXPECT_EQ(c.from_private, m) << std::hex << (int)c.cap << " from a private node";
        ASSERT_EQ(0, ptl_choose_method(c.cap, 0, &m));
        EXPECT_EQ(c.from_public, m) << std::hex << (int)c.cap << " from a public node";
    }
}

struct FirstCase {
    uint32_t version;
    uint32_t length;
    bool ok;
};

// Builds a 9-byte header with the version in bytes 0–3 and the length in bytes 4–7, in host byte
// order.
TEST(FirstCommand, VersionAndLengthBounds) {
    const FirstCase cases[] = {
        {41, 1, false},           {42, 1, true},    {255, 1, true},    {256, 1, false},
        {62, 0, false},           {62, 1016, true}, {62, 1017, false}, {62, 0xFFFFFFF8u, false},
        {62, 0xFFFFFFFFu, false},
    };
    for (const FirstCase &c : cases) {
        uint8_t h[9] = {};
        std::memcpy(h, &c.version, 4);
        std::memcpy(h + 4, &c.length, 4);
        uint32_t len = 0;
        int rc = ptl_first_cmd_check(h, sizeof h, &len);
        // The rows bracket the bounds: version 41 fails and 42 passes, length 1016 passes and 1017
        // fails, and lengths near 2^32 fail.
        EXPECT_EQ(c.ok, rc == 0) << "version " << c.version << " length " << c.length;
        if (c.ok) {
            EXPECT_EQ(c.length, len);
        }
    }
    // Only 8 bytes, one short of the header, so the check must fail whatever the contents.
    uint8_t shortbuf[8] = {62};
    uint32_t len = 0;
    EXPECT_NE(0, ptl_first_cmd_check(shortbuf, sizeof shortbuf, &len));
}

}  // namespace
