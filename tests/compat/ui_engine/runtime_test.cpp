// Environments, runtimes, objects, classes and protected calls, with real Lua.
#include <thread>

#include "engine_testing.h"

namespace {

using kqui_test::EngineRoot;
using kqui_test::errors;
using kqui_test::run_skin;
using kqui_test::start_engine;

// Reset in SetUp: made counts factory calls, gc counts __gc calls, and L is the state keep last
// saw.
struct Probe {
    int made = 0;
    int gc = 0;
    lua_State *L = nullptr;
};
Probe probe;

// Returns its user pointer, which record sets to &probe, so every object made here is the probe
// itself.
void *make_probe(void *user) {
    probe.made++;
    return user;
}
void *make_nothing(void *) {
    return nullptr;
}

// probe:check(a, b): the object at 1 (the probe itself), arguments from 2.
int check(lua_State *L) {
    // The userdata holds the instance pointer; a userdata of any other class makes luaL_checkudata
    // raise "test.Class expected".
    void *instance = *static_cast<void **>(luaL_checkudata(L, 1, "test.Class"));
    lua_pushboolean(L, instance == &probe);
    // For o:check("two", 3) the stack holds 3 values plus the boolean, so 4 - 2 = 2.
    lua_pushinteger(L, lua_gettop(L) - 2);  // arguments after the object
    lua_pushvalue(L, 2);
    return 3;
}
// probe:keep(): remembers the calling state.
int keep(lua_State *L) {
    probe.L = L;
    return 0;
}
int count_gc(lua_State *) {
    probe.gc++;
    return 0;
}
const KQLRT_METHOD kMethods[] = {
    {"check", check, nullptr}, {"keep", keep, nullptr}, {nullptr, nullptr, nullptr}};
const KQLRT_METHOD kGcMethods[] = {
    {"check", check, nullptr}, {"__gc", count_gc, nullptr}, {nullptr, nullptr, nullptr}};

// Each record passes &probe as the factory's argument; factory and methods default to make_probe
// and kMethods.
KQLRT_GLOBAL_OBJ record(const char *name, const char *cls, void *(*factory)(void *) = make_probe,
                        const KQLRT_METHOD *methods = kMethods) {
    return KQLRT_GLOBAL_OBJ{factory, &probe, name, cls, methods, nullptr};
}

class RuntimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        probe = Probe{};
        start_engine();
        env_ = KQLRT_GetEnv(0);
        ASSERT_NE(env_, nullptr);
    }
    EngineRoot root_;
    KQLRT_ENV *env_ = nullptr;
};

TEST_F(RuntimeTest, ReferenceCountsFollowTheProgramsReleaseOrders) {
    EXPECT_EQ(kqui_test_counts().env_refs, 2);  // the loader's and ours
    EXPECT_EQ(kqui_test_counts().runtime_refs, 1);
    EXPECT_EQ(DIDI_InitLoader(0), 0);  // a second call creates nothing
    EXPECT_EQ(kqui_test_counts().runtime_refs, 1);
    // GetRuntime and CreateRunTime each return the one runtime and add a reference, 1 + 2 = 3;
    // CreateEnv returns the same environment, 2 + 1 = 3.
    KQLRT_RUNTIME *rt = KQLRT_GetRuntime(env_, 0);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(KQLRT_CreateRunTime(env_), rt);
    EXPECT_EQ(KQLRT_CreateEnv(0), env_);
    EXPECT_EQ(kqui_test_counts().env_refs, 3);
    EXPECT_EQ(kqui_test_counts().runtime_refs, 3);
    // Two releases of each bring both counts back to 1.
    EXPECT_EQ(KQLRT_ReleaseRunTime(rt), 0);
    EXPECT_EQ(KQLRT_ReleaseRunTime(rt), 0);
    EXPECT_EQ(KQLRT_ReleaseEnv(env_), 0);
    EXPECT_EQ(KQLRT_ReleaseEnv(env_), 0);
    EXPECT_EQ(kqui_test_counts().env_refs, 1);
    EXPECT_EQ(kqui_test_counts().runtime_refs, 1);

    // Shutdown, then the updater's late calls: logged no-ops, never an abort.
    EXPECT_EQ(DIDI_UninitLuaHost(0), 0);
    // The first UninitLuaHost closes the Lua state; a second one still returns 0.
    EXPECT_EQ(kqui_test_counts().state_live, 0);
    EXPECT_EQ(DIDI_UninitLuaHost(0), 0);
    // After shutdown a registration is refused; a runtime destroys once, then a second destroy or
    // a release is refused.
    EXPECT_NE(KQLRT_RegisterGlobalObj(env_, record("late", "late.Class")), 0);
    EXPECT_EQ(KQLRT_DestroyRunTime(env_, 0), 0);
    EXPECT_NE(KQLRT_DestroyRunTime(env_, 0), 0);
    EXPECT_NE(KQLRT_ReleaseRunTime(rt), 0);
    // Likewise the environment: after DestroyEnv, release and a second destroy fail and GetEnv
    // gives null.
    EXPECT_EQ(KQLRT_DestroyEnv(0), 0);
    EXPECT_NE(KQLRT_ReleaseEnv(env_), 0);
    EXPECT_NE(KQLRT_DestroyEnv(0), 0);
    EXPECT_EQ(KQLRT_GetEnv(0), nullptr);
    EXPECT_EQ(kqui_test_counts().env_refs, -1);
    EXPECT_EQ(DIDI_LoadSKP("BasicControls"), 4);
}

