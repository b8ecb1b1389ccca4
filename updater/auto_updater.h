// CAutoUpdater: downloads one update package, stops the running client,
// applies the package (unpacks a ZIP, runs extrac32 on another archive, or
// runs an installer) and restarts the client. Every step blocks.
#pragma once

#include <string>

#include "command_line.h"
#include "kqwin32/windows.h"

namespace kqupdate {

// Download results.
inline constexpr int kDownloadOk = 0;
inline constexpr int kDownloadCannotOpen = 2;
inline constexpr int kDownloadFailed = 5;
// Apply result when the package could not be applied.
inline constexpr int kApplyFailed = 8;

// Progress values.
inline constexpr int kProgressStarted = 0;
inline constexpr int kProgressDownloaded = 1;
inline constexpr int kProgressDone = 2;
inline constexpr int kProgressDownloadFailed = -1;
inline constexpr int kProgressApplyFailed = -2;

// The package's file name taken from the URL: what follows its last "/".
// False for an empty name, one of dots only, one with a control character
// or any of \ / : * ? " < > |, or one longer than 256 characters: such a
// name would write outside the temporary folder.
bool package_name_from_url(std::u16string_view url, std::u16string &name);

class CAutoUpdater {
  public:
    explicit CAutoUpdater(const UpdateCommandLine &command_line);
    // Closes the WinINet session.
    virtual ~CAutoUpdater();
    CAutoUpdater(const CAutoUpdater &) = delete;
    CAutoUpdater &operator=(const CAutoUpdater &) = delete;

    void set_silent(bool silent) { silent_ = silent ? 1 : 0; }
    int progress() const { return progress_; }
    int reserved() const { return reserved_; }
    const std::u16string &package_path() const { return package_path_; }
    const std::u16string &program_name() const { return program_name_; }
    const std::u16string &program_folder() const { return program_folder_; }

    // Fetches the URL into the temporary folder: kDownloadOk,
    // kDownloadCannotOpen or kDownloadFailed.
    int download();
    // Stops the client and applies the package: 0 or kApplyFailed. Finishes
    // (and so does not return) when the skin folder is empty or the package
    // is an installer.
    int apply();
    // The update driver: download, then apply, with the progress set on the
    // way. Gives the first failing step's result, else 0.
    int update();
    // Deletes the package, restarts the client when asked, and ends the
    // process with 0.
    [[noreturn]] void finish(bool restart);
    void close_session();

  private:
    DWORD find_client() const;
    void stop_client(DWORD pid) const;
    int unpack_archive() const;
    void run_installer() const;

    int silent_ = 0;
    HINTERNET session_ = nullptr;
    int type_ = 1;
    int reserved_ = 0;
    std::u16string url_;
    std::u16string skin_folder_;
    std::u16string program_path_;
    std::u16string install_folder_;
    std::u16string package_path_;
    int progress_ = kProgressStarted;
    std::u16string program_name_;
    std::u16string program_folder_;
};

}  // namespace kqupdate
