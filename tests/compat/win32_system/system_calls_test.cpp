// The areas the programs call beyond files and text, over the system's own
// calls: the registry, named objects, processes, shell links through COM
// (our interface declarations against the system's objects), resources and
// the version resource this program carries, and a program's entry.
#include <gtest/gtest.h>

#include <string>

#include "kqwin32/windows.h"

namespace {

std::u16string temp_folder() {
    WCHAR buffer[MAX_PATH] = {};
    DWORD n = GetTempPathW(MAX_PATH, buffer);
    return std::u16string(buffer, n);
}

// The full path of this test program; the shell link targets it and the version resource is read
// from it.
std::u16string own_path() {
    WCHAR buffer[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::u16string(buffer, n);
}

constexpr const char16_t *kTestKey = u"Software\\KQSystemCallsTest";

TEST(SystemCalls, RegistryValuesRoundTripAndKeysGoAway) {
    // Removes any tree an earlier failed run left, so the create below reports a new key; its
    // result is ignored as the key may not exist.
    SHDeleteKeyW(HKEY_CURRENT_USER, kTestKey);
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Creating Sub also creates the missing parent, so both levels exist afterwards.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (std::u16string(kTestKey) + u"\\Sub").c_str(), 0,
                              nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    const std::u16string text = u"C:\\Program Files\\\u4e2d";
    // The size is in bytes and includes the terminator: two bytes for each char16_t.
    ASSERT_EQ(RegSetValueExW(key, u"Path", 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    DWORD number = 0x12345678;
    ASSERT_EQ(RegSetValueExW(key, u"Number", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&number),
                             sizeof number),
              ERROR_SUCCESS);

    // A short buffer gives 234 and the size, as the callers rely on.
    DWORD type = 0;
    // Room for one character, less than the stored value, so the call must report the needed size
    // back in size.
    DWORD size = 2;
    char16_t small[1];
    EXPECT_EQ(
        RegQueryValueExW(key, u"Path", nullptr, &type, reinterpret_cast<BYTE *>(small), &size),
        ERROR_MORE_DATA);
    // The text has 18 characters, so with its terminator the reported size is 19 × 2 = 38 bytes.
    EXPECT_EQ(size, (text.size() + 1) * sizeof(char16_t));
    // 38 bytes give 19 units, enough for the string and its terminator.
    std::u16string back(size / sizeof(char16_t), u'\0');
    ASSERT_EQ(RegQueryValueExW(key, u"Path", nullptr, &type, reinterpret_cast<BYTE *>(back.data()),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // Going through c_str stops at the first terminator, so the stored terminator does not enter
    // the comparison.
    EXPECT_EQ(std::u16string(back.c_str()), text);

    // Both values, each with its type, then the end (the order is the system's).
    std::u16string names;
    // Values are enumerated by index 0 and 1; name_size is reset each round because the call
    // overwrites it with the name's length.
    for (DWORD i = 0; i < 2; ++i) {
        char16_t name[64];
        DWORD name_size = 64;
        ASSERT_EQ(RegEnumValueW(key, i, name, &name_size, nullptr, &type, nullptr, nullptr),
                  ERROR_SUCCESS);
        // Each name is checked against its own type so a mix-up between names and types shows.
        EXPECT_EQ(type, std::u16string(name) == u"Number" ? REG_DWORD : REG_SZ);
        names += std::u16string(name) + u";";
    }
    EXPECT_TRUE(names == u"Path;Number;" || names == u"Number;Path;");
    char16_t name[64];
    DWORD name_size = 64;
    // Index 2 is past the two values.
    EXPECT_EQ(RegEnumValueW(key, 2, name, &name_size, nullptr, &type, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(RegCloseKey(key) == ERROR_SUCCESS);

    DWORD read = 0;
    size = sizeof read;
    // SHGetValueW opens the subkey path itself and reads one value, cross-checking the DWORD
    // written through the key handle.
    EXPECT_EQ(SHGetValueW(HKEY_CURRENT_USER, (std::u16string(kTestKey) + u"\\Sub").c_str(),
                          u"Number", &type, &read, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(read, number);

    // The key still holds Sub, and the test expects the plain delete to refuse it; SHDeleteKeyW
    // then removes the whole tree.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, kTestKey), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, kTestKey), ERROR_SUCCESS);
    // Opening afterwards fails as not found, showing the tree went.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kTestKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST(SystemCalls, NamedObjectsAreSharedByName) {
    HANDLE first = CreateMutexW(nullptr, FALSE, u"KQSystemCallsTest.Mutex");
    ASSERT_NE(first, nullptr);
    // The first creation of the name leaves last error at success; the second returns another
    // handle to the same mutex and says it already existed.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE second = CreateMutexW(nullptr, FALSE, u"KQSystemCallsTest.Mutex");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"KQSystemCallsTest.Event");
    ASSERT_NE(event, nullptr);
    // Opening by name gives a second handle to the same event, so setting it through opened is
    // seen when waiting on event.
    HANDLE opened = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, u"KQSystemCallsTest.Event");
    ASSERT_NE(opened, nullptr);
    // A timeout of 0 only polls; the event is manual-reset, so it stays signalled until
    // ResetEvent.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // A name nobody created gives null and not-found.
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"KQSystemCallsTest.Missing"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    for (HANDLE h : {first, second, event, opened}) {
        CloseHandle(h);
    }
}

// Runs command_line and waits up to sixty seconds; returns the exit code, 0xFFFFFFFF when the
// process could not start, or 0xFFFFFFFE when the wait ended without the process exiting. Taken by
// value because CreateProcessW may write into the command-line buffer.
DWORD run_and_wait(std::u16string command_line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return 0xFFFFFFFFu;
    }
    DWORD code = 0xFFFFFFFEu;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &code);
    }
    // Both handles CreateProcessW returns are closed whatever the wait gave.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

TEST(SystemCalls, ProcessesStartAndReportTheirExitCode) {
    // cmd.exe /c exit 7 ends with code 7, so the check sees the code pass through.
    EXPECT_EQ(run_and_wait(u"cmd.exe /c exit 7"), 7u);

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS fills hProcess for the wait, NOASYNC makes the call finish starting before it
    // returns, and FLAG_NO_UI keeps error dialogs away.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = u"open";
    info.lpFile = u"cmd.exe";
    info.lpParameters = u"/c exit 9";
    info.nShow = SW_HIDE;
    ASSERT_TRUE(ShellExecuteExW(&info));
    ASSERT_NE(info.hProcess, nullptr);
    ASSERT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 9u);
    CloseHandle(info.hProcess);

    // This process is in the system's snapshot under its own id.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    // Stops at the first entry carrying this process's id, or when Process32NextW reports no more
    // entries.
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry)) {
        found = entry.th32ProcessID == GetCurrentProcessId();
    }
    CloseHandle(snapshot);
    EXPECT_TRUE(found);
}

// Each field set through our IShellLinkW comes back from a fresh object that
// loaded the saved file: a slot out of place or a wrong calling convention
// would call the wrong method or unbalance the stack.
TEST(SystemCalls, ShellLinksSaveAndLoadThroughTheSystemsObjects) {
    // COM is initialised on this thread before CoCreateInstance; CoUninitialize at the end
    // balances it.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    const std::u16string target = own_path();
    const std::u16string link = temp_folder() + u"KQ system calls \u4e2d.lnk";
    // Removes any file left behind; the result is ignored as usually there is none.
    DeleteFileW(link.c_str());
    {
        IShellLinkW *shell_link = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void **>(&shell_link)),
                  S_OK);
        EXPECT_EQ(shell_link->SetPath(target.c_str()), S_OK);
        EXPECT_EQ(shell_link->SetArguments(u"-startfrom:install -silent"), S_OK);
        EXPECT_EQ(shell_link->SetDescription(u"KQ \u4e2d"), S_OK);
        EXPECT_EQ(shell_link->SetWorkingDirectory(u"C:\\windows"), S_OK);
        EXPECT_EQ(shell_link->SetIconLocation(target.c_str(), 3), S_OK);
        EXPECT_EQ(shell_link->SetShowCmd(SW_SHOWMAXIMIZED), S_OK);
        int show = 0;
        EXPECT_EQ(shell_link->GetShowCmd(&show), S_OK);
        EXPECT_EQ(show, SW_SHOWMAXIMIZED);
        IPersistFile *file = nullptr;
        ASSERT_EQ(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file)),
                  S_OK);
        EXPECT_EQ(file->Save(link.c_str(), TRUE), S_OK);
        file->Release();
        shell_link->Release();
    }
    IShellLinkW *shell_link = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                               reinterpret_cast<void **>(&shell_link)),
              S_OK);
    IPersistFile *file = nullptr;
    ASSERT_EQ(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file)), S_OK);
    // Loading into a fresh object makes every getter below read back from the file.
    ASSERT_EQ(file->Load(link.c_str(), STGM_READ), S_OK);
    WCHAR text[MAX_PATH] = {};
    EXPECT_EQ(shell_link->GetArguments(text, MAX_PATH), S_OK);
    EXPECT_EQ(std::u16string(text), u"-startfrom:install -silent");
    EXPECT_EQ(shell_link->GetDescription(text, MAX_PATH), S_OK);
    EXPECT_EQ(std::u16string(text), u"KQ \u4e2d");
    EXPECT_EQ(shell_link->GetWorkingDirectory(text, MAX_PATH), S_OK);
    // Compared without case, as the working directory may come back with a different case.
    EXPECT_EQ(compat::equal_without_case(text, u"C:\\windows"), true);
    int icon = 0;
    EXPECT_EQ(shell_link->GetIconLocation(text, MAX_PATH, &icon), S_OK);
    EXPECT_EQ(icon, 3);
    // The show state as the file holds it (ShowCommand, at 0x3C of the
    // header): Wine 8's loader does not read it back.
    HANDLE saved = CreateFileW(link.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(saved, INVALID_HANDLE_VALUE);
    unsigned char header[0x4C] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(saved, header, sizeof header, &got, nullptr));
    CloseHandle(saved);
    ASSERT_EQ(got, sizeof header);
    // The show command is read from the file's header bytes rather than through GetShowCmd after
    // loading.
    EXPECT_EQ(header[0x3C], SW_SHOWMAXIMIZED);
    // SLGP_RAWPATH asks for the path as stored, without expanding environment strings.
    EXPECT_EQ(shell_link->GetPath(text, MAX_PATH, nullptr, SLGP_RAWPATH), S_OK);
    EXPECT_TRUE(compat::equal_without_case(text, target));
    file->Release();
    shell_link->Release();
    EXPECT_TRUE(DeleteFileW(link.c_str()));
    CoUninitialize();
}

