/*
 * Exercises the shell, dialog and security parts of the compat layer against a ScopedMachineRoot.
 * Machine facts set with set_fact choose the answers, and the root's calls and ui logs record what
 * each API did. A host path under the root mirrors a drive letter: C:\Desktop lives at
 * drives/c/Desktop on the host, and the tests check real files there with stat. Taskbar pinning
 * goes through shell_taskbar_pin/unpin, Start Menu unpinning through the IShellDispatch object
 * chain, and dialogs, tray icons and ACL changes through their Win32 entry points. Each answer is
 * then matched against the logged record.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

// Host folder, relative to the machine root, where a successful taskbar pin puts its copy of the
// link and from which unpin deletes it.
constexpr char kTaskbar[] =
    "drives/c/Users/test/AppData/Roaming/Microsoft/Internet Explorer/Quick Launch/User "
    "Pinned/TaskBar";
// Host Start Menu pin folder; the dispatch tests write a link here themselves and expect the unpin
// verb to delete it.
constexpr char kStartMenu[] =
    "drives/c/Users/test/AppData/Roaming/Microsoft/Internet Explorer/Quick Launch/User "
    "Pinned/StartMenu";

// True when stat succeeds on a host path, so file checks go straight to the host rather than
// through the compat layer.
bool exists(const std::string &host) {
    struct stat st;
    return ::stat(host.c_str(), &st) == 0;
}

TEST(ShellPinTest, TaskbarVerbsByVersion) {
    struct Case {
        const char *version;
        INT_PTR pin;
        bool pinned;
    };
    // Versions 6.1 and 10.0 pin and answer 42; 6.0 and 5.1 answer 31 and leave no copy in the
    // taskbar folder.
    for (const Case &c : {Case{"6.1", 42, true}, Case{"10.0", 42, true}, Case{"6.0", 31, false},
                          Case{"5.1", 31, false}}) {
        SCOPED_TRACE(c.version);
        ScopedMachineRoot root;
        root.set_fact("os", "version", c.version);
        compat::testing::make_dirs(root.host("drives/c/Desktop"));
        // The link holds a fixed marker so the pinned copy can be compared with it byte for byte.
        compat::testing::write_file(root.host("drives/c/Desktop/OrvantMines.lnk"), "KQLNK 1\n");
        EXPECT_EQ(compat::shell_taskbar_pin(u"C:\\Desktop\\OrvantMines.lnk"), c.pin);
        std::string pin = root.host(kTaskbar) + "/OrvantMines.lnk";
        EXPECT_EQ(exists(pin), c.pinned);
        if (c.pinned) {
            EXPECT_EQ(compat::testing::read_file(pin), "KQLNK 1\n");
        }
        // Unpin answers the same code as pin for every version in the table, and afterwards no
        // pinned copy is left either way.
        EXPECT_EQ(compat::shell_taskbar_unpin(u"C:\\Desktop\\OrvantMines.lnk"), c.pin);
        EXPECT_FALSE(exists(pin));
        // Unpinning removes only the pinned copy; the original desktop link must survive.
        EXPECT_TRUE(exists(root.host("drives/c/Desktop/OrvantMines.lnk")));
        auto calls = root.calls();
        ASSERT_GE(calls.size(), 2u);
        // The two newest calls log entries are the pin, then the unpin, and the unpin entry ends
        // with its numeric result.
        EXPECT_EQ(calls[calls.size() - 2][0], "taskbarpin");
        EXPECT_EQ(calls.back()[0], "taskbarunpin");
        EXPECT_EQ(calls.back().back(), std::to_string(c.pin));
    }
}

TEST(ShellPinTest, MissingLinkGivesFileNotFound) {
    ScopedMachineRoot root;
    // With no link on disk both calls answer 2, the file-not-found code, and no os version fact is
    // set.
    EXPECT_EQ(compat::shell_taskbar_pin(u"C:\\none.lnk"), 2);
    EXPECT_EQ(compat::shell_taskbar_unpin(u"C:\\none.lnk"), 2);
}

// The uninstaller's walk: NameSpace(folder) -> ParseName(file) -> Verbs -> DoIt.
HRESULT unpin_from_start_menu(const std::u16string &folder, const std::u16string &file,
                              std::vector<std::u16string> &names) {
    // A CoCreateInstance failure is returned as is, so COM must already be initialised; the tests
    // pair CoInitialize with CoUninitialize around each use.
    IShellDispatch *shell = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_Shell, nullptr, CLSCTX_SERVER, IID_IShellDispatch,
                                  reinterpret_cast<void **>(&shell));
    if (FAILED(hr)) {
        return hr;
    }
    // NameSpace takes the folder as a VARIANT holding a BSTR, and VariantClear frees that BSTR
    // once the call returns.
    VARIANT dir;
    VariantInit(&dir);
    dir.vt = VT_BSTR;
    dir.bstrVal = SysAllocString(folder.c_str());
    Folder *f = nullptr;
    hr = shell->NameSpace(dir, &f);
    VariantClear(&dir);
    // Only the Folder is needed from here on, so the dispatch object is released straight away.
    shell->Release();
    // A folder that cannot be resolved leaves f null, which is reported as E_FAIL whatever hr
    // holds.
    if (f == nullptr) {
        return E_FAIL;
    }
    BSTR name = SysAllocString(file.c_str());
    FolderItem *item = nullptr;
    f->ParseName(name, &item);
    SysFreeString(name);
    f->Release();
    // ParseName leaves item null for a file that is not in the folder, which also ends as E_FAIL.
    if (item == nullptr) {
        return E_FAIL;
    }
    FolderItemVerbs *verbs = nullptr;
    item->Verbs(&verbs);
    item->Release();
    LONG count = 0;
    verbs->get_Count(&count);
    // S_FALSE stays the answer when no verb matches, so a caller can tell an item with nothing to
    // unpin from a missing item.
    hr = S_FALSE;
    for (LONG i = 0; i < count; ++i) {
        VARIANT index;
        VariantInit(&index);
        index.vt = VT_I4;
        index.lVal = i;
        FolderItemVerb *verb = nullptr;
        verbs->Item(index, &verb);
        BSTR verb_name = nullptr;
        verb->get_Name(&verb_name);
        // Every verb name is appended, whether it matches or not, so a test sees exactly what the
        // shell offered; the BSTR is copied by its length, then freed.
        names.emplace_back(verb_name, SysStringLen(verb_name));
        SysFreeString(verb_name);
        // A verb matches when it contains the Chinese or the English unpin text; if several
        // matched, hr would hold the last DoIt result.
        if (names.back().find(u"从「开始」菜单解锁") != std::u16string::npos ||
            names.back().find(u"Unpin from Start Menu") != std::u16string::npos) {
            hr = verb->DoIt();
        }
        verb->Release();
    }
    verbs->Release();
    return hr;
}

TEST(ShellDispatchTest, StartMenuPinOffersUnpinInTheShellsLanguage) {
    struct Case {
        const char *language;
        std::u16string verb;
    };
    for (const Case &c :
         {Case{"en", u"Unpin from Start Menu"}, Case{"zh", u"从「开始」菜单解锁"}}) {
        // Each language gets a fresh root, and verb_language picks which name the shell gives its
        // unpin verb.
        ScopedMachineRoot root;
        root.set_fact("shell", "verb_language", c.language);
        // COM is initialised at the start of each iteration and released at its end, because the
        // helper needs it.
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        compat::testing::make_dirs(root.host(kStartMenu));
        std::string pin = root.host(kStartMenu) + "/OrvantMines.lnk";
        compat::testing::write_file(pin, "KQLNK 1\n");
        std::vector<std::u16string> names;
        EXPECT_EQ(unpin_from_start_menu(u"C:\\Users\\test\\AppData\\Roaming\\Microsoft\\Internet "
                                        u"Explorer\\Quick Launch\\User Pinned\\StartMenu",
                                        u"OrvantMines.lnk", names),
                  S_OK);
        // A pinned Start Menu item offers exactly one verb, and invoking that verb deletes the
        // pinned file.
        EXPECT_EQ(names, std::vector<std::u16string>{c.verb});
        EXPECT_FALSE(exists(pin));
        CoUninitialize();
    }
}

TEST(ShellDispatchTest, OtherItemsOfferNoVerbAndMissingOnesNoItem) {
    ScopedMachineRoot root;
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    compat::testing::make_dirs(root.host("drives/c/Desktop"));
    compat::testing::write_file(root.host("drives/c/Desktop/a.lnk"), "KQLNK 1\n");
    std::vector<std::u16string> names;
    // A link outside the pin folder offers no verbs, so the walk returns S_FALSE, records no names
    // and leaves the file in place.
    EXPECT_EQ(unpin_from_start_menu(u"C:\\Desktop", u"a.lnk", names), S_FALSE);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(exists(root.host("drives/c/Desktop/a.lnk")));
    // A missing item and a missing folder both end as E_FAIL, the first through ParseName and the
    // second through NameSpace.
    EXPECT_EQ(unpin_from_start_menu(u"C:\\Desktop", u"b.lnk", names), E_FAIL);
    EXPECT_EQ(unpin_from_start_menu(u"C:\\Nowhere", u"a.lnk", names), E_FAIL);
    CoUninitialize();
}

TEST(DialogTest, MessageBoxIsRecordedAndAnswered) {
    ScopedMachineRoot root;
    // With no message_box fact, the box answers IDOK, which is logged as 1.
    EXPECT_EQ(MessageBoxW(nullptr, u"安装程序已经运行！", u"安装程序", MB_OK), IDOK);
    root.set_fact("dialogs", "message_box", "7");
    // Setting the fact to 7 makes later boxes answer IDNO; the null caption is logged as Error,
    // and MB_YESNO | MB_ICONERROR is logged as 0x14.
    EXPECT_EQ(MessageBoxW(nullptr, u"a\tb", nullptr, MB_YESNO | MB_ICONERROR), IDNO);
    auto ui = root.ui();
    ASSERT_EQ(ui.size(), 2u);
    // Each ui entry holds the function, the text, the caption, the style in hex and the answer.
    EXPECT_EQ(ui[0], (std::vector<std::string>{"MessageBoxW", "安装程序已经运行！", "安装程序",
                                               "0x0", "1"}));
    EXPECT_EQ(ui[1], (std::vector<std::string>{"MessageBoxW", "a\tb", "Error", "0x14", "7"}));
}

TEST(DialogTest, FolderBrowserGivesTheConfiguredFolderOrCancel) {
    ScopedMachineRoot root;
    WCHAR display[MAX_PATH] = {};
    BROWSEINFOW info{};
    info.lpszTitle = u"缓存的目录：";
    info.pszDisplayName = display;
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
    EXPECT_EQ(SHBrowseForFolderW(&info), nullptr);  // nothing configured: cancelled

    compat::testing::make_dirs(root.host("drives/c/Cache Here"));
    // The configured folder is given in lower case, and the answer comes back in the case the
    // directory has on disk, with its last component in pszDisplayName.
    root.set_fact("dialogs", "browse_folder", "c:\\cache here");
    PIDLIST_ABSOLUTE pidl = SHBrowseForFolderW(&info);
    ASSERT_NE(pidl, nullptr);
    WCHAR path[MAX_PATH];
    EXPECT_TRUE(SHGetPathFromIDListW(pidl, path));
    EXPECT_EQ(std::u16string(path), u"C:\\Cache Here");
    EXPECT_EQ(std::u16string(display), u"Cache Here");
    // The returned ID list belongs to the caller and is freed with CoTaskMemFree.
    CoTaskMemFree(pidl);

    // This flag value is refused with ERROR_INVALID_PARAMETER and leaves no ui entry, as the count
    // of two below shows.
    info.ulFlags = 0x1000;
    EXPECT_EQ(SHBrowseForFolderW(&info), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    auto ui = root.ui();
    ASSERT_EQ(ui.size(), 2u);
    // The cancelled call logs its title, the three flags combined as 0x51 and an empty result; the
    // successful call's entry ends with the chosen path.
    EXPECT_EQ(ui[0], (std::vector<std::string>{"SHBrowseForFolderW", "缓存的目录：", "0x51", ""}));
    EXPECT_EQ(ui[1].back(), "C:\\Cache Here");
}

TEST(DialogTest, TrayIconIsRecordedWithAFailureSwitch) {
    ScopedMachineRoot root;
    NOTIFYICONDATAW data{};
    // cbSize must match the structure; the value 500 set further down is refused.
    data.cbSize = sizeof data;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = 1025;
    std::u16string tip = u"VelmoraCustom";
    std::copy(tip.begin(), tip.end(), data.szTip);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    // notify_icon_fail turns later calls into failures that are still logged, ending in failed
    // instead of ok.
    root.set_fact("shell", "notify_icon_fail", "1");
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data));
    // An unknown message and a wrong cbSize both fail without a ui entry, so only the add and the
    // delete are recorded.
    EXPECT_FALSE(Shell_NotifyIconW(7, &data));
    data.cbSize = 500;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
    auto ui = root.ui();
    ASSERT_EQ(ui.size(), 2u);
    // The flags NIF_MESSAGE | NIF_ICON | NIF_TIP appear as 0x7, followed by the callback message,
    // the tip and the outcome.
    EXPECT_EQ(ui[0], (std::vector<std::string>{"Shell_NotifyIconW", "NIM_ADD", "0", "0x7", "1025",
                                               "", "VelmoraCustom", "ok"}));
    EXPECT_EQ(ui[1][1], "NIM_DELETE");
    EXPECT_EQ(ui[1].back(), "failed");
}

TEST(SecurityTest, EveryoneFullControlIsRecordedAndOpensTheFolder) {
    ScopedMachineRoot root;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Under an empty root, a path whose parent is missing answers ERROR_PATH_NOT_FOUND, and a
    // missing leaf answers ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(
        GetNamedSecurityInfoW(u"C:\\Program Files\\kq", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd),
        ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetNamedSecurityInfoW(u"C:\\kq", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
              ERROR_FILE_NOT_FOUND);
    // The folder starts as owner-only, 0700, so the later check can see the ACL change on the host
    // mode.
    compat::testing::make_dirs(root.host("drives/c/kq"));
    ::chmod(root.host("drives/c/kq").c_str(), 0700);
    ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\kq", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    WCHAR everyone[] = u"Everyone";
    access.Trustee.ptstrName = everyone;
    PACL fresh = nullptr;
    // One explicit entry and no old ACL build a fresh ACL that grants Everyone GENERIC_ALL.
    ASSERT_EQ(SetEntriesInAclW(1, &access, nullptr, &fresh), ERROR_SUCCESS);
    WCHAR path[] = u"C:\\kq";
    EXPECT_EQ(SetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, fresh, nullptr),
              ERROR_SUCCESS);
    // The built ACL and the descriptor from GetNamedSecurityInfoW are both released with
    // LocalFree, as their Win32 contracts require.
    LocalFree(reinterpret_cast<HLOCAL>(fresh));
    LocalFree(reinterpret_cast<HLOCAL>(sd));
    struct stat st;
    ASSERT_EQ(::stat(root.host("drives/c/kq").c_str(), &st), 0);
    // Full control for Everyone maps to 0777 on the host folder.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    auto calls = root.calls();
    ASSERT_FALSE(calls.empty());
    // The record lists the path, the trustee, GENERIC_ALL as 0x10000000, SET_ACCESS as 2 and
    // SUB_CONTAINERS_AND_OBJECTS_INHERIT as 3.
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"SetNamedSecurityInfoW", "C:\\kq", "Everyone",
                                                      "0x10000000", "2", "3"}));
}

}  // namespace
