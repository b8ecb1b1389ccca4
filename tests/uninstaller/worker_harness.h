// Runs the uninstall worker in a child process, as the copy's UI thread
// does: the hidden window, a message loop, a listener that writes what it
// is told to a file the test reads. Each case gets a fresh process, so the
// product's process-wide folder layout is worked out for its own root.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"
#include "uninstall_app.h"

namespace uninstall_test {

struct WorkerSetup {
    bool silent = false;
    std::u16string install_dir;
    std::u16string own_dir;
    // Called in the listener at each progress value; what it gives is
    // written as a line of its own.
    std::function<std::string(int)> on_progress;
};

struct WorkerResult {
    int exit_code = -1;
    std::vector<std::string> lines;
};

class FileListener : public IUninstallEvent {
  public:
    FileListener(std::string path, const WorkerSetup &setup)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)),
          setup_(setup) {}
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
        if (setup_.on_progress) {
            std::string note = setup_.on_progress(progress);
            if (!note.empty()) {
                line(note);
            }
        }
        return S_OK;
    }
    HRESULT OnUninstallFinish(int result) override {
        line("finish " + std::to_string(result));
        PostQuitMessage(0);
        return S_OK;
    }
    HRESULT OnUninstallMessage(const char16_t *, int, int, int *) override { return S_OK; }

  private:
    int fd_;
    const WorkerSetup &setup_;
};

inline std::string hex(HRESULT code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

inline WorkerResult run_worker(const compat::testing::ScopedMachineRoot &root,
                               const WorkerSetup &setup) {
    const std::string log = root.host("worker.lines");
    ::unlink(log.c_str());
    pid_t child = fork();
    if (child == 0) {
        FileListener listener(log, setup);
        CUninstallApplication &app = CUninstallApplication::GetInstance();
        app.SetInstallDir(setup.install_dir);
        app.SetSilentSwitch(setup.silent ? u"/S" : u"");
        if (!setup.own_dir.empty()) {
            app.SetOwnDir(setup.own_dir);
        }
        app.AddListener(&listener);
        listener.line("start " + hex(app.StartWorker()));
        listener.line("again " + hex(app.StartWorkerThread(setup.install_dir)));
        static bool expired = false;
        UINT_PTR watchdog = SetTimer(nullptr, 0, compat::testing::kMustFinishWaitMs,
                                     [](HWND, UINT, UINT_PTR, DWORD) {
                                         expired = true;
                                         PostQuitMessage(1);
                                     });
        MSG msg{};
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            DispatchMessageW(&msg);
        }
        KillTimer(nullptr, watchdog);
        WaitForSingleObject(app.WorkerThread(), compat::testing::kMustFinishWaitMs);
        _exit(expired ? 3 : 0);
    }
    WorkerResult result;
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    std::string text = compat::testing::read_file(log);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        result.lines.push_back(text.substr(start, end - start));
    }
    return result;
}

}  // namespace uninstall_test