TEST_F(RuntimeTest, ForcedNullEnvironmentAndNullRegistrations) {
    // The forced mode makes GetEnv return null although an environment exists; it is switched off
    // before the checks below.
    kqui_test_force_null_env(1);
    EXPECT_EQ(KQLRT_GetEnv(0), nullptr);
    kqui_test_force_null_env(0);
    // A null environment or a null object name is refused, so nothing named 'a' reaches the skin.
    EXPECT_NE(KQLRT_RegisterGlobalObj(nullptr, record("a", "a.Class")), 0);
    EXPECT_NE(KQLRT_RegisterClass(nullptr, "a.Class", kMethods, nullptr, nullptr), 0);
    EXPECT_NE(KQLRT_RegisterGlobalObj(env_, record(nullptr, "b.Class")), 0);
    EXPECT_EQ(KQLRT_GetRuntime(nullptr, 0), nullptr);
    EXPECT_EQ(run_skin(root_, "probe", "return kqlrt.get_object('a') == nil or error('made')"), 0);
}

TEST_F(RuntimeTest, ObjectsAreMadeOnceOnFirstUseAndMethodsSeeTheObjectFirst) {
    // Registration does not call the factory: made stays 0 until the first get_object, and the
    // second lookup returns the same object.
    ASSERT_EQ(KQLRT_RegisterGlobalObj(env_, record("test.obj", "test.Class")), 0);
    EXPECT_EQ(probe.made, 0);
    EXPECT_EQ(run_skin(root_, "objects", R"(
        local o = kqlrt.get_object("test.obj")
        assert(o == kqlrt.get_object("test.obj"))
        local same, nargs, first = o:check("two", 3)
        assert(same == true and nargs == 2 and first == "two")
        assert(kqlrt.get_object("nobody") == nil)
    )"),
              0);
    EXPECT_EQ(probe.made, 1);
    EXPECT_TRUE(errors().empty());
}

TEST_F(RuntimeTest, DottedNamesAreKeysAndSecondRegistrationsKeepTheFirst) {
    // The first registration of a name wins; a second class, a second object and an object named
    // after an existing class are all refused.
    ASSERT_EQ(KQLRT_RegisterClass(env_, "kq.config.config", kGcMethods, nullptr, nullptr), 0);
    ASSERT_EQ(KQLRT_RegisterGlobalObj(
                  env_, record("kq.config.config.factory", "kq.config.config.factory.class")),
              0);
    EXPECT_NE(KQLRT_RegisterClass(env_, "kq.config.config", kMethods, nullptr, nullptr), 0);
    EXPECT_NE(KQLRT_RegisterGlobalObj(
                  env_, record("kq.config.config.factory", "other.class", make_nothing)),
              0);
    EXPECT_NE(KQLRT_RegisterGlobalObj(env_, record("fresh.name", "kq.config.config")), 0);
    // Dotted names are looked up whole; the script checks no global kq table was built from them.
    EXPECT_EQ(run_skin(root_, "dotted", R"(
        local f = kqlrt.get_object("kq.config.config.factory")
        assert(f ~= nil and f.check ~= nil)
        assert(kq == nil)
    )"),
              0);
    EXPECT_EQ(probe.made, 1);  // the first factory, not make_nothing
}

