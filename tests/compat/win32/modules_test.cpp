// Modules: loading by Windows names, look-ups, the program's own module and
// the pseudo-modules.
#include <gtest/gtest.h>

#include "kqwin32/testing.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

// Each test runs against its own ScopedMachineRoot.
class ModulesTest : public ::testing::Test {
  protected:
    ScopedMachineRoot root;
};

using Answer = int (*)();

TEST_F(ModulesTest, LoadsByFullPathAndFromTheCurrentFolder) {
    compat::testing::install_program(KQ_TEST_MODULE, u"C:\\Setup\\program\\skinmod.dll");
    // The file was installed as lower-case skinmod.dll, so this load shows that names match
    // without regard to case.
    HMODULE full = LoadLibraryW(u"C:\\Setup\\program\\SKINMOD.DLL");
    ASSERT_NE(full, nullptr);
    auto answer = reinterpret_cast<Answer>(GetProcAddress(full, "testmod_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(full, "Run"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    // The module holding an address, and its path.
    HMODULE from_address = nullptr;
    // FROM_ADDRESS reads the pointer as an address inside a module. UNCHANGED_REFCOUNT leaves the
    // load count alone, so the three FreeLibrary calls below match the three loads.
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(answer), &from_address));
    EXPECT_EQ(from_address, full);
    WCHAR path[MAX_PATH];
    DWORD n = GetModuleFileNameW(full, path, MAX_PATH);
    // The path keeps the installed spelling, not the upper-case name used to load it.
    EXPECT_EQ(std::u16string(path, n), u"C:\\Setup\\program\\skinmod.dll");
    // A five-character buffer takes four characters and the NUL, "C:\S". The call returns 5 and
    // sets ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(GetModuleFileNameW(full, path, 5), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(path), u"C:\\S");

    // A bare name (".dll" implied) from the current folder: the same module.
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\Setup\\program"));
    // This counts as a second load of the same module, so it must be freed as well.
    HMODULE bare = LoadLibraryW(u"skinmod");
    EXPECT_EQ(bare, full);
    EXPECT_EQ(GetModuleHandleW(u"skinmod.dll"), full);
    // The program's folder comes first: the build tree's own copy wins there.
    HMODULE beside = LoadLibraryW(u"testmod.dll");
    ASSERT_NE(beside, nullptr);
    EXPECT_NE(beside, full);
    GetModuleFileNameW(beside, path, MAX_PATH);
    EXPECT_EQ(std::u16string(path).substr(0, 3), u"Z:\\");
    EXPECT_TRUE(FreeLibrary(beside));
    EXPECT_TRUE(FreeLibrary(bare));
    EXPECT_TRUE(FreeLibrary(full));
    EXPECT_EQ(GetModuleHandleW(u"skinmod.dll"), nullptr);
    // The third free unloaded the module, so one more free fails.
    EXPECT_FALSE(FreeLibrary(full));
}

TEST_F(ModulesTest, MissingAndUnloadableFilesFailWithTheirCodes) {
    // The file starts like an executable but is no library, which gives a different error than a
    // missing file.
    compat::testing::write_file(root.host("drives/c/broken.dll"), "MZ not a library");
    struct Case {
        const char16_t *name;
        DWORD error;
    } cases[] = {
        {u"C:\\missing.dll", ERROR_MOD_NOT_FOUND},
        {u"nowhere.dll", ERROR_MOD_NOT_FOUND},
        {u"C:\\broken.dll", ERROR_BAD_EXE_FORMAT},
    };
    for (const auto &c : cases) {
        // Clearing the error first keeps a code left by an earlier call from passing the check.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.name), nullptr) << compat::to_utf8(c.name);
        EXPECT_EQ(GetLastError(), c.error) << compat::to_utf8(c.name);
    }
    // The ANSI entry fails with the same code.
    EXPECT_EQ(LoadLibraryA("C:\\missing.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

int function_in_the_program() {
    return 1;
}

TEST_F(ModulesTest, TheProgramsOwnModule) {
    HMODULE self = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(&function_in_the_program), &self));
    // Null names the program itself, and the instance given to wWinMain is that same handle.
    EXPECT_EQ(self, GetModuleHandleW(nullptr));
    EXPECT_EQ(self, compat::program_instance());

    // The Win32 layer is one shared library per process, as kernel32 is: an
    // address inside it belongs to that library, not to the program.
    HMODULE win32 = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(&GetModuleHandleExW), &win32));
    EXPECT_NE(win32, self);
    WCHAR lib[MAX_PATH];
    DWORD lib_len = GetModuleFileNameW(win32, lib, MAX_PATH);
    ASSERT_GT(lib_len, 0u);
    EXPECT_NE(std::u16string(lib, lib_len).find(u"libkqwin32.so"), std::u16string::npos);
    WCHAR path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::u16string text(path, n);
    EXPECT_EQ(text.substr(0, 3), u"Z:\\");  // the build tree lies outside the root
    EXPECT_NE(text.find(u"compat_win32_tests"), std::u16string::npos);
    // A look-up by name with no flags is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(GetModuleHandleExW(0, u"kernel32.dll", &self));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

HRESULT WINAPI fake_known_folder() {
    return 0;
}

TEST_F(ModulesTest, Shell32LacksKnownFoldersBeforeVista) {
    // The export is registered with 6. The test then finds it under the default version 6.1 and
    // does not find it once the version fact is 5.1.
    compat::register_module_export(u"shell32.dll", "SHGetKnownFolderPath",
                                   reinterpret_cast<FARPROC>(&fake_known_folder), 6);
    HMODULE shell32 = LoadLibraryW(u"shell32.dll");
    ASSERT_NE(shell32, nullptr);
    EXPECT_EQ(GetModuleHandleW(u"SHELL32.DLL"), shell32);
    EXPECT_NE(GetProcAddress(shell32, "SHGetKnownFolderPath"), nullptr);
    root.set_fact("os", "version", "5.1");
    // The fact is read at look-up time, so the change reaches a module that is already loaded.
    EXPECT_EQ(GetProcAddress(shell32, "SHGetKnownFolderPath"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    WCHAR path[MAX_PATH];
    GetModuleFileNameW(shell32, path, MAX_PATH);
    // The pseudo-module reports a System32 path.
    EXPECT_EQ(std::u16string(path), u"C:\\Windows\\System32\\shell32.dll");
    EXPECT_TRUE(FreeLibrary(shell32));
    // Freeing the single load also removes the module from look-up by name.
    EXPECT_EQ(GetModuleHandleW(u"shell32.dll"), nullptr);
}

}  // namespace
