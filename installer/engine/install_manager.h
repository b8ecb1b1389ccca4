// The installer engine's hidden window and the owner of the installation:
// waits for the product payload, runs the install worker once and reports
// progress (out of 10000) and state to its listeners on the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kqwin32/atl.h"
#include "kqwin32/windows.h"

enum InstallState : int32_t {
    INSTALL_IDLE = 0,
    INSTALL_RUNNING = 1,
    INSTALL_FINISHED = 3,
    INSTALL_FAILED = 4,
};

inline constexpr UINT WM_INSTALL_PROGRESS = 2024;
inline constexpr UINT WM_INSTALL_STATE = 2025;
inline constexpr UINT_PTR INSTALL_POLL_TIMER = 210;
inline constexpr UINT INSTALL_POLL_MS = 100;

struct IInstallEvent {
    virtual void OnStateChanged(int32_t state) = 0;
    virtual void OnProgressChanged(int32_t progress) = 0;

  protected:
    ~IInstallEvent() = default;
};

class InstallManager : public CWindowImpl<InstallManager> {
  public:
    // Creates the hidden window, a child of the desktop window.
    InstallManager();
    ~InstallManager() override;

    // The process-wide manager, made on first use on the UI thread.
    static InstallManager &GetInstance();

    void Init(const std::u16string &work_dir, const std::u16string &install_dir);
    // Ignored once an installation has started: the worker reads the folders.
    void SetInstallDir(const std::u16string &folder);
    void SetSilent(bool silent) { m_silent = silent; }
    bool IsSilent() const { return m_silent; }

    void AddListener(IInstallEvent *listener);
    void NotifyState(int32_t state);
    void NotifyProgress(int32_t progress);

    // The script's StartInstall: nothing unless idle.
    void Start();
    void RemovePreInstallDir();
    void RunProgram();
    // install folder + "\program\kqvelmora.exe", of the current install
    // folder.
    std::u16string GetMainProgramPath() const;

    const std::u16string &GetInstallDir() const { return m_install; }
    const std::u16string &GetDefaultInstallDir() const { return m_default_install; }
    const std::u16string &GetPreInstallDir() const { return m_pre_install; }
    const std::u16string &GetWorkDir() const { return m_work; }
    int32_t GetState() const { return m_state.load(); }
    int32_t GetProgress() const { return m_progress; }

    // The install sequence, on the worker thread.
    void RunWorker();
    // The worker thread's body: RunWorker, then the manager is no longer used.
    void RunWorkerThread();

    BEGIN_MSG_MAP(InstallManager)
    MESSAGE_HANDLER(WM_TIMER, OnTimer)
    MESSAGE_HANDLER(WM_INSTALL_PROGRESS, OnProgressMessage)
    MESSAGE_HANDLER(WM_INSTALL_STATE, OnStateMessage)
    END_MSG_MAP()

  private:
    LRESULT OnTimer(UINT message, WPARAM wParam, LPARAM lParam, BOOL &handled);
    LRESULT OnProgressMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL &handled);
    LRESULT OnStateMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL &handled);
    void OnPollTimer();
    void Post(UINT message, int32_t value);
    // The copy step; false when a row failed.
    bool CopyStep();

    uint8_t m_seen = 0;
    int32_t m_progress = 0;
    std::atomic<int32_t> m_state{INSTALL_IDLE};
    std::u16string m_work;
    std::u16string m_install;
    std::u16string m_default_install;
    std::u16string m_pre_install;
    std::vector<IInstallEvent *> m_listeners;
    bool m_silent = false;
    std::atomic<bool> m_worker_started{false};
    std::atomic<bool> m_worker_running{false};
};

// The ACL of folder replaced by one entry: Everyone, full control, inherited
// by files and folders. Nothing when the DACL cannot be read.
void GrantEveryoneFullControl(const std::u16string &folder);
// Terminates the first process named "kqvelmora.exe" (without case): 0, or 1
// when none runs.
int KillMainProgram();
// Runs install + "\program\QuillonFW.exe" once per firewall row, hidden,
// waiting for each; nothing when that program is missing.
void RunFirewallHelper(const std::u16string &install_dir);
// [SetUp] FinishTime of install + "\Profiles\config.ini": seconds since 1970
// as a signed 32-bit number.
void WriteFinishTime(const std::u16string &install_dir);
// The running program's file version, "a.b.c.d"; "" when it has none.
std::u16string GetProgramVersion();
// True when "silent" appears after the program's own path in a command line.
bool IsSilentCommandLine(std::u16string_view command_line);
