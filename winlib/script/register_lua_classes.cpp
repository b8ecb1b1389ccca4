/*
 * Registers the script-visible utilities with a script environment from one static table. Entries
 * without a class_name are registered as classes under their name. The others become global
 * objects whose instance comes from dummy_object and whose class is class_name. A method table may
 * appear under two names, as path_utility_methods does for two dotted names, and entries are
 * registered in table order.
 */
#include "script/register_lua_classes.h"

#include "script/lua_classes.h"

namespace kq::script {

namespace {

// Global objects are stateless: their methods read nothing from the object.
void *dummy_object(void *) {
    // Static, so every global object gets the same lasting address; its value is never read here.
    static char dummy = 0;
    return &dummy;
}

struct registration {
    const char *name;
    // For a global object, name is the object's name and class_name is its class.
    const char *class_name;  // null for a class registration
    const KQLRT_METHOD *methods;
};

}  // namespace

void register_lua_classes(KQLRT_ENV *env) {
    if (env == nullptr) {
        return;
    }
    // Static, so the table is built only once and kept for later calls.
    static const registration all[] = {
        {config_class, nullptr, config_methods},
        {"kq.config.config.factory", "kq.config.config.factory.class", config_factory_methods},
        {"kq.filesystem.dir_utility", "kq.filesystem.dir_utility.class", dir_utility_methods},
        {"kq.filesystem.disk_utility", "kq.filesystem.disk_utility.class", disk_utility_methods},
        {"kq.filesystem.file_utility", "kq.filesystem.file_utility.class", file_utility_methods},
        {"kq.filesystem.path_utility", "kq.filesystem.path_utility.class", path_utility_methods},
        {"kq.pathsystem.path_utility", "kq.pathsystem.path_utility.class", path_utility_methods},
        {"kq.product.marvane.peerid", "kq.product.marvane.peerid.class", peerid_methods},
        {"kq.product.marvane.quillon_url", "kq.product.marvane.quillon_url.class",
         quillon_url_methods},
        {asyn_http_class, nullptr, asyn_http_methods},
        {"kq.win32.net.asyn_http.factory", "kq.win32.net.asyn_http.factory.class",
         asyn_http_factory_methods},
        {asyn_http_file_class, nullptr, asyn_http_file_methods},
        {"kq.win32.net.asyn_http_file.factory", "kq.win32.net.asyn_http_file.factory.class",
         asyn_http_file_factory_methods},
        {asyn_http_file_in_thread_class, nullptr, asyn_http_file_in_thread_methods},
        {"kq.win32.net.asyn_http_file_in_thread.factory",
         "kq.win32.net.asyn_http_file_in_thread.factory.class",
         asyn_http_file_in_thread_factory_methods},
        {"kq.win32.version_utility", "kq.win32.version_utility.class", version_utility_methods},
        {"kq.win32.shell_utility", "kq.win32.shell_utility.class", shell_utility_methods},
        {aes_class, nullptr, aes_methods},
        {"kq.crypto.aes.factory", "kq.crypto.aes.factory.class", aes_factory_methods},
        {"kq.crypto.base64", "kq.crypto.base64.class", base64_methods},
        {md5_class, nullptr, md5_methods},
        {"kq.crypto.md5.factory", "kq.crypto.md5.factory.class", md5_factory_methods},
        {"kq.win32.net.url_utility", "kq.win32.net.url_utility.class", url_utility_methods},
    };
    for (const registration &r : all) {
        if (r.class_name == nullptr) {
            KQLRT_RegisterClass(env, r.name, r.methods, nullptr, nullptr);
        } else {
            // Each global object gets dummy_object as its instance source, plus the entry's names
            // and method table; the two null fields stay empty.
            KQLRT_RegisterGlobalObj(env, KQLRT_GLOBAL_OBJ{dummy_object, nullptr, r.name,
                                                          r.class_name, r.methods, nullptr});
        }
    }
}

}  // namespace kq::script
