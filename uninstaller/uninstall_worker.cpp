/*
 * Describes what the uninstaller removes as constant tables of shortcuts, registry entries,
 * firewall rules and files. RunWorkerSteps walks those tables on a worker thread.
 * StartWorkerThread gives the path layout the install folder before the thread starts, since every
 * "${...}" path is expanded through the variable and string tables. The worker reports begin,
 * progress and finish to the hidden window with SendMessageW, so each report waits for the UI
 * thread. It kills a running client, then removes shortcuts, registry entries, pins, firewall
 * rules, files and folders in that order. It ends with a finish report, or in silent mode ends the
 * process itself through Quit.
 */
#include "uninstall_worker.h"

#include "file_removal.h"
#include "kqwin32/windows.h"
#include "paths/quillon_path.h"
#include "paths/string_table.h"
#include "paths/variable_table.h"
#include "uninstall_app.h"

const UninstallShortcutRow kUninstallShortcuts[4] = {
    {u"${QuickLaunch}\\${STR_ORVANTMINES}.lnk", u"", u"", u"", u"", u"", 0, 1, 1},
    {u"${Desktop}\\${STR_ORVANTMINES}.lnk", u"", u"", u"", u"", u"", 0, 1, 1},
    {u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_STARTUP_ORVANTMINES}.lnk", u"", u"", u"", u"", u"",
     0, 1, 1},
    {u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_UNINSTALL_ORVANTMINES}.lnk", u"", u"", u"", u"",
     u"", 0, 1, 1},
};

const UninstallRegistryRow kUninstallRegistry[2] = {
    {u"HKEY_CURRENT_USER", u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", u"KQVelmora", u"",
     0, 1, 1},
    {u"HKEY_LOCAL_MACHINE",
     u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoraCustom", u"", u"", 0, 1, 1},
};

// The rules by the names the installer gave them: the firewall program
// removes a rule by its name.
const UninstallFirewallRow kUninstallFirewall[4] = {
    {u"\\Program\\KQVelmora.exe", u"Velmora定制版"},
    {u"\\Program\\KQUpdate.exe", u"VelmoraCustom升级服务"},
    {u"\\Program\\KQBugReport.exe", u"KQBugReport"},
    {u"\\Program\\Uninstall.exe", u"VelmoraCustomUninstall"},
};

const UninstallFileRow kUninstallFiles[6] = {
    {u"${KQInstall}\\uninstall.exe", u"", 0, 0, 1},
    {u"${KQInstall}\\Program", u"", 0, 1, 0},
    {u"${KQInstall}\\SKP", u"", 0, 1, 0},
    {u"${KQInstall}\\profiles", u"", 0, 1, 0},
    {u"${KQInstall}\\Data\\thumb", u"", 0, 1, 0},
    {u"${KQInstall}\\Data\\history.jpg", u"", 0, 0, 1},
};

namespace {

// Path variables are expanded before string variables, so a path may contain both kinds.
std::u16string Expand(std::u16string text) {
    CVariableTable::GetInstance().ExpandPathVariables(text);
    ExpandStringVariables(text);
    return text;
}

// Exact, case-sensitive names; an unknown name gives null and its registry row removes nothing.
HKEY RootKey(std::u16string_view name) {
    if (name == u"HKEY_CURRENT_USER") {
        return HKEY_CURRENT_USER;
    }
    if (name == u"HKEY_CLASSES_ROOT") {
        return HKEY_CLASSES_ROOT;
    }
    if (name == u"HKEY_LOCAL_MACHINE") {
        return HKEY_LOCAL_MACHINE;
    }
    if (name == u"HKEY_USERS") {
        return HKEY_USERS;
    }
    if (name == u"HKEY_CURRENT_CONFIG") {
        return HKEY_CURRENT_CONFIG;
    }
    return nullptr;
}

// Only the first process with that name is ended.
void KillFirstClient() {
    HANDLE process = OpenFirstProcessNamed(u"KQVelmora.exe");
    if (process != nullptr) {
        TerminateProcess(process, 0);
        CloseHandle(process);
    }
}

std::u16string RoamingAppData() {
    char16_t folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder))) {
        return {};
    }
    return folder;
}

