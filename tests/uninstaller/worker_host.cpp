// Runs the uninstall worker as the copy's UI thread does (the hidden window,
// a message loop) in a process of its own, with a listener that writes what
// it is told to a file the test reads.
//   worker_host <lines file> <install folder> [--silent] [--own <folder>]
//               [--count-clients-at <progress>]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kqwin32/processes.h"
#include "kqwin32/testing.h"
#include "kqwin32/windows.h"
#include "uninstall_app.h"

namespace {

// Appends each event the worker reports as one text line to the file the harness names. The
// harness deletes that file before spawning, so it holds only this run.
class FileListener : public IUninstallEvent {
  public:
    FileListener(const char *path, int count_at)
        : fd_(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)), count_at_(count_at) {}
    void line(const std::string &text) {
        std::string l = text + "\n";
        (void)!::write(fd_, l.data(), l.size());
    }
    HRESULT OnUninstallBegin() override {
        line("begin");
        return S_OK;
    }
    HRESULT OnUninstallProgress(int progress, int extra) override {
        line("progress " + std::to_string(progress) + " " + std::to_string(extra));
        // A one-shot check: count_at_ is reset so a repeated value such as the second "progress
        // 70" writes no second "clients" line.
        if (progress == count_at_) {
            count_at_ = -1;
            line("clients " + std::to_string(Clients()));
        }
        return S_OK;
    }
    HRESULT OnUninstallFinish(int result) override {
        line("finish " + std::to_string(result));
        // Ends main's GetMessageW loop, and main then returns 0 unless the watchdog fired first.
        PostQuitMessage(0);
        return S_OK;
    }
    HRESULT OnUninstallMessage(const char16_t *, int, int, int *) override { return S_OK; }

  private:
    // The clients still running, once the worker's kill had time to land.
    static size_t Clients() {
        size_t count = 0;
        // Polls up to 500 times, 10 ms apart (about 5 s), until fewer than two clients remain. If
        // the kill never lands, it returns 2.
        for (int i = 0; i < 500; ++i) {
            count = 0;
            for (const auto &p : compat::processes_in_root(std::getenv("KQ_MACHINE_ROOT"))) {
                count += compat::equal_without_case(p.name, u"KQVelmora.exe") ? 1 : 0;
            }
            if (count < 2) {
                break;
            }
            ::usleep(10000);
        }
        return count;
    }

    int fd_;
    int count_at_;
};

std::string hex(HRESULT code) {
    char text[16];
    // Always eight upper-case hex digits, for example E_FAIL gives "0x80004005".
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        // Both the lines file and the install folder are required.
        return 2;
    }
    bool silent = false;
    std::u16string own;
    int count_at = -1;
    // Unknown options are skipped, and so is an option whose value is missing.
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--silent") == 0) {
            silent = true;
        } else if (std::strcmp(argv[i], "--own") == 0 && i + 1 < argc) {
            own = compat::to_utf16(argv[++i]);
        } else if (std::strcmp(argv[i], "--count-clients-at") == 0 && i + 1 < argc) {
            count_at = std::atoi(argv[++i]);
        }
    }
    const std::u16string install = compat::to_utf16(argv[2]);
    FileListener listener(argv[1], count_at);
    CUninstallApplication &app = CUninstallApplication::GetInstance();
    app.SetInstallDir(install);
    app.SetSilentSwitch(silent ? u"/S" : u"");
    if (!own.empty()) {
        app.SetOwnDir(own);
    }
    app.AddListener(&listener);
    listener.line("start " + hex(app.StartWorker()));
    listener.line("again " + hex(app.StartWorkerThread(install)));
    // The timer callback is a captureless lambda, so the flag it sets must be static rather than
    // captured.
    static bool expired = false;
    // If the worker never finishes, this ends the loop after kMustFinishWaitMs, and main returns
    // 3.
    UINT_PTR watchdog =
        SetTimer(nullptr, 0, compat::testing::kMustFinishWaitMs, [](HWND, UINT, UINT_PTR, DWORD) {
            expired = true;
            PostQuitMessage(1);
        });
    MSG msg{};
    // Stops on WM_QUIT (0) and also on an error (-1).
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
    }
    KillTimer(nullptr, watchdog);
    // Bounded, so a stuck worker thread cannot keep the host from exiting.
    WaitForSingleObject(app.WorkerThread(), compat::testing::kMustFinishWaitMs);
    return expired ? 3 : 0;
}
