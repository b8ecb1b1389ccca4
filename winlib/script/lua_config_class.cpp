// kq.config.config: a configuration file of sections, keys and values.
#include <string>

#include "config/config.h"
#include "script/lua_classes.h"
#include "script/lua_values.h"
#include "util/lua_text.h"

namespace kq::script {

namespace {

using kq::config::config;

// Script strings arrive as UTF-16 text for the config calls.
std::u16string text(lua_State *L, int index) {
    return kq::lua_to_wstring(L, index);
}

// Runs body on the instance; without one, nil (or nothing for methods
// without results).
template <class Body>
int on_config(lua_State *L, config *cfg, bool has_result, Body body) {
    return guarded(L, [&](results &out) {
        if (cfg == nullptr) {
            if (has_result) {
                out.nil();
            }
            return;
        }
        body(*cfg, out);
    });
}

// Fetches the config behind the instance at index 1 by its class name; on_config treats a null
// result as no instance.
config *instance(lua_State *L) {
    return static_cast<config *>(check_instance(L, config_class));
}

// After the instance at index 1 comes the file path for load and save.
int load(lua_State *L) {
    return on_config(L, instance(L), true,
                     [&](config &c, results &out) { out.boolean(c.load(text(L, 2))); });
}
int save(lua_State *L) {
    return on_config(L, instance(L), true,
                     [&](config &c, results &out) { out.boolean(c.save(text(L, 2))); });
}
// The set methods take section, key and value at indexes 2 to 4 and always answer true.
int set_uint32(lua_State *L) {
    return on_config(L, instance(L), true, [&](config &c, results &out) {
        c.set_uint32(text(L, 2), text(L, 3), to_u32(L, 4));
        out.boolean(true);
    });
}
// The get methods take section and key at indexes 2 and 3, and a default at 4 that is handed to
// the config call as its third argument.
int get_uint32(lua_State *L) {
    return on_config(L, instance(L), true, [&](config &c, results &out) {
        out.u32(c.get_uint32(text(L, 2), text(L, 3), to_u32(L, 4)));
    });
}
int set_uint64(lua_State *L) {
    return on_config(L, instance(L), true, [&](config &c, results &out) {
        c.set_uint64(text(L, 2), text(L, 3), to_u64(L, 4));
        out.boolean(true);
    });
}
int get_uint64(lua_State *L) {
    return on_config(L, instance(L), true, [&](config &c, results &out) {
        out.u64(c.get_uint64(text(L, 2), text(L, 3), to_u64(L, 4)));
    });
}
int set_bool(lua_State *L) {
    return on_config(L, instance(L), true, [&](config &c, results &out) {
        // lua_toboolean makes a missing fourth argument false.
        c.set_bool(text(L, 2), text(L, 3), lua_toboolean(L, 4) != 0);
        out.boolean(true);
    });
}
int get_bool(lua_State *L) {
    return on_config(L, instance(L), true, [&](config &c, results &out) {
        out.boolean(c.get_bool(text(L, 2), text(L, 3), lua_toboolean(L, 4) != 0));
    });
}
int set_string(lua_State *L) {
    return on_config(L, instance(L), true, [&](config &c, results &out) {
        c.set_string(text(L, 2), text(L, 3), text(L, 4));
        out.boolean(true);
    });
}
int get_string(lua_State *L) {
    return on_config(L, instance(L), true, [&](config &c, results &out) {
        // Text comes back through out.text, the same path used for section and item names.
        out.text(c.get_string(text(L, 2), text(L, 3), text(L, 4)));
    });
}
int get_section_count(lua_State *L) {
    return on_config(L, instance(L), true, [&](config &c, results &out) {
        // The count is narrowed to 32 bits for the script.
        out.u32(static_cast<uint32_t>(c.get_section_count()));
    });
}
int get_section(lua_State *L) {
    return on_config(L, instance(L), true, [&](config &c, results &out) {
        std::u16string name;
        // Sections are addressed by index, and a failed lookup gives nil.
        if (c.get_section(to_u32(L, 2), name)) {
            out.text(name);
        } else {
            out.nil();
        }
    });
}
// Existence checks take names, unlike get_section and get_item, which take indexes.
int is_section_exist(lua_State *L) {
    return on_config(L, instance(L), true,
                     [&](config &c, results &out) { out.boolean(c.is_section_exist(text(L, 2))); });
}
int del_section(lua_State *L) {
    return on_config(L, instance(L), true,
                     [&](config &c, results &out) { out.boolean(c.del_section(text(L, 2))); });
}
int get_item_count(lua_State *L) {
    // Item counts are per section index at 2, not per section name.
    return on_config(L, instance(L), true, [&](config &c, results &out) {
        out.u32(static_cast<uint32_t>(c.get_item_count(to_u32(L, 2))));
    });
}
int get_item(lua_State *L) {
    // Built on guarded directly rather than on_config because it gives two results: key and value,
    // or two nils when the instance is missing or the lookup fails.
    config *cfg = instance(L);
    return guarded(L, [&](results &out) {
        std::u16string key, value;
        // The section index is at 2 and the item index at 3.
        if (cfg == nullptr || !cfg->get_item(to_u32(L, 2), to_u32(L, 3), key, value)) {
            out.nil();
            out.nil();
            return;
        }
        out.text(key);
        out.text(value);
    });
}
int is_item_exist(lua_State *L) {
    return on_config(L, instance(L), true, [&](config &c, results &out) {
        out.boolean(c.is_item_exist(text(L, 2), text(L, 3)));
    });
}
int del_item(lua_State *L) {
    return on_config(L, instance(L), true, [&](config &c, results &out) {
        out.boolean(c.del_item(text(L, 2), text(L, 3)));
    });
}
int clear(lua_State *L) {
    // No results, with or without an instance.
    return on_config(L, instance(L), false, [&](config &c, results &) { c.clear(); });
}
int is_empty(lua_State *L) {
    return on_config(L, instance(L), true,
                     [&](config &c, results &out) { out.boolean(c.is_empty()); });
}
int is_dirty(lua_State *L) {
    return on_config(L, instance(L), true,
                     [&](config &c, results &out) { out.boolean(c.is_dirty()); });
}
int gc(lua_State *L) {
    // The config is owned by its script object alone, so it is cleared and then deleted, with no
    // reference count as the net classes have.
    config *cfg = instance(L);
    clear_instance(L, config_class);
    delete cfg;
    return 0;
}
int create(lua_State *L) {
    // The cleanup given to out.object deletes the config, matching gc.
    return guarded(L, [&](results &out) {
        out.object(config_class, new config(),
                   [](void *instance) { delete static_cast<config *>(instance); });
    });
}

}  // namespace

// The config class's instance methods, by the names the scripts call.
const KQLRT_METHOD config_methods[] = {{"load", load, nullptr},
                                       {"save", save, nullptr},
                                       {"set_uint32", set_uint32, nullptr},
                                       {"get_uint32", get_uint32, nullptr},
                                       {"set_uint64", set_uint64, nullptr},
                                       {"get_uint64", get_uint64, nullptr},
                                       {"set_bool", set_bool, nullptr},
                                       {"get_bool", get_bool, nullptr},
                                       {"set_string", set_string, nullptr},
                                       {"get_string", get_string, nullptr},
                                       {"get_section_count", get_section_count, nullptr},
                                       {"get_section", get_section, nullptr},
                                       {"is_section_exist", is_section_exist, nullptr},
                                       {"del_section", del_section, nullptr},
                                       {"get_item_count", get_item_count, nullptr},
                                       {"get_item", get_item, nullptr},
                                       {"is_item_exist", is_item_exist, nullptr},
                                       {"del_item", del_item, nullptr},
                                       {"clear", clear, nullptr},
                                       {"is_empty", is_empty, nullptr},
                                       {"is_dirty", is_dirty, nullptr},
                                       {"__gc", gc, nullptr},
                                       {nullptr, nullptr, nullptr}};
const KQLRT_METHOD config_factory_methods[] = {{"create_instance", create, nullptr},
                                               {nullptr, nullptr, nullptr}};

}  // namespace kq::script
