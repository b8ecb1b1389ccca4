// The update check (network thread) and the updater start (main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace client::update {

enum : int32_t {
    kUpdateAvailable = 0,
    kNoConnection = 1,
    kOpenFailed = 2,
    kDownloadFailed = 3,
    kNotNewer = 7,
};

// The update record.
struct UpdateRecord {
    char update_file_url[1024];
    char new_version[30];
    char type[30];
    char force_update[30];
    char description_url[1024];
};

// The value after key in line (NUL, CR, LF and blanks dropped) into out;
// false when the line does not hold the key.
bool line_value(std::string_view key, std::string_view line, char *out, size_t cap);

// 0 when candidate is newer than current, else 7 (also for a malformed
// text: more than four parts, a non-digit, a part above 32 bits).
int32_t compare_versions(const char *candidate, const char *current);

// Reads the description text into the four fields (cleared first); a value
// with '"', CR, LF or NUL in update_file_url or type makes the description
// malformed: false, the four fields cleared.
bool read_description(std::string_view text, UpdateRecord *record);
// The last "url:" value of update.cfg's text.
void read_config_url(std::string_view text, UpdateRecord *record);

// The check with "update.cfg" in program_folder (ending in "\\"); fills
// record and gives the result code.
int32_t check_update(void *session, const char *program_version,
                     const std::u16string &program_folder, UpdateRecord *record);

// The updater's parameter text, or "" when a value holds '"'.
std::string updater_parameters(const UpdateRecord &record, const std::u16string &program_path,
                               const std::u16string &updater_folder);
// Copies the updater files from beside program (its full path) and starts
// the updater elevated; false when it started nothing.
bool start_updater(const UpdateRecord &record, const std::u16string &program);

// The running program's full path and its folder with the trailing "\\".
std::u16string program_path();
std::u16string folder_of(const std::u16string &path);

}  // namespace client::update