// The resources zeph_add_resources compiled into this program (CMakeLists).
TEST(SystemCalls, ResourcesAndVersionOfThisProgram) {
    WCHAR text[64] = {};
    // LoadStringW returns the length in characters without the terminator: KQ "quoted" has 11.
    ASSERT_EQ(LoadStringW(GetModuleHandleW(nullptr), 103, text, 64), 11);
    EXPECT_EQ(std::u16string(text), u"KQ \"quoted\"");
    ASSERT_GT(LoadStringW(GetModuleHandleW(nullptr), 104, text, 64), 0);
    EXPECT_EQ(std::u16string(text), u"\u4e2d\u6587 back\\slash");

    // Id 204 goes through MAKEINTRESOURCEW, while the type is looked up by the name "ZIP".
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(204), u"ZIP");
    ASSERT_NE(found, nullptr);
    HGLOBAL loaded = LoadResource(nullptr, found);
    ASSERT_NE(loaded, nullptr);
    // The copy is bounded by SizeofResource, so it does not depend on a terminator in the data.
    const std::string blob(static_cast<const char *>(LockResource(loaded)),
                           SizeofResource(nullptr, found));
    EXPECT_EQ(blob, "kq resource bytes\n");
    EXPECT_NE(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(102)), nullptr);

    const std::u16string self = own_path();
    DWORD handle = 0;
    // The reported size sizes the buffer GetFileVersionInfoW fills with the whole block.
    DWORD size = GetFileVersionInfoSizeW(self.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(self.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    // The root query gives a pointer into block, so block must outlive every read through fixed.
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID *>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0xFFFF0002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00030004u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00050006u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x0007FFFFu);
}

