#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "paths/path_helper.h"

// The product's folders, derived from the install folder (and, in the
// installer, the pre-install and work folders) whenever it changes.
class CQuillonPath : public CPathHelper {
  public:
    enum ProductFolder {
        ProgramDataDir,  // under ProgramData on the system drive from 6.0 on
        UserDataDir,     // under the common documents on the system drive from 6.0 on
        LocalLowDir,
        InstallDir,  // without trailing backslashes
        SkinDir,
        ProfilesDir,
        DataDir,
        ProgramDir,
        ReservedDir1,
        ReservedDir2,
        ProductFolderCount
    };

    CQuillonPath() = default;
    ~CQuillonPath() override = default;

    // The process-wide object.
    static CQuillonPath &GetInstance();

    // The installer's form. Returns 0.
    int SetInstallDir(std::u16string_view pre_install_dir, std::u16string_view install_dir,
                      HINSTANCE instance, std::u16string_view work_dir);
    // The uninstaller's form: it has no pre-install or work folder.
    int SetInstallDir(std::u16string_view install_dir);

    const std::u16string &GetProductFolder(ProductFolder row) const { return m_product[row]; }
    // Absent (not merely empty) in the uninstaller.
    const std::optional<std::u16string> &GetPreInstallDir() const { return m_pre_install; }
    const std::optional<std::u16string> &GetWorkDir() const { return m_work; }

    // The Quick Launch folder; below 6.0 derived once from the user's
    // profile folder.
    const std::u16string &GetQuickLaunchDir();

  private:
    // False when install_dir is the stored one, as given.
    bool DeriveFolders(std::u16string_view install_dir);

    std::u16string m_product[ProductFolderCount];
    std::optional<std::u16string> m_pre_install;
    std::optional<std::u16string> m_work;
};

// True when path lies on the system folder's drive.
bool IsOnSystemRoot(std::u16string_view path);
// True on an NT system of major version 6 or later.
bool IsVistaOrLater();
// folder + name by PathCombineW; "" for an empty folder or when the shell
// refuses (beyond MAX_PATH), never a relative or drive-rooted stand-in.
void CombinePath(std::u16string &out, std::u16string_view folder, std::u16string_view name);
// 0 for a null or empty path; else 1 with the file name and the folder it is
// in.
int SplitFilePath(std::u16string &name, const char16_t *path, std::u16string &folder);
