// The installer's own skin as a person uses it: the engine runs in a forked
// child as the installer program runs it, and a driver in that child types
// into its controls and presses its buttons with the system's messages,
// noting what the window shows for the test to check.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "install_fixture.h"
#include "kqui_controls.h"
#include "paths/quillon_path.h"

extern "C" int Run(const char16_t *, const char16_t *, const char16_t *);
extern "C" int ReleaseUI();

namespace {

using namespace install_test;

// One driver step: true when it is done (a step may wait for the window).
using Step = std::function<bool()>;

std::vector<Step> g_steps;
size_t g_next = 0;
std::string g_notes;  // host path of the notes file

HWND control(const char *id) {
    return KQUI_GetControl("setup", id);
}

std::string text(const char *id) {
    char16_t buffer[512] = {};
    LRESULT n = SendMessageW(control(id), WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buffer));
    return compat::to_utf8(std::u16string(buffer, static_cast<size_t>(n)));
}

void type(const char *id, const char16_t *value) {
    SendMessageW(control(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(value));
}

void click(const char *id) {
    SendMessageW(control(id), BM_CLICK, 0, 0);
}

bool shown(const char *id) {
    return (KQUI_GetControlState(control(id)) & 2) != 0;
}

void note(const std::string &line) {
    std::ofstream(g_notes, std::ios::app) << line << "\n";
}

void CALLBACK drive(HWND, UINT, UINT_PTR, DWORD) {
    while (g_next < g_steps.size() && g_steps[g_next]()) {
        ++g_next;
    }
}

class SetupSkinRoot : public InstallRoot {
  public:
    SetupSkinRoot() {
        CQuillonPath::GetInstance() = CQuillonPath();
        prepare_work();
        prepare_payload();
        for (const char *skin : {"BasicControls.skp", "KQVelmoraSetup.skp"}) {
            write(std::u16string(kWork) + u"Skp\\" + compat::to_utf16(skin),
                  compat::testing::read_file(std::string(KQ_PROJECT_SKINS) + "/" + skin));
        }
    }

    // Runs the engine with the driver's steps in a child; its exit code.
    int run(std::vector<Step> steps) {
        HANDLE event = make_ready_event();
        const std::string notes = host("notes.txt");
        pid_t pid = fork();
        if (pid == 0) {
            g_steps = std::move(steps);
            g_notes = notes;
            Run(kWork, kInstall, u"\"C:\\dl\\KQVelmoraSetup.exe\"");
            SetTimer(nullptr, 0, 20, drive);
            loop_and_exit(ReleaseUI, false);
        }
        int code = wait_child(pid);
        CloseHandle(event);
        return code;
    }

    std::vector<std::string> notes() const {
        std::vector<std::string> out;
        std::ifstream in(host("notes.txt"));
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    compat::testing::RootWaiter waiter{*this};
};

TEST(SetupSkinTest, AFolderIsChosenInstalledWithProgressAndTheClientLeftUnstarted) {
    SetupSkinRoot root;
    const int code = root.run({
        [] {
            note("folder " + text("folder"));
            note(text("space").rfind("Free space on the drive: ", 0) == 0 ? "space shown"
                                                                          : text("space"));
            type("folder", u"");
            click("install");
            note("empty: " + text("message"));
            type("folder", u"C:\\Games\\Velmora");
            click("install");
            note(std::string("progress page ") + (shown("progress") ? "shown" : "hidden"));
            return true;
        },
        [] { return shown("finish"); },
        [] {
            note("bar " + std::to_string(SendMessageW(control("progress"), PBM_GETPOS, 0, 0)));
            note("done: " + text("done"));
            note(std::string("run ") +
                 (SendMessageW(control("run"), BM_GETCHECK, 0, 0) == BST_CHECKED ? "ticked"
                                                                                 : "clear"));
            click("run");  // the person does not want the client now
            click("finish");
            return true;
        },
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(root.notes(), (std::vector<std::string>{
                                "folder " + compat::to_utf8(kInstall), "space shown",
                                "empty: Choose an install folder.", "progress page shown",
                                "bar 10000", "done: VelmoraCustom is installed.", "run ticked"}));
    EXPECT_TRUE(exists(u"C:\\Games\\Velmora\\uninstall.exe"));
    EXPECT_FALSE(exists(std::u16string(kInstall) + u"\\uninstall.exe"));
    EXPECT_TRUE(root.stub_calls("KQVelmora.exe").empty());
}

// Enter pressed twice on the finish page (a person, or a second key repeat)
// starts the client once.
TEST(SetupSkinTest, FinishPressedTwiceStartsTheClientOnce) {
    SetupSkinRoot root;
    const int code = root.run({
        [] {
            click("install");
            return true;
        },
        [] { return shown("finish"); },
        [] {
            click("finish");
            click("finish");
            return true;
        },
    });
    EXPECT_EQ(code, 0);
    // The client starts on its own time: wait for the first, then give a
    // second one the time it would take.
    EXPECT_TRUE(compat::testing::wait_until(
        [&] { return !root.stub_calls("KQVelmora.exe").empty(); }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(root.stub_calls("KQVelmora.exe").size(), 1u);
}

TEST(SetupSkinTest, AFailedInstallIsShownInWordsAndEndsWithOne) {
    SetupSkinRoot root;
    ASSERT_TRUE(DeleteFileW(u"C:\\Setup\\Program\\zlib1.dll"));
    const int code = root.run({
        [] {
            click("install");
            return true;
        },
        [] { return shown("finish"); },
        [] {
            note("done: " + text("done"));
            note(std::string("run ") + (shown("run") ? "shown" : "hidden"));
            click("finish");
            return true;
        },
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(
        root.notes(),
        (std::vector<std::string>{
            "done: The installation failed. Try again, or choose another folder.", "run hidden"}));
    EXPECT_TRUE(root.stub_calls("KQVelmora.exe").empty());
}

}  // namespace
