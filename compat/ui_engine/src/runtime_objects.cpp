// Global objects and classes. A class is the metatable luaL_newmetatable
// makes under its name, with __index a table of its methods; an object is a
// full userdata {instance} with that metatable, so luaL_checkudata works.
// Dotted names are plain keys: "kq.config.config" (a class) and
// "kq.config.config.factory" (an object) never meet as nested tables.
#include <cstring>

#include "engine.h"

namespace kqui {

namespace {

int count_methods(const KQLRT_METHOD *methods) {
    int n = 0;
    for (; methods != nullptr && methods[n].name != nullptr; ++n) {
    }
    return n;
}

// Makes the class metatable; false when the name is taken.
bool make_class(lua_State *L, const char *class_name, const KQLRT_METHOD *methods) {
    if (!luaL_newmetatable(L, class_name)) {
        lua_pop(L, 1);
        return false;
    }
    lua_newtable(L);
    for (int i = 0; methods != nullptr && methods[i].name != nullptr; ++i) {
        if (methods[i].function == nullptr) {
            continue;
        }
        lua_pushcfunction(L, methods[i].function);
        lua_setfield(L, -2, methods[i].name);
        if (std::strcmp(methods[i].name, "__gc") == 0) {
            lua_pushcfunction(L, methods[i].function);
            lua_setfield(L, -3, "__gc");
        }
    }
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
    return true;
}

// The state registration may use: open, and belonging to env.
lua_State *registration_state(KQLRT_ENV *env) {
    Engine &e = engine();
    if (env == nullptr || env->ended || e.L == nullptr || e.state_env != env ||
        !on_engine_thread()) {
        return nullptr;
    }
    return e.L;
}

void push_instance(lua_State *L, void *instance) {
    auto *block = static_cast<void **>(lua_newuserdata(L, sizeof(void *)));
    *block = instance;
}

void report_factory_failure(const char *name) {
    std::string text = std::string("factory of ") + name + " gave no object";
    report_error(text.c_str(), "kqlrt.get_object");
}

}  // namespace

void push_object(lua_State *L, const char *name) {
    Engine &e = engine();
    lua_getfield(L, LUA_REGISTRYINDEX, "kqlrt.objects");
    lua_getfield(L, -1, name);
    if (!lua_isnil(L, -1)) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    auto it = e.objects.find(name);
    if (it == e.objects.end()) {
        lua_pop(L, 1);
        lua_pushnil(L);
        return;
    }
    // No C++ object may live below: a Lua error unwinds with longjmp. Map
    // entries stay put while the state is open.
    const ObjectRecord *record = &it->second;
    void *instance = record->factory != nullptr ? record->factory(record->user) : nullptr;
    if (instance == nullptr) {
        lua_pop(L, 1);
        lua_pushnil(L);
        report_factory_failure(name);
        return;
    }
    push_instance(L, instance);
    luaL_getmetatable(L, record->class_name.c_str());
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, name);
    lua_remove(L, -2);
}

void open_handle_class(lua_State *L, const char *class_name, const luaL_Reg *methods,
                       lua_CFunction index, lua_CFunction newindex) {
    luaL_newmetatable(L, class_name);
    lua_newtable(L);
    luaL_register(L, nullptr, methods);
    lua_setfield(L, -2, "methods");
    lua_pushcfunction(L, index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, newindex);
    lua_setfield(L, -2, "__newindex");
    lua_pop(L, 1);
}

}  // namespace kqui

using namespace kqui;

extern "C" {

int KQLRT_RegisterGlobalObj(KQLRT_ENV *env, KQLRT_GLOBAL_OBJ object) {
    Engine &e = engine();
    std::initializer_list<std::string> args = {arg_ptr(env), arg_text(object.object_name),
                                               arg_text(object.class_name),
                                               std::to_string(count_methods(object.methods))};
    lua_State *L = registration_state(env);
    if (L == nullptr || object.object_name == nullptr || object.class_name == nullptr ||
        object.factory == nullptr || e.objects.count(object.object_name) != 0) {
        return logged("KQLRT_RegisterGlobalObj", args, 1);
    }
    if (!make_class(L, object.class_name, object.methods)) {
        return logged("KQLRT_RegisterGlobalObj", args, 1);
    }
    e.objects[object.object_name] = ObjectRecord{object.factory, object.user, object.class_name};
    return logged("KQLRT_RegisterGlobalObj", args, 0);
}

int KQLRT_RegisterClass(KQLRT_ENV *env, const char *class_name, const KQLRT_METHOD *methods,
                        void *reserved1, void *reserved2) {
    std::initializer_list<std::string> args = {arg_ptr(env), arg_text(class_name),
                                               std::to_string(count_methods(methods)),
                                               arg_ptr(reserved1), arg_ptr(reserved2)};
    lua_State *L = registration_state(env);
    if (L == nullptr || class_name == nullptr || !make_class(L, class_name, methods)) {
        return logged("KQLRT_RegisterClass", args, 1);
    }
    return logged("KQLRT_RegisterClass", args, 0);
}

// The log's texts are made after the pushes: a push may raise (the memory
// cap), and a longjmp would skip their destructors.
int KQLRT_PushKQObject(lua_State *L, const char *class_name, void *instance) {
    int rc = 1;
    if (L != nullptr && host_open() && on_engine_thread()) {
        if (class_name == nullptr) {
            lua_pushnil(L);
        } else {
            luaL_getmetatable(L, class_name);
            if (!lua_isnil(L, -1)) {  // else the nil stays as the result
                push_instance(L, instance);
                lua_insert(L, -2);
                lua_setmetatable(L, -2);
                rc = 0;
            }
        }
    }
    return logged("KQLRT_PushKQObject", {arg_text(class_name), arg_ptr(instance)}, rc);
}

}  // extern "C"