TEST_F(RuntimeTest, FactoryWithoutObjectGivesNilAndAReport) {
    // A null object gives nil to the script and one report labelled kqlrt.get_object.
    ASSERT_EQ(KQLRT_RegisterGlobalObj(env_, record("empty.obj", "empty.Class", make_nothing)), 0);
    EXPECT_EQ(run_skin(root_, "empty", "assert(kqlrt.get_object('empty.obj') == nil)"), 0);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].second, "kqlrt.get_object");
}

TEST_F(RuntimeTest, ClassesRoundTripRefuseWrongUserdataAndCollect) {
    ASSERT_EQ(KQLRT_RegisterClass(env_, "test.Class", kGcMethods, nullptr, nullptr), 0);
    ASSERT_EQ(KQLRT_RegisterGlobalObj(env_, record("keeper", "keeper.Class")), 0);
    // keep saves the state the skin runs in, used below to push objects directly.
    ASSERT_EQ(run_skin(root_, "keep", "kqlrt.get_object('keeper'):keep()"), 0);
    lua_State *L = probe.L;
    ASSERT_NE(L, nullptr);
    int top = lua_gettop(L);

    // Pushes a test.Class userdata holding &probe; an unknown class is refused and leaves nil on
    // the stack.
    ASSERT_EQ(KQLRT_PushKQObject(L, "test.Class", &probe), 0);
    EXPECT_EQ(*static_cast<void **>(luaL_checkudata(L, -1, "test.Class")), &probe);
    lua_setglobal(L, "instance");
    EXPECT_NE(KQLRT_PushKQObject(L, "no.Class", &probe), 0);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_settop(L, top);

    // A method given another class's userdata raises; the handler hears it.
    EXPECT_EQ(run_skin(root_, "wrong",
                       "local k = kqlrt.get_object('keeper')\n"
                       "instance.check(k)"),
              3);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_NE(errors()[0].first.find("test.Class expected"), std::string::npos);
    EXPECT_EQ(errors()[0].second, "DIDI_LoadSKP:wrong");

    // Dropping the only reference and collecting twice calls __gc once.
    EXPECT_EQ(run_skin(root_, "drop", "instance = nil collectgarbage() collectgarbage()"), 0);
    EXPECT_EQ(probe.gc, 1);
    // A second object left in a global is collected when the host closes, bringing gc to 2.
    ASSERT_EQ(KQLRT_PushKQObject(L, "test.Class", &probe), 0);
    lua_setglobal(L, "instance");
    EXPECT_EQ(DIDI_UninitLuaHost(0), 0);
    EXPECT_EQ(probe.gc, 2);
}

class LuaCallTest : public RuntimeTest {
  protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        ASSERT_EQ(KQLRT_RegisterGlobalObj(env_, record("keeper", "keeper.Class")), 0);
        // Defines the globals the tests call; the coroutine's keep leaves probe.L pointing at the
        // coroutine, not the main state.
        ASSERT_EQ(run_skin(root_, "calls", R"(
            function pair(a, b) return a + b, a * b end
            function fail(text) error(text) end
            function deep(n) if n == 0 then error("bottom") end return deep(n - 1) end
            co = coroutine.create(function() kqlrt.get_object("keeper"):keep() end)
            coroutine.resume(co)
        )"),
                  0);
        ASSERT_NE(probe.L, nullptr);
        L_ = KQLRT_GetMainState(probe.L);
        ASSERT_NE(L_, nullptr);
    }
    lua_State *L_ = nullptr;
};

