#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kqwin32/atl.h"
#include "kqwin32/windows.h"

// The worker's report to the UI thread: sent (the worker waits), wParam the
// kind, lParam the progress value.
inline constexpr UINT WM_UNINSTALL_NOTIFY = 0xB08;
inline constexpr WPARAM UNINSTALL_NOTIFY_PROGRESS = 0x801;
inline constexpr WPARAM UNINSTALL_NOTIFY_BEGIN = 0x802;
inline constexpr WPARAM UNINSTALL_NOTIFY_FINISH = 0x803;
inline constexpr WPARAM UNINSTALL_NOTIFY_MESSAGE = 0x804;

// Failure codes of the uninstaller.
inline constexpr HRESULT UNINSTALL_E_BAD_ARGUMENT = static_cast<HRESULT>(0x86180008);
inline constexpr HRESULT UNINSTALL_E_LOAD_FAILED = static_cast<HRESULT>(0x86180006);
inline constexpr HRESULT UNINSTALL_E_NOT_FOUND = static_cast<HRESULT>(0x8618000A);
inline constexpr HRESULT UNINSTALL_E_UNKNOWN_EVENT = static_cast<HRESULT>(0x8618000C);
inline constexpr HRESULT UNINSTALL_E_EMPTY_FOLDER = static_cast<HRESULT>(0x8618000D);

inline constexpr char16_t kUninstallMutexName[] =
    u"OrvantMinesUninstall{848C2C9E-D4D9-4131-A15F-94652FA80E30}";

// What the worker reports, called on the UI thread.
struct IUninstallEvent {
    virtual HRESULT OnUninstallBegin() = 0;
    virtual HRESULT OnUninstallProgress(int progress, int extra) = 0;
    virtual HRESULT OnUninstallFinish(int result) = 0;
    virtual HRESULT OnUninstallMessage(const char16_t *text, int a, int b, int *result) = 0;

  protected:
    ~IUninstallEvent() = default;
};

// The process's application: start-up of the temporary copy, the hidden
// window the worker reports to, the worker itself and the end of the process.
class CUninstallApplication : public CWindowImpl<CUninstallApplication> {
  public:
    CUninstallApplication() = default;
    ~CUninstallApplication() override = default;

    // The process-wide object, never freed before the process ends.
    static CUninstallApplication &GetInstance();

    BEGIN_MSG_MAP(CUninstallApplication)
    MESSAGE_HANDLER(WM_UNINSTALL_NOTIFY, OnUninstallNotify)
    END_MSG_MAP()

    void OnFinalMessage(HWND) override {}

    // The copy's start after its command line was read: 0 when the message
    // loop should run, non-zero to end at once.
    int Run(std::u16string_view command_line);
    // Ends the process; with flag on 6.0 and later the compatibility values
    // are written again. The own folder goes only when it is the temporary
    // copy's folder.
    [[noreturn]] void Quit(bool flag);

    // Creates the hidden window once (UI thread) and starts the worker on the
    // install folder.
    HRESULT StartWorker();
    // E_FAIL when a worker exists (nothing changes), UNINSTALL_E_EMPTY_FOLDER
    // for an empty folder; else starts it and gives the folder to the product
    // folder layout.
    HRESULT StartWorkerThread(const std::u16string &install_dir);

    void AddListener(IUninstallEvent *listener) { m_listeners.push_back(listener); }
    const std::vector<IUninstallEvent *> &Listeners() const { return m_listeners; }

    bool IsSilent() const;
    void SetInstallDir(std::u16string dir) { m_install_dir = std::move(dir); }
    void SetSilentSwitch(std::u16string value) { m_silent = std::move(value); }
    // Own, engine and skin folder from the own folder.
    void SetOwnDir(std::u16string dir);
    const std::u16string &InstallDir() const { return m_install_dir; }
    const std::u16string &OwnDir() const { return m_own_dir; }
    HANDLE WorkerThread() const { return m_worker_thread; }

    // Loads the three engine libraries by path from the engine folder and
    // initialises them; the code of the last library that failed, else 0.
    HRESULT UiEngineLoader();
    // Writes resource ZIP/204 as "UninstallSkp.zip" into the own folder and
    // unpacks it there; a message box on failure.
    void ExtractSkinPackage();

  private:
    LRESULT OnUninstallNotify(UINT message, WPARAM wParam, LPARAM lParam, BOOL &handled);
    static unsigned WINAPI UninstallWorker(void *parameter);
    void RunWorkerSteps();
    void Notify(WPARAM kind, LPARAM value);

    std::u16string m_install_dir;
    std::u16string m_silent;
    std::u16string m_own_dir;
    std::u16string m_engine_dir;
    std::u16string m_skin_dir;
    std::vector<IUninstallEvent *> m_listeners;
    std::u16string m_worker_install_dir;
    HANDLE m_worker_thread = nullptr;
    HWND m_target = nullptr;
    HANDLE m_mutex = nullptr;

    // The engine's entries, absent when a library did not load.
    HMODULE m_daravi = nullptr;
    HMODULE m_rozivodid = nullptr;
    HMODULE m_didi = nullptr;
};

// True on an NT system of major version 6 or later; and the exact forms.
bool UninstallIsVistaOrLater();
bool UninstallIsVersion(DWORD major, DWORD minor);

// The two DWORD values 1 under HKCU's AppCompat "Persisted" key for the
// running executable: its full path and "SIGN.IE=0<size hex> <file name>".
void WriteCompatibilityValues();

// "%d.%d.%d.%d" of a file's version; "" without one.
std::u16string FileVersionText(const std::u16string &path);