// Invokes the Start-menu unpin verb of the pinned link through the shell's
// automation object.
void UnpinFromStartMenu(const std::u16string &folder, const std::u16string &name) {
    IShellDispatch *shell = nullptr;
    if (FAILED(CoCreateInstance(CLSID_Shell, nullptr, CLSCTX_INPROC_SERVER, IID_IShellDispatch,
                                reinterpret_cast<void **>(&shell))) ||
        shell == nullptr) {
        return;
    }
    VARIANT dir;
    VariantInit(&dir);
    dir.vt = VT_BSTR;
    dir.bstrVal = SysAllocString(folder.c_str());
    Folder *shell_folder = nullptr;
    if (shell->NameSpace(dir, &shell_folder) == S_OK && shell_folder != nullptr) {
        BSTR item_name = SysAllocString(name.c_str());
        FolderItem *item = nullptr;
        if (SUCCEEDED(shell_folder->ParseName(item_name, &item)) && item != nullptr) {
            FolderItemVerbs *verbs = nullptr;
            LONG count = 0;
            if (SUCCEEDED(item->Verbs(&verbs)) && verbs != nullptr &&
                SUCCEEDED(verbs->get_Count(&count))) {
                for (LONG i = 0; i < count; ++i) {
                    VARIANT index;
                    VariantInit(&index);
                    index.vt = VT_I4;
                    index.lVal = i;
                    FolderItemVerb *verb = nullptr;
                    if (FAILED(verbs->Item(index, &verb)) || verb == nullptr) {
                        continue;
                    }
                    BSTR verb_name = nullptr;
                    bool unpin = false;
                    if (SUCCEEDED(verb->get_Name(&verb_name)) && verb_name != nullptr) {
                        std::u16string_view text(verb_name, SysStringLen(verb_name));
                        // The verb is found by its display name, so only the Chinese and English
                        // menu texts are recognised; the loop stops after the first unpin.
                        unpin = text.find(u"从「开始」菜单解锁") != text.npos ||
                                text.find(u"Unpin from Start Menu") != text.npos;
                        SysFreeString(verb_name);
                    }
                    if (unpin) {
                        verb->DoIt();
                    }
                    verb->Release();
                    if (unpin) {
                        break;
                    }
                }
            }
            if (verbs != nullptr) {
                verbs->Release();
            }
            item->Release();
        }
        SysFreeString(item_name);
        shell_folder->Release();
    }
    // VariantClear frees the folder BSTR held in dir; index holds only an integer and needs no
    // clearing.
    VariantClear(&dir);
    shell->Release();
}

void RemovePins() {
    const std::u16string roaming = RoamingAppData();
    const std::u16string quick_launch = roaming + u"\\Microsoft\\Internet Explorer\\Quick Launch";
    // True from 6.1 on, so 6.0 takes the older Quick Launch branch.
    const bool windows7 = UninstallIsVistaOrLater() && !UninstallIsVersion(6, 0);
    for (const char16_t *link : {u"${STR_ORVANTMINES}.lnk", u"${STR_STARTUP_ORVANTMINES}.lnk"}) {
        std::u16string name = link;
        ExpandStringVariables(name);

        const std::u16string taskbar = quick_launch + u"\\User Pinned\\TaskBar\\" + name;
        // On 6.1 and later the pinned link is first unpinned through the shell's "taskbarunpin"
        // verb; older systems instead lose a fixed Quick Launch link.
        if (windows7) {
            ShellExecuteW(nullptr, u"taskbarunpin", taskbar.c_str(), nullptr, nullptr, SW_HIDE);
        } else {
            DeleteFileW((quick_launch + u"\\OrvantMines.lnk").c_str());
        }
        // The pinned file is deleted in both branches, whether or not the unpin took effect.
        DeleteFileW(taskbar.c_str());

        const std::u16string start_folder = quick_launch + u"\\User Pinned\\StartMenu";
        UnpinFromStartMenu(start_folder, name);
        DeleteFileW((start_folder + u"\\" + name).c_str());
    }
}

void RunFirewallProgram(const std::u16string &program, const std::u16string &install) {
    for (const UninstallFirewallRow &row : kUninstallFirewall) {
        // Example: install "C:\V" and the bug-report row give "\"KQBugReport\"
        // \"C:\V\Program\KQBugReport.exe\" /u".
        const std::u16string parameters =
            u"\"" + std::u16string(row.rule) + u"\" \"" + install + row.program + u"\" /u";
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpFile = program.c_str();
        info.lpParameters = parameters.c_str();
        info.nShow = SW_HIDE;
        if (ShellExecuteExW(&info) && info.hProcess != nullptr) {
            // Each run is waited for, so the firewall program handles the rules one after another;
            // a launch that fails is skipped.
            WaitForSingleObject(info.hProcess, INFINITE);
            CloseHandle(info.hProcess);
        }
    }
}

}  // namespace

HANDLE OpenFirstProcessNamed(std::u16string_view name) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    HANDLE found = nullptr;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        // The comparison ignores case, and the search stops at the first match even when it cannot
        // be opened.
        if (compat::equal_without_case(entry.szExeFile, name)) {
            // Only terminate access is asked for, as that is all KillFirstClient uses.
            found = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
            break;
        }
    }
    CloseHandle(snapshot);
    return found;
}

HRESULT CUninstallApplication::StartWorkerThread(const std::u16string &install_dir) {
    if (m_worker_thread != nullptr) {
        return E_FAIL;
    }
    if (install_dir.empty()) {
        return UNINSTALL_E_EMPTY_FOLDER;
    }
    // The folder is copied into a member because the thread reads it after the caller's string may
    // be gone.
    m_worker_install_dir = install_dir;
    // The layout is set before the thread reads it.
    CQuillonPath::GetInstance().SetInstallDir(install_dir);
    m_worker_thread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &CUninstallApplication::UninstallWorker, this, 0, nullptr));
    // _beginthreadex gives 0 on failure, leaving m_worker_thread null so a later call may try
    // again.
    return m_worker_thread != nullptr ? S_OK : E_FAIL;
}