TEST_F(LuaCallTest, ACoroutinesMainStateIsTheMainThread) {
    EXPECT_NE(probe.L, L_);
    // The main thread is stored under this registry key, and the main state of the main state is
    // itself.
    lua_getfield(L_, LUA_REGISTRYINDEX, "kqlrt.main_thread");
    EXPECT_EQ(lua_tothread(L_, -1), L_);
    lua_pop(L_, 1);
    EXPECT_EQ(KQLRT_GetMainState(L_), L_);
}

TEST_F(LuaCallTest, ResultsOnSuccessAndExactTopOnError) {
    lua_settop(L_, 0);
    lua_pushinteger(L_, 100);  // the caller's own value stays
    lua_getglobal(L_, "pair");
    lua_pushinteger(L_, 3);
    lua_pushinteger(L_, 4);
    // pair(3, 4) returns 7 and 12 above the kept 100, so the top becomes 3.
    ASSERT_EQ(KQLRT_LuaCall(L_, 2, 2, u"CLuaEvent::Call"), 0);
    ASSERT_EQ(lua_gettop(L_), 3);
    EXPECT_EQ(lua_tointeger(L_, 2), 7);
    EXPECT_EQ(lua_tointeger(L_, 3), 12);

    lua_settop(L_, 1);
    lua_getglobal(L_, "fail");
    lua_pushstring(L_, "boom");
    // On error the function and argument are removed and no error value is left, so the top
    // returns to 1 with 100 in place.
    EXPECT_NE(KQLRT_LuaCall(L_, 1, 0, u"CLuaEvent::Call"), 0);
    EXPECT_EQ(lua_gettop(L_), 1);
    EXPECT_EQ(lua_tointeger(L_, 1), 100);
    lua_getglobal(L_, "fail");
    lua_pushstring(L_, "no label");
    EXPECT_NE(KQLRT_LuaCall(L_, 1, 0, nullptr), 0);
    ASSERT_EQ(errors().size(), 2u);
    // The report is the message followed by a Lua traceback; a null label is reported as "<null>".
    EXPECT_NE(errors()[0].first.find("boom\nstack traceback:"), std::string::npos);
    EXPECT_EQ(errors()[0].second, "CLuaEvent::Call");
    EXPECT_EQ(errors()[1].second, "<null>");
}

TEST_F(LuaCallTest, TracebackIsBounded) {
    lua_getglobal(L_, "deep");
    lua_pushinteger(L_, 500);
    // deep(500) nests 501 calls before raising, yet the report stays within 8192 bytes.
    EXPECT_NE(KQLRT_LuaCall(L_, 1, 0, u"deep"), 0);
    ASSERT_EQ(errors().size(), 1u);
    const std::string &text = errors()[0].first;
    EXPECT_LE(text.size(), 8192u);
    size_t frames = 0;
    // Each traceback line starts with a newline and a tab, so counting "\n\t" counts lines.
    for (size_t at = text.find("\n\t"); at != std::string::npos; at = text.find("\n\t", at + 1)) {
        frames++;
    }
    EXPECT_EQ(frames, 21u);  // 20 frames and the "..." line
}

TEST_F(LuaCallTest, RefusedFromAnotherThreadAndAfterTheHostClosed) {
    int top = lua_gettop(L_);
    lua_getglobal(L_, "pair");
    lua_pushinteger(L_, 1);
    lua_pushinteger(L_, 2);
    int other = 0;
    // A call from another OS thread is refused without touching the stack: the function and both
    // arguments remain.
    std::thread([&] { other = KQLRT_LuaCall(L_, 2, 1, u"elsewhere"); }).join();
    EXPECT_NE(other, 0);
    EXPECT_EQ(lua_gettop(L_), top + 3);  // untouched
    lua_settop(L_, top);

    // The programs' callback slots still hold the state after shutdown.
    ASSERT_EQ(DIDI_UninitLuaHost(0), 0);
    EXPECT_NE(KQLRT_LuaCall(L_, 0, 0, u"LuaToolZeph::LuaLogCallBack"), 0);
    EXPECT_EQ(KQLRT_GetMainState(L_), nullptr);
    EXPECT_NE(KQLRT_PushKQObject(L_, "keeper.Class", &probe), 0);
    EXPECT_TRUE(errors().empty());
}

}  // namespace
