/*
 * Runs the uninstaller in two stages. A first start, with no arguments or just "/S", copies this
 * program and its runtime libraries into a per-version folder under the user's temp folder. It
 * then starts that copy, elevated on 6.0 and later, with the real install folder in
 * "-uninstallpath" and ends. The copy parses its command line and hands the install folder to both
 * the application singleton and the path layout. It then lets the application run and pumps
 * messages, so the worker's sent notifications reach the hidden window.
 */
#include "main.h"

#include "file_removal.h"
#include "kqwin32/windows.h"
#include "kqwin32/winmain.h"
#include "paths/quillon_path.h"
#include "uninstall_app.h"
#include "util/module_path.h"

namespace {

// Copied from the install's "Program" folder next to the temporary copy; each CopyFileW result is
// ignored, so a name missing there is just not copied.
const char16_t *const kRuntimeFiles[] = {
    u"atl71.dll",
    u"msvcp71.dll",
    u"msvcr71.dll",
    u"atl90.dll",
    u"msvcp90.dll",
    u"msvcr90.dll",
    u"Microsoft.VC90.ATL.manifest",
    u"Microsoft.VC90.CRT.manifest",
    u"libexpat.dll",
    u"libpng13.dll",
    u"minizip.dll",
    u"ZEDudUdadaza.dll",
    u"KQBugReport.exe",
    u"DARAVI.dll",
    u"ROZivodid.dll",
    u"ROZivodidPlus.dll",
    u"ZUVudUzavaru.dll",
    u"DIDI.dll",
    u"KQUEIPC.dll",
    u"zlib1.dll",
    u"RADE.dll",
    u"QuillonFW.exe",
    // Lua where it is a library beside the programs (Windows).
    u"lua51.dll",
};

}  // namespace

void ParseCommandLine(std::u16string_view command_line,
                      std::map<std::u16string, std::u16string> &values) {
    const std::u16string line(command_line);
    int count = 0;
    // Tokens follow the shell's quoting rules, so the quoted "-uninstallpath=C:\Some Dir" built by
    // RelaunchFromTemp arrives as one token.
    LPWSTR *tokens = CommandLineToArgvW(line.c_str(), &count);
    if (tokens == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        std::u16string_view token(tokens[i]);
        size_t equals = token.find(u'=');
        std::u16string key;
        std::u16string value;
        if (equals == token.npos) {
            key = token.empty() ? u"" : token.substr(1);
        } else {
            // Example: "-u=/S" has "=" at index 2, giving key "u" and value "/S";
            // "-uninstallpath=C:\X" gives key "uninstallpath" and value "C:\X".
            if (equals >= 2) {
                key = token.substr(1, equals - 1);
            }
            value = token.substr(equals + 1);
        }
        values[key] = value;
    }
    LocalFree(reinterpret_cast<HLOCAL>(tokens));
}

std::u16string TemporaryCopyFolder(const std::u16string &install_dir) {
    char16_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW's result already ends in a backslash, so the names join directly; with no
    // version the folder ends in "\", which RelaunchFromTemp trims.
    std::u16string folder = std::u16string(temp) + u"KQVelmoraUninstall\\";
    folder += FileVersionText(install_dir + u"\\Program\\KQVelmora.exe");
    return folder;
}

long RelaunchFromTemp(std::u16string_view command_line) {
    const std::u16string install = TrimTrailingBackslashes(kq::get_current_exe_dir());
    const std::u16string folder = TrimTrailingBackslashes(TemporaryCopyFolder(install));
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);

    const std::u16string copy = folder + u"\\uninstall.exe";
    // FALSE lets an earlier copy in the same version folder be overwritten; without the program
    // itself nothing is started.
    if (!CopyFileW(kq::get_current_exe_path().c_str(), copy.c_str(), FALSE)) {
        return E_FAIL;
    }
    for (const char16_t *name : kRuntimeFiles) {
        CopyFileW((install + u"\\Program\\" + name).c_str(), (folder + u"\\" + name).c_str(),
                  FALSE);
    }

    // The quotes keep an install path with spaces in one token, and ParseCommandLine drops the
    // leading "-".
    std::u16string parameters = u"\"-uninstallpath=" + install + u"\"";
    if (compat::equal_without_case(command_line, u"/S")) {
        parameters += u" \"-u=/S\"";
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = 0x440;  // no error UI; the process handle comes back
    // "runas" asks for elevation on 6.0 and later; older systems just open the copy.
    info.lpVerb = UninstallIsVistaOrLater() ? u"runas" : u"open";
    info.lpFile = copy.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOW;
    if (!ShellExecuteExW(&info)) {
        return E_FAIL;
    }
    // The copy is not waited for; the handle is only closed so it does not stay open in this
    // process.
    if (info.hProcess != nullptr) {
        CloseHandle(info.hProcess);
    }
    return S_OK;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR command_line, int) {
    OleInitialize(nullptr);
    if (UninstallIsVistaOrLater()) {
        WriteCompatibilityValues();
    }
    const std::u16string line = command_line != nullptr ? command_line : u"";
    // Only an empty command line or exactly "/S" (any case) counts as a first start; the silent
    // switch travels on as "-u=/S".
    if (line.empty() || compat::equal_without_case(line, u"/S")) {
        RelaunchFromTemp(line);
        return -1;
    }
    std::map<std::u16string, std::u16string> values;
    ParseCommandLine(line, values);
    auto install = values.find(u"uninstallpath");
    // Any other command line lacking a non-empty "uninstallpath", such as "/x", also relaunches
    // instead of running here.
    if (install == values.end() || install->second.empty()) {
        RelaunchFromTemp(line);
        return -1;
    }
    CUninstallApplication &app = CUninstallApplication::GetInstance();
    app.SetInstallDir(install->second);
    auto silent = values.find(u"u");
    app.SetSilentSwitch(silent != values.end() ? silent->second : u"");
    CQuillonPath::GetInstance().SetInstallDir(install->second);
    // A non-zero result (second instance, too little disk space, skin not loaded) ends the process
    // without a message loop.
    if (app.Run(line) != 0) {
        return -1;
    }
    MSG message;
    // The loop is what lets the worker's SendMessageW calls complete on this thread; Quit ends the
    // process from elsewhere.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
