/*
 * Checks the shell-link COM object and the COM runtime calls around it. A Link is created through
 * CoCreateInstance and then used through both IShellLinkW and IPersistFile. Saving writes a
 * line-based text file that starts with "KQLNK 1" under the machine root, and loading reads it
 * back through a path of different case. ShellLinkTest wraps each test in
 * CoInitialize/CoUninitialize. Other tests cover refused values, a fact switch that makes creation
 * fail, save and load errors, the initialisation rules of CoCreateInstance, and BSTR/VARIANT
 * lifetime.
 */
#include <gtest/gtest.h>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

// A shell link made the way the installer makes one.
struct Link {
    // Both pointers stay null unless creation and QueryInterface succeed; the destructor releases
    // only the non-null ones.
    IShellLinkW *link = nullptr;
    IPersistFile *file = nullptr;
    // Starts as E_FAIL so it shows a failure until CoCreateInstance has returned.
    HRESULT created = E_FAIL;
    Link() {
        created = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void **>(&link));
        // IPersistFile is requested only from a live object; if creation failed, file stays null.
        if (SUCCEEDED(created)) {
            link->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file));
        }
    }
    ~Link() {
        if (file != nullptr) {
            file->Release();
        }
        if (link != nullptr) {
            link->Release();
        }
    }
};

class ShellLinkTest : public ::testing::Test {
  protected:
    // root_ is built with the fixture, before SetUp runs, so the machine root exists before COM is
    // initialised.
    void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
    void TearDown() override { CoUninitialize(); }
    ScopedMachineRoot root_;
};

TEST_F(ShellLinkTest, RoundTripKeepsEveryField) {
    // The tab and non-ASCII text must survive the round trip; only line breaks are refused.
    std::u16string description = u"Orvant 矿场 = tab\there";
    {
        Link made;
        ASSERT_EQ(made.created, S_OK);
        ASSERT_NE(made.file, nullptr);
        EXPECT_EQ(made.link->SetPath(u"C:\\Program Files\\kqvelmora\\Program\\kqvelmora.exe"),
                  S_OK);
        EXPECT_EQ(made.link->SetShowCmd(SW_SHOWMINIMIZED), S_OK);
        EXPECT_EQ(made.link->SetIconLocation(u"C:\\icons\\a.ico", -3), S_OK);
        EXPECT_EQ(made.link->SetWorkingDirectory(u"C:\\Program Files\\kqvelmora"), S_OK);
        EXPECT_EQ(made.link->SetArguments(u"-startfrom:desktop \"a=b\""), S_OK);
        EXPECT_EQ(made.link->SetDescription(description.c_str()), S_OK);
        // After any setter the link reports dirty (S_OK); after a successful Save it reports
        // S_FALSE.
        EXPECT_EQ(made.file->IsDirty(), S_OK);
        ASSERT_EQ(SHCreateDirectoryExW(nullptr, u"C:\\Users\\test\\Desktop", nullptr), 0);
        ASSERT_EQ(made.file->Save(u"C:\\Users\\test\\Desktop\\OrvantMines.lnk", TRUE), S_OK);
        EXPECT_EQ(made.file->IsDirty(), S_FALSE);
    }
    // The inner block has already released the writer, so the file is read only after the object
    // is gone.
    std::string text =
        compat::testing::read_file(root_.host("drives/c/Users/test/Desktop/OrvantMines.lnk"));
    EXPECT_EQ(text.rfind("KQLNK 1\n", 0), 0u);
    // Each field is stored as its own Name=value line, and quotes in the value are kept as they
    // were.
    EXPECT_NE(text.find("\nArguments=-startfrom:desktop \"a=b\"\n"), std::string::npos);

    Link read;
    // Every path component differs in case from the saved path, yet Load still finds the file.
    ASSERT_EQ(read.file->Load(u"c:\\users\\TEST\\desktop\\orvantmines.lnk", STGM_READ), S_OK);
    WCHAR buffer[MAX_PATH];
    EXPECT_EQ(read.link->GetPath(buffer, MAX_PATH, nullptr, SLGP_RAWPATH), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"C:\\Program Files\\kqvelmora\\Program\\kqvelmora.exe");
    EXPECT_EQ(read.link->GetArguments(buffer, MAX_PATH), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"-startfrom:desktop \"a=b\"");
    EXPECT_EQ(read.link->GetWorkingDirectory(buffer, MAX_PATH), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"C:\\Program Files\\kqvelmora");
    int icon = 0;
    EXPECT_EQ(read.link->GetIconLocation(buffer, MAX_PATH, &icon), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"C:\\icons\\a.ico");
    EXPECT_EQ(icon, -3);
    int show = 0;
    EXPECT_EQ(read.link->GetShowCmd(&show), S_OK);
    EXPECT_EQ(show, SW_SHOWMINIMIZED);
    EXPECT_EQ(read.link->GetDescription(buffer, MAX_PATH), S_OK);
    EXPECT_EQ(std::u16string(buffer), description);
    // A short buffer gets the start of the text.
    EXPECT_EQ(read.link->GetPath(buffer, 4, nullptr, 0), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"C:\\");

    auto calls = root_.calls();
    bool saved = false;
    for (const auto &line : calls) {
        // The call log records Save as a three-field line, with the method name first and the path
        // as passed second.
        saved = saved || (line.size() == 3 && line[0] == "IPersistFile::Save" &&
                          line[1] == "C:\\Users\\test\\Desktop\\OrvantMines.lnk");
    }
    EXPECT_TRUE(saved);
}