unsigned WINAPI CUninstallApplication::UninstallWorker(void *parameter) {
    // The worker calls shell and COM functions (ShellExecuteW, the shell's automation object), so
    // it needs its own initialisation.
    OleInitialize(nullptr);
    static_cast<CUninstallApplication *>(parameter)->RunWorkerSteps();
    return 0;
}

void CUninstallApplication::Notify(WPARAM kind, LPARAM value) {
    SendMessageW(m_target, WM_UNINSTALL_NOTIFY, kind, value);
}

void CUninstallApplication::RunWorkerSteps() {
    const std::u16string &install = m_worker_install_dir;
    CVariableTable &table = CVariableTable::GetInstance();

    Notify(UNINSTALL_NOTIFY_BEGIN, 0);
    table.OldVersion.clear();
    table.PacketVersion = FileVersionText(install + u"\\program\\KQVelmora.exe");

    // TerminateProcess does not wait for the client to end, hence the short pause before its files
    // are touched.
    KillFirstClient();
    Sleep(200);

    // The shortcuts are removed once with Mode 1 and again with Mode 2, so each row is tried under
    // both expansions.
    table.Mode = 1;
    DeleteFileW(Expand(u"${Desktop}\\${STR_ORVANTMINES}.lnk").c_str());
    Notify(UNINSTALL_NOTIFY_PROGRESS, 70);
    for (int i = 0; i < 4; ++i) {
        if (kUninstallShortcuts[i].remove != 0) {
            table.DeleteFile(kUninstallShortcuts[i].path);
            // Example: rows 0 to 3 report 70, 72, 75 and 77.
            Notify(UNINSTALL_NOTIFY_PROGRESS, 70 + (10 * i) / 4);
        }
    }
    table.Mode = 2;
    for (const UninstallShortcutRow &row : kUninstallShortcuts) {
        if (row.remove != 0) {
            table.DeleteFile(row.path);
        }
    }

    for (int i = 0; i < 2; ++i) {
        const UninstallRegistryRow &row = kUninstallRegistry[i];
        const std::u16string subkey = Expand(row.subkey);
        const std::u16string data = Expand(row.data);
        (void)data;
        if (row.remove != 0) {
            HKEY root = RootKey(row.root);
            if (root != nullptr) {
                // A row with a value name deletes just that value; an empty one deletes the whole
                // key.
                if (row.value_name[0] != 0) {
                    SHDeleteValueW(root, subkey.c_str(), row.value_name);
                } else {
                    SHDeleteKeyW(root, subkey.c_str());
                }
            }
            // Example: the two rows report 80 and 82; an unknown root still reports.
            Notify(UNINSTALL_NOTIFY_PROGRESS, 80 + (5 * i) / 2);
        }
    }

    RemovePins();

    const std::u16string firewall = m_own_dir + u"\\QuillonFW.exe";
    // QuillonFW.exe is looked for in the own folder, where RelaunchFromTemp copies it; without it
    // no rule is removed.
    if (!m_own_dir.empty() && GetFileAttributesW(firewall.c_str()) != INVALID_FILE_ATTRIBUTES) {
        RunFirewallProgram(firewall, install);
    }

    for (int i = 0; i < 6; ++i) {
        const UninstallFileRow &row = kUninstallFiles[i];
        const std::u16string path = Expand(row.path);
        if (row.is_file != 0) {
            RemoveFileRow(path, row.delay != 0);
        } else {
            RemoveFolderRow(path, SplitExclusions(row.exclusions), row.delay != 0,
                            row.remove_folders != 0);
        }
        // Example: rows 0 to 5 report 85, 85, 86, 87, 88 and 89.
        Notify(UNINSTALL_NOTIFY_PROGRESS, 85 + (5 * i) / 6);
    }

    table.Mode = 2;
    RemoveDirectoryW(Expand(u"${SMPrograms}\\${STR_ORVANTMINES}").c_str());
    table.Mode = 1;
    // RemoveDirectoryW removes only empty folders, so each expansion's Start-menu folder goes only
    // when nothing else is left in it.
    RemoveDirectoryW(Expand(u"${SMPrograms}\\${STR_ORVANTMINES}").c_str());

    RemoveFolderRow(Expand(u"${KQInstall}\\Profiles"), {}, true, true);
    Notify(UNINSTALL_NOTIFY_PROGRESS, 99);
    // The install folder itself is removed only when every earlier step left it empty.
    RemoveDirectoryW(Expand(u"${KQInstall}").c_str());

    if (!IsSilent()) {
        Notify(UNINSTALL_NOTIFY_FINISH, 0);
        return;
    }
    // In silent mode no UI waits for a finish report, so the worker ends the process itself.
    Quit(true);
}
