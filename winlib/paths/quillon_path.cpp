/*
 * Derives the product's folders from an install directory, on top of the shell folder table,
 * through one shared instance. DeriveFolders runs Init before reading m_folders and trims trailing
 * backslashes. On major version 6 or later, with the install on the system directory's root, the
 * user and program data folders go under Common Documents and ProgramData; otherwise they are the
 * install folder itself. The skin, profile and data folders are built from those two. The free
 * functions wrap shell path calls on fixed MAX_PATH buffers.
 */
#include "paths/quillon_path.h"

#include "fs/ask_text.h"
#include "kqwin32/windows.h"
#include "util/path.h"

namespace {

constexpr char16_t product_folder[] = u"KQVelmora\\";
constexpr char16_t quick_launch_below_profile[] =
    u"Application Data\\Microsoft\\Internet Explorer\\Quick Launch";

}  // namespace

CQuillonPath &CQuillonPath::GetInstance() {
    // A function-local static, built on the first call.
    static CQuillonPath instance;
    return instance;
}

int CQuillonPath::SetInstallDir(std::u16string_view pre_install_dir,
                                std::u16string_view install_dir, HINSTANCE /*instance*/,
                                std::u16string_view work_dir) {
    // The pre-install and work folders change only when the install folder actually changed.
    if (DeriveFolders(install_dir)) {
        m_pre_install = std::u16string(pre_install_dir);
        m_work = std::u16string(work_dir);
    }
    return 0;
}

int CQuillonPath::SetInstallDir(std::u16string_view install_dir) {
    DeriveFolders(install_dir);
    return 0;
}

bool CQuillonPath::DeriveFolders(std::u16string_view install_dir) {
    // Compared before trimming: the same text with its backslashes derives again.
    if (m_product[InstallDir] == install_dir) {
        return false;
    }
    Init();
    std::u16string &install = m_product[InstallDir];
    install = install_dir;
    while (!install.empty() && install.back() == u'\\') {
        install.pop_back();
    }
    if (IsVistaOrLater() && IsOnSystemRoot(install_dir)) {
        CombinePath(m_product[UserDataDir], m_folders[CommonDocuments], product_folder);
        CombinePath(m_product[ProgramDataDir], m_folders[ProgramData], product_folder);
    } else {
        m_product[UserDataDir] = install;
        m_product[ProgramDataDir] = install;
    }
    CombinePath(m_product[LocalLowDir], m_folders[LocalLowAppData], product_folder);
    CombinePath(m_product[ProgramDir], install, u"Program");
    // These must follow the two data folders they are built from.
    CombinePath(m_product[SkinDir], m_product[UserDataDir], u"skin");
    CombinePath(m_product[ProfilesDir], m_product[UserDataDir], u"Profiles");
    CombinePath(m_product[DataDir], m_product[ProgramDataDir], u"data");
    m_product[ReservedDir1].clear();
    m_product[ReservedDir2].clear();
    return true;
}

const std::u16string &CQuillonPath::GetQuickLaunchDir() {
    // The derived value is cached in the folder table, so later calls skip the derivation.
    std::u16string &quick_launch = m_folders[QuickLaunch];
    if (!quick_launch.empty()) {
        return quick_launch;
    }
    // The profile folder is two levels above the start-menu programs.
    std::u16string programs = m_folders[Programs];
    while (!programs.empty() && programs.back() == u'\\') {
        programs.pop_back();
    }
    if (programs.empty()) {
        return quick_launch;
    }
    std::u16string profile = kq::get_upper_dir(kq::get_upper_dir(programs));
    if (!profile.empty()) {
        quick_launch = profile + quick_launch_below_profile;
    }
    return quick_launch;
}

bool IsOnSystemRoot(std::u16string_view path) {
    std::u16string system =
        kq::ask_text([](DWORD size, WCHAR *buffer) { return GetSystemDirectoryW(buffer, size); });
    std::u16string given(path);
    return !system.empty() && PathIsSameRootW(given.c_str(), system.c_str());
}

bool IsVistaOrLater() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // True for major version 6 or above on the NT platform.
    return GetVersionExW(&info) && info.dwMajorVersion > 5 &&
           info.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

void CombinePath(std::u16string &out, std::u16string_view folder, std::u16string_view name) {
    out.clear();
    // An empty folder gives an empty result rather than the bare name.
    if (folder.empty()) {
        return;
    }
    std::u16string dir(folder);
    std::u16string file(name);
    WCHAR buffer[MAX_PATH] = {};
    if (PathCombineW(buffer, dir.c_str(), file.c_str()) != nullptr) {
        out = buffer;
    }
}

int SplitFilePath(std::u16string &name, const char16_t *path, std::u16string &folder) {
    // Null or empty input returns 0 with both outputs untouched.
    if (path == nullptr || path[0] == 0) {
        return 0;
    }
    std::u16string whole(path);
    name = PathFindFileNameW(path);
    // The shell works on at most MAX_PATH characters.
    WCHAR buffer[MAX_PATH] = {};
    // Copies at most MAX_PATH - 1 characters, so the zeroed buffer keeps its terminator. For
    // example, C:\a\b.txt gives name "b.txt" and folder C:\a.
    whole.copy(buffer, MAX_PATH - 1);
    PathRemoveFileSpecW(buffer);
    folder = buffer;
    return 1;
}