TEST_F(ShellLinkTest, LineBreaksInValuesAreRefused) {
    Link made;
    ASSERT_EQ(made.created, S_OK);
    // Each field is stored on one line, so a CR or LF in any value would split the record; every
    // setter rejects them.
    for (const char16_t *bad : {u"a\nb", u"a\rb", u"\r\n"}) {
        EXPECT_EQ(made.link->SetPath(bad), E_INVALIDARG);
        EXPECT_EQ(made.link->SetArguments(bad), E_INVALIDARG);
        EXPECT_EQ(made.link->SetDescription(bad), E_INVALIDARG);
        EXPECT_EQ(made.link->SetWorkingDirectory(bad), E_INVALIDARG);
        EXPECT_EQ(made.link->SetIconLocation(bad, 0), E_INVALIDARG);
    }
    EXPECT_EQ(made.link->SetPath(nullptr), E_INVALIDARG);
    std::u16string long_path(MAX_PATH, u'a');
    // A path of exactly MAX_PATH characters is refused.
    EXPECT_EQ(made.link->SetPath(long_path.c_str()), E_INVALIDARG);
}

TEST_F(ShellLinkTest, SwitchMakesCreationFail) {
    // With this fact set, creation fails and link stays null, so no IPersistFile is queried.
    root_.set_fact("shell", "shelllink_fail", "1");
    Link made;
    EXPECT_TRUE(FAILED(made.created));
    EXPECT_EQ(made.link, nullptr);
}

TEST_F(ShellLinkTest, SaveAndLoadFailures) {
    Link made;
    made.link->SetPath(u"C:\\x.exe");
    // The missing directory gives path-not-found, the Z: drive gives access-denied, and the
    // missing file gives file-not-found, each wrapped with HRESULT_FROM_WIN32.
    EXPECT_EQ(made.file->Save(u"C:\\missing\\a.lnk", TRUE),
              HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(made.file->Save(u"Z:\\tmp\\a.lnk", TRUE), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(made.file->Load(u"C:\\none.lnk", STGM_READ),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    compat::testing::write_file(root_.host("drives/c/bad.lnk"),
                                "KQLNK 1\nPath=C:\\a\nColour=red\n");
    // The unknown Colour key makes the whole load fail with E_FAIL.
    EXPECT_EQ(made.file->Load(u"C:\\bad.lnk", STGM_READ), E_FAIL);
    // A failed load keeps what was set.
    WCHAR buffer[MAX_PATH];
    made.link->GetPath(buffer, MAX_PATH, nullptr, 0);
    EXPECT_EQ(std::u16string(buffer), u"C:\\x.exe");
}

TEST(ComTest, CreationNeedsAnInitialisedThread) {
    ScopedMachineRoot root;
    void *object = nullptr;
    EXPECT_EQ(
        CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, &object),
        CO_E_NOTINITIALIZED);
    EXPECT_EQ(OleInitialize(nullptr), S_OK);
    // OleInitialize already initialised the thread, so CoInitialize returns S_FALSE, and asking
    // for multithreaded mode now fails with RPC_E_CHANGED_MODE.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    // The class exists but does not provide IShellDispatch, so the result is E_NOINTERFACE and
    // object stays null.
    EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellDispatch,
                               &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // The S_FALSE CoInitialize still needs this matching CoUninitialize; only after both calls
    // does creation fail again.
    CoUninitialize();
    OleUninitialize();
    EXPECT_EQ(
        CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, &object),
        CO_E_NOTINITIALIZED);
}

TEST(ComTest, BstrAndVariant) {
    BSTR text = SysAllocString(u"从「开始」");
    ASSERT_NE(text, nullptr);
    // Length counts UTF-16 units without the terminator: 5 units, with a 0 at index 5.
    EXPECT_EQ(SysStringLen(text), 5u);
    EXPECT_EQ(text[5], 0);
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    v.vt = VT_BSTR;
    v.bstrVal = text;
    EXPECT_EQ(VariantClear(&v), S_OK);  // frees the string (ASan would see a leak otherwise)
    EXPECT_EQ(v.vt, VT_EMPTY);
    // A null source gives a null BSTR, and a null BSTR has length 0.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
}

}  // namespace
