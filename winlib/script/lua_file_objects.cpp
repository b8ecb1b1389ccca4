// kq.filesystem.path_utility (also kq.pathsystem.path_utility),
// kq.filesystem.file_utility, kq.filesystem.disk_utility,
// kq.filesystem.dir_utility, kq.win32.version_utility and
// kq.win32.shell_utility.
#include <string>

#include "fs/dir_utility.h"
#include "fs/file_utility.h"
#include "fs/process_utility.h"
#include "script/lua_classes.h"
#include "script/lua_values.h"
#include "util/data_dirs.h"
#include "util/disk.h"
#include "util/file_version.h"
#include "util/lua_text.h"
#include "util/module_path.h"
#include "util/path.h"
#include "util/version_compare.h"

namespace kq::script {

namespace {

// One text in (argument 2), one text out.
template <std::u16string (*Op)(std::u16string_view)>
int path_text(lua_State *L) {
    // Argument 2 is read as UTF-16 and passed as a view; Op's result is pushed back as text.
    return guarded(L, [&](results &out) { out.text(Op(kq::lua_to_wstring(L, 2))); });
}

// No argument, one text out.
template <std::u16string (*Op)()>
int fixed_text(lua_State *L) {
    return guarded(L, [&](results &out) { out.text(Op()); });
}

// A path in, a boolean out.
template <bool (*Op)(const char16_t *)>
int path_test(lua_State *L) {
    return guarded(L, [&](results &out) {
        // The path is kept in a local string so c_str stays valid while Op runs.
        std::u16string path = kq::lua_to_wstring(L, 2);
        out.boolean(Op(path.c_str()));
    });
}

// The size is returned as a double, so sizes above 2^53 bytes lose precision.
int get_filesize(lua_State *L) {
    return guarded(L, [&](results &out) {
        std::u16string path = kq::lua_to_wstring(L, 2);
        out.number(static_cast<double>(kq::get_filesize(path.c_str())));
    });
}

// Op's int64 result becomes a double, exact only up to 2^53.
template <int64_t (*Op)(std::u16string_view)>
int disk_number(lua_State *L) {
    return guarded(
        L, [&](results &out) { out.number(static_cast<double>(Op(kq::lua_to_wstring(L, 2)))); });
}

// The ratio is passed through as given, with no scaling.
int utilization_ratio(lua_State *L) {
    return guarded(L, [&](results &out) {
        out.number(kq::get_partition_utilization_ratio(kq::lua_to_wstring(L, 2)));
    });
}

// Always gives four results: four nils when Op fails, or major, minor, build and revision as
// integers. A script taking four values thus gets nil in each on failure rather than a shorter
// list.
template <bool (*Op)(std::u16string_view, kq::version_parts &)>
int version_of(lua_State *L) {
    return guarded(L, [&](results &out) {
        kq::version_parts parts;
        if (!Op(kq::lua_to_wstring(L, 2), parts)) {
            for (int i = 0; i < 4; ++i) {
                out.nil();
            }
            return;
        }
        for (uint16_t part : {parts.major, parts.minor, parts.build, parts.revision}) {
            out.integer(part);
        }
    });
}

// The int8 result from compare_version is returned only when it reports success; otherwise a
// single nil.
int compare_version(lua_State *L) {
    return guarded(L, [&](results &out) {
        int8_t result = 0;
        if (kq::compare_version(kq::lua_to_wstring(L, 2), kq::lua_to_wstring(L, 3), result)) {
            out.integer(result);
        } else {
            out.nil();
        }
    });
}

}  // namespace

// Both script path names listed at the top of the file use this table.
const KQLRT_METHOD path_utility_methods[] = {
    {"get_file_name", path_text<kq::get_file_name>, nullptr},
    {"get_file_main_name", path_text<kq::get_file_main_name>, nullptr},
    {"get_file_ext", path_text<kq::get_file_ext>, nullptr},
    {"get_path_root", path_text<kq::get_path_root>, nullptr},
    {"get_path_dir", path_text<kq::get_path_dir>, nullptr},
    {"get_upper_dir", path_text<kq::get_upper_dir>, nullptr},
    {"get_current_exe_path", fixed_text<kq::get_current_exe_path>, nullptr},
    {"get_current_exe_dir", fixed_text<kq::get_current_exe_dir>, nullptr},
    {"get_current_module_path", fixed_text<kq::get_current_module_path>, nullptr},
    {"get_current_module_dir", fixed_text<kq::get_current_module_dir>, nullptr},
    {"get_common_appdata_dir", fixed_text<kq::get_common_appdata_dir>, nullptr},
    {"get_appdata_dir", fixed_text<kq::get_appdata_dir>, nullptr},
    {"get_tmpdata_dir", fixed_text<kq::get_tmpdata_dir>, nullptr},
    {nullptr, nullptr, nullptr}};

// is_file and is_file_exist both bind kq::is_file, so they behave the same.
const KQLRT_METHOD file_utility_methods[] = {{"is_file", path_test<kq::is_file>, nullptr},
                                             {"is_file_exist", path_test<kq::is_file>, nullptr},
                                             {"get_filesize", get_filesize, nullptr},
                                             {nullptr, nullptr, nullptr}};

// get_disk_format reuses path_text: a path in, a text out.
const KQLRT_METHOD disk_utility_methods[] = {
    {"get_partition_capacity", disk_number<kq::get_partition_capacity>, nullptr},
    {"get_free_partition_space", disk_number<kq::get_free_partition_space>, nullptr},
    {"get_partition_utilization_ratio", utilization_ratio, nullptr},
    {"get_disk_format", path_text<kq::get_disk_format>, nullptr},
    {nullptr, nullptr, nullptr}};

// Each setter and deleter returns the boolean from its kq function through path_test.
const KQLRT_METHOD dir_utility_methods[] = {
    {"is_dir", path_test<kq::is_dir>, nullptr},
    {"is_empty_directory", path_test<kq::is_empty_directory>, nullptr},
    {"set_current_working_directory", path_test<kq::set_current_working_directory>, nullptr},
    {"delete_dir", path_test<kq::delete_dir>, nullptr},
    {"delete_dir_tree", path_test<kq::delete_dir_tree>, nullptr},
    {"make_dir", path_test<kq::make_dir>, nullptr},
    {"make_dir_tree", path_test<kq::make_dir_tree>, nullptr},
    {"get_current_working_directory", fixed_text<kq::get_current_working_directory>, nullptr},
    {nullptr, nullptr, nullptr}};

const KQLRT_METHOD version_utility_methods[] = {
    {"get_file_version", version_of<kq::get_file_version>, nullptr},
    {"get_product_version", version_of<kq::get_product_version>, nullptr},
    {"compare_version", compare_version, nullptr},
    {nullptr, nullptr, nullptr}};

// The process name is read like a path, as UTF-16 from argument 2.
const KQLRT_METHOD shell_utility_methods[] = {
    {"is_process_exist", path_test<kq::is_process_exist>, nullptr}, {nullptr, nullptr, nullptr}};

}  // namespace kq::script
