/*
 * These tests cover an object that receives a string through a COM-style interface. SetString
 * copies a given number of bytes into the std::string it was built with, and QueryInterface
 * answers two ids. Reference counting deletes the object on its last Release. Destroying it while
 * its count is not 1 raises a diagnostic through the raise hook. The fixture swaps that hook for a
 * recorder so each test can read what was raised, and the death test leaves the default hook in
 * place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/string_setter.h"
#include "util/module_path.h"
#include "util/path.h"
#include "util/utf.h"

namespace {

// One diagnostic as handed to the raise hook: its exception code and its formatted text.
struct raised {
    uint32_t code;
    std::string text;
};
// Shared by every fixture test; SetUp clears it so each test sees only its own raises.
std::vector<raised> raised_diagnostics;

void record_raise(uint32_t code, const std::string &text) {
    raised_diagnostics.push_back({code, text});
}

class StringSetter : public ::testing::Test {
  protected:
    void SetUp() override {
        raised_diagnostics.clear();
        // The prior hook is kept so TearDown can put it back; without that, later tests such as
        // the death test would run with the recorder instead of the default hook.
        previous_ = kq::set_raise_hook(record_raise);
    }
    void TearDown() override { kq::set_raise_hook(previous_); }

  private:
    kq::raise_hook previous_ = nullptr;
};

// The count governs, not a terminator: 3 copies the embedded zero, and 0 empties the target even
// though the pointer names a non-empty string.
TEST_F(StringSetter, CopiesExactlyTheBytesGiven) {
    std::string target = "old text";
    CStringSetter setter(&target);
    EXPECT_EQ(setter.SetString(3, "a\0b"), S_OK);
    EXPECT_EQ(target, std::string("a\0b", 3));
    EXPECT_EQ(setter.SetString(0, "ignored"), S_OK);
    EXPECT_EQ(target, "");
}

TEST_F(StringSetter, QueryInterfaceKnowsTwoIds) {
    std::string target;
    CStringSetter setter(&target);
    const IID other = {
        0x83A323B1, 0x3B99, 0x496F, {0x91, 0xBE, 0x57, 0x86, 0xFC, 0x21, 0x34, 0x44}};
    // The out pointer starts non-null so the failed query can be seen clearing it.
    void *out = &target;
    EXPECT_EQ(setter.QueryInterface(other, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    for (const IID &id : {IID_IStringSetter, IID_IUnknown}) {
        ASSERT_EQ(setter.QueryInterface(id, &out), S_OK);
        EXPECT_EQ(out, static_cast<IStringSetter *>(&setter));
        // Each successful query adds a reference, so Release returning 1 shows the count is back
        // to the object's own single reference.
        EXPECT_EQ(setter.Release(), 1u);
    }
    // Through the interface, the call lands in the receiver's string.
    static_cast<IStringSetter *>(out)->SetString(2, "hi");
    EXPECT_EQ(target, "hi");
    EXPECT_TRUE(raised_diagnostics.empty());
}

// A new object starts at count 1: AddRef gives 2, and the second Release reaches 0 and deletes it,
// so no delete follows.
TEST_F(StringSetter, LastReleaseDestroysWithoutDiagnostic) {
    std::string target;
    auto *setter = new CStringSetter(&target);
    EXPECT_EQ(setter->AddRef(), 2u);
    EXPECT_EQ(setter->Release(), 1u);
    EXPECT_EQ(setter->Release(), 0u);  // freed here; ASan reports a leak otherwise
    EXPECT_TRUE(raised_diagnostics.empty());
}

// The stack object dies while its count is 2, so its destructor's count check fails and raises
// code 0xE0008001 exactly once.
TEST_F(StringSetter, DestructionAtAnotherCountRaisesTheDiagnostic) {
    std::string target;
    {
        CStringSetter setter(&target);
        setter.AddRef();
    }
    ASSERT_EQ(raised_diagnostics.size(), 1u);
    EXPECT_EQ(raised_diagnostics[0].code, 0xE0008001u);
    // The diagnostic names the running module's file, so the expected name is built per platform
    // and checked on its own first.
    const std::string module = kq::utf16_to_utf8(kq::get_file_name(kq::get_current_module_path()));
    // The module's file name as the system gives it: Windows programs end in ".exe".
#ifdef _WIN32
    const std::string program = "winlib_tests.exe";
#else
    const std::string program = "winlib_tests";
#endif
    EXPECT_EQ(module, program);
    // Kept byte for byte: the check's message, the failed condition, the class joined to the
    // module name by "@", and a fixed file and line.
    EXPECT_EQ(raised_diagnostics[0].text,
              "(\"\xE6\x9F\x90 CUnknownSingleThread \xE6\xB4\xBE\xE7\x94\x9F\xE7\xB1\xBB\xE6\x9E"
              "\x90\xE6\x9E\x84\xE6\x97\xB6\xE5\xBC\x95\xE7\x94\xA8\xE8\xAE\xA1\xE6\x95\xB0\xE4\xB8"
              "\x8D\xE6\xAD\xA3\xE7\xA1\xAE\",m_dwRef == 1) not true, detail: "
              "CStringSetter@" +
                  program + " file: .\\UnknownBase line: 73");
}

// With the default hook the same miscount ends the process, and the printed message carries the
// code and the detail. The threadsafe style runs the child as a fresh execution of the test
// binary.
TEST(StringSetterDeath, DefaultHookAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::string target;
            CStringSetter setter(&target);
            setter.AddRef();
        },
        "exception 0xE0008001: .*not true, detail: CStringSetter@");
}

}  // namespace
