// The installer file's resource script compiled by windres into this test
// program, read back through the system's resource and version calls: the
// two payloads only in language 2052 and byte for byte the archives 7zz
// made, readable by the 7z layer; the version resource the file shows.
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "archive7z.h"
#include "archive_fixture.h"

namespace {

// MAKELANGID puts the sublanguage above the primary language, giving 0x0804, which is 2052: the
// one language the payloads are stored under.
constexpr WORD kLanguage2052 = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);

// The resource's bytes, or nothing when it is not there in that language.
std::string resource(const wchar_t *type, WORD id, WORD language) {
    // The null module handle makes the search run over this test program's own resources, for
    // exactly the type, id and language given.
    HRSRC found = FindResourceExW(nullptr, type, MAKEINTRESOURCEW(id), language);
    if (found == nullptr) {
        return {};
    }
    HGLOBAL loaded = LoadResource(nullptr, found);
    // LockResource is called only on a loaded handle. A failed load or lock gives the same empty
    // result as a missing resource, so callers cannot tell the two apart.
    const void *bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) {
        return {};
    }
    // The length comes from SizeofResource, not from the data, so archive bytes that contain zeros
    // come back whole.
    return std::string(static_cast<const char *>(bytes), SizeofResource(nullptr, found));
}

TEST(SetupResourcesTest, BothPayloadsInLanguage2052AsPacked) {
    struct Case {
        const wchar_t *type;
        WORD id;
        const char *archive;
        const char *own_entry;
    };
    // Each payload is paired with the archive file built for it and with the one entry only that
    // archive holds; the skin entries are common to both.
    const std::vector<Case> cases = {
        {L"INSTALLUI", 202, KQ_ENGINE_7Z, "engine.txt"},
        {L"INSTALL7Z", 203, KQ_PRODUCT_7Z, "product.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string bytes = resource(c.type, c.id, kLanguage2052);
        ASSERT_FALSE(bytes.empty());
        // The expected bytes are the archive file itself, read through the path with a Z: prefix
        // before it, so the resource must equal it byte for byte.
        EXPECT_EQ(bytes, archive_test::read_file(std::string("Z:") + c.archive));
        // Looking up the same id under US English must find nothing, which shows the payload
        // exists only in 2052.
        EXPECT_TRUE(resource(c.type, c.id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)).empty());

        DWORD slot = 0;
        // The archive is opened straight from the resource bytes. The slot the call fills then
        // names this open archive in every later call until Archive7zClose.
        ASSERT_EQ(Archive7zOpen(&slot, bytes.data(), bytes.size(), 0, 0), 0);
        ASSERT_EQ(Archive7zSetOutputFolder(slot, u"C:\\p", 4), 0);
        std::set<std::u16string> names;
        const char16_t *path = nullptr;
        // Extraction stops at a nonzero result or a null path. The bound of 100 keeps the loop
        // finite whatever the archive layer returns.
        for (int i = 0; i < 100 && Archive7zExtractNext(slot, &path) == 0 && path != nullptr; ++i) {
            names.insert(path);
        }
        // Each name is the output folder joined to the entry's stored path, backslash after the
        // folder and the slash kept inside the entry: the Skp folder, one skin and the payload's
        // own file.
        EXPECT_EQ(names, (std::set<std::u16string>{u"C:\\p\\Skp", u"C:\\p\\Skp/BasicControls.skp",
                                                   u"C:\\p\\" + archive_test::u16(c.own_entry)}));
        EXPECT_EQ(Archive7zClose(slot), 0);
    }
}

BOOL CALLBACK collect_id(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
    // For a numeric name the pointer is the id itself, so its integer value is kept. A
    // string-named entry would show up as an address and fail the comparison with 203.
    reinterpret_cast<std::vector<ULONG_PTR> *>(param)->push_back(reinterpret_cast<ULONG_PTR>(name));
    return TRUE;
}

TEST(SetupResourcesTest, OnlyPayload203IsAnInstall7zResource) {
    std::vector<ULONG_PTR> ids;
    EnumResourceNamesW(nullptr, L"INSTALL7Z", collect_id, reinterpret_cast<LONG_PTR>(&ids));
    // Exactly one entry is expected, numeric id 203, so no other id and no string-named resource
    // of this type may exist.
    EXPECT_EQ(ids, std::vector<ULONG_PTR>{203});
}

TEST(SetupResourcesTest, TheVersionResourceShows1_0_0_12) {
    wchar_t self[MAX_PATH] = {};
    ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(self, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(self, 0, size, info.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
    // Each DWORD holds two 16-bit parts: 0x00010000 reads as 1.0 and 0x0000000C as 0.12, together
    // 1.0.0.12.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x0000000Cu);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x0000000Cu);

    WORD *translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void **>(&translation), &length));
    // A translation is a language WORD followed by a code page WORD, so at least 4 bytes must be
    // there before the first pair is read.
    ASSERT_GE(length, 4u);
    // 0x0804 is the same 2052 language as the payloads, and 1200 is the UTF-16 code page.
    EXPECT_EQ(translation[0], 0x0804);
    EXPECT_EQ(translation[1], 1200);

    const std::vector<std::pair<const wchar_t *, std::wstring>> strings = {
        {L"FileVersion", L"1.0.0.12"},
        {L"ProductVersion", L"1.0.0.12"},
        {L"OriginalFilename", L"KQVelmoraSetup.exe"},
        {L"ProductName", L"VelmoraCustom"},
    };
    for (const auto &[name, expected] : strings) {
        wchar_t *value = nullptr;
        // The string block's name joins language and code page as hex: 0804 followed by 04b0
        // (1200) gives 080404b0.
        const std::wstring key = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
        ASSERT_TRUE(
            VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void **>(&value), &length))
            << archive_test::u8(std::u16string(name, name + wcslen(name)));
        EXPECT_EQ(std::wstring(value), expected);
    }
}

}  // namespace
