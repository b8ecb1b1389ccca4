// The installer's scripting object "Marvane.LuaSetup.obj": starts the
// installation, answers the skin's questions and fires the install events.
#pragma once

#include <string>

#include "events/lua_multi_event_container.h"
#include "install_manager.h"
#include "kqui.h"

class LuaInstallApp : public IInstallEvent {
  public:
    // The process-wide object, never destroyed.
    static LuaInstallApp &GetInstance();
    // The engine's factory for the global object.
    static void *Factory(void *user);
    // The 19 methods, in table order, ending with an empty entry.
    static const KQLRT_METHOD *Methods();

    void OnStateChanged(int32_t state) override;
    void OnProgressChanged(int32_t progress) override;

    CLuaMultiEventContainer &events() { return m_events; }
    // The InstallPath found by DetectOldVersion ("" when none).
    std::u16string &old_install_path() { return m_old_install_path; }

  private:
    LuaInstallApp() = default;
    CLuaMultiEventContainer m_events;
    std::u16string m_old_install_path;
};

// Version texts split at runs of dots, at most four digit-only parts, the
// missing ones 0. 1, 0 or -1 by the first differing part; -1 for a missing
// text, -21 / -22 when the first / second does not read so.
int CompareVersionStrings(const char16_t *own, const char16_t *installed);
// 0 without an old install, 1 when this installer is newer, else 2.
int DetectOldVersion(std::u16string &install_path);
// True when path may be deleted as an old install: absolute, no drive root,
// none of the system folders, holding the uninstaller or the program.
bool IsOldInstallFolder(const std::u16string &path);
// Removes a folder tree as the old installer did, printing what goes.
void DeleteTreeAnsi(const std::u16string &folder);
// The old version's removal: process, links, registry, folder.
void UninstallOldVersion(const std::u16string &install_path);
// Cuts the last component until the folder exists or no backslash is left;
// ends with a backslash.
std::u16string ShortenInitialFolder(std::u16string folder);
// The browser command's program and arguments for url.
void ParseBrowserCommand(const std::u16string &command, const std::u16string &url,
                         std::u16string &program, std::u16string &arguments);
void OpenURL(const std::u16string &url);
// 1 when a process named KQVELMORA.EXE runs (the first snapshot entry is
// passed over).
int IsAppRunning();