// A Windows program (kqstub) through its entry: the parameters it was given
// reach wWinMain, and its settings file beside it sets the exit code.
TEST(SystemCalls, ProgramEntryRunsWWinMain) {
    const std::u16string copy = temp_folder() + u"kq-entry-stub.exe";
    // The build tree's path through Wine's drive for the host's root.
    std::u16string stub = u"Z:" + compat::to_utf16(KQ_STUB_PROGRAM);
    // Turns forward slashes into backslashes for the system's path form.
    for (char16_t &c : stub) {
        c = c == u'/' ? u'\\' : c;
    }
    // The stub runs from a copy in the temp folder, where its settings file can be written beside
    // it.
    ASSERT_TRUE(CopyFileW(stub.c_str(), copy.c_str(), FALSE));
    // The settings file is named after the copy's full name plus ".stub.ini".
    const std::u16string ini = copy + u".stub.ini";
    HANDLE file = CreateFileW(ini.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string settings = "[stub]\r\nexit_code=42\r\n";
    DWORD written = 0;
    WriteFile(file, settings.data(), static_cast<DWORD>(settings.size()), &written, nullptr);
    CloseHandle(file);
    // The program path is quoted, and one argument holds a space inside quotes; 42 is the exit
    // code the settings file sets.
    EXPECT_EQ(run_and_wait(u"\"" + copy + u"\" /a \"b c\""), 42u);
    DeleteFileW(ini.c_str());
    DeleteFileW(copy.c_str());
}

}  // namespace
