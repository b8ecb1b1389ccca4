// Skin packages: search order, names, results, source-only chunks and the
// bounds that end endless loops and memory hogs.
#include <cstdlib>

#include "engine_testing.h"

namespace {

using kqui_test::EngineRoot;
using kqui_test::errors;
using kqui_test::log_lines;
using kqui_test::run_skin;
using kqui_test::script_lines;
using kqui_test::start_engine;

// The expectations show how the path list is kept: "C:\B\..\A" and "C:\a" name the same folder, so
// the third add is taken as a duplicate and A stays ahead of B. Package names match file names
// without regard to case. A folder named Other.skp is run through its MAIN.lua, which is given the
// name and the folder.
TEST(SkinSearchTest, FirstFolderInOrderAddedWinsAndNamesMatchWithoutCase) {
    EngineRoot root;
    compat::testing::make_dirs(root.host("drives/c/A"));
    compat::testing::make_dirs(root.host("drives/c/B/Other.skp"));
    compat::testing::write_file(root.host("drives/c/A/Pack.SKP"), "kqlrt.log('A ' .. ...)");
    compat::testing::write_file(root.host("drives/c/B/pack.skp"), "kqlrt.log('B')");
    compat::testing::write_file(root.host("drives/c/B/Other.skp/MAIN.lua"),
                                "local n, f = ... kqlrt.log(n .. ' in ' .. f)");
    ASSERT_EQ(DIDI_InitLoader(0), 0);
    EXPECT_EQ(DIDI_AddSKPSearchPath(u"C:\\B\\..\\A"), 0);
    EXPECT_EQ(DIDI_AddSKPSearchPath(u"c:/b"), 0);
    EXPECT_EQ(DIDI_AddSKPSearchPath(u"C:\\a"), 0);  // present already: stays first
    EXPECT_NE(DIDI_AddSKPSearchPath(u""), 0);
    EXPECT_NE(DIDI_AddSKPSearchPath(nullptr), 0);
    // A's pack receives the requested name exactly as written, so it logs "A pACK"; B's pack.skp
    // never runs because A is searched first.
    EXPECT_EQ(DIDI_LoadSKP("pACK"), 0);
    EXPECT_EQ(DIDI_LoadSKP("pack"), 0);  // loaded before: not run again
    EXPECT_EQ(DIDI_LoadSKP("other"), 0);
    EXPECT_EQ(script_lines(), (std::vector<std::string>{"A pACK", "other in C:\\B"}));
}

// One package name with the result DIDI_LoadSKP should give and what the error handler should see.
struct LoadCase {
    const char *name;
    int result;
    const char *error;  // part of the handler's text; null: no handler call
};

TEST(SkinLoadTest, ResultsForEachKindOfPackage) {
    // The expected results: 0 loaded; 1 for a missing package or any name that is not a plain one
    // (parent parts, separators, a drive, empty); 2 refused at load; 3 failed while running. Only
    // 2 and 3 reach the handler.
    const LoadCase cases[] = {
        {"BasicControls", 0, nullptr},
        {"absent", 1, nullptr},
        {"../Skp/run_error", 1, nullptr},
        {"..", 1, nullptr},
        {"Skp/run_error", 1, nullptr},
        {"Skp\\run_error", 1, nullptr},
        {"C:run_error", 1, nullptr},
        {"", 1, nullptr},
        {"syntax_error", 2, "'=' expected"},  // any Lua syntax message
        {"precompiled", 2, "precompiled chunks are refused"},
        {"run_error", 3, "attempt to index local 't'"},
        {"hashbang", 0, nullptr},
        {"bytecode_loader", 0, nullptr},
    };
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.name);
        EngineRoot root;
        root.write_skin("hashbang.skp",
                        "#!/usr/bin/lua\nassert(debug.getinfo(1).currentline == 2)");
        root.write_skin("bytecode_loader.skp",
                        "local f, e = loadstring(string.dump(function() end))\n"
                        "assert(f == nil and e:find('precompiled'))\n"
                        "assert(select(2, load(function() return nil end)) == nil)\n"
                        "assert(not pcall(dofile, 'x'))");
        start_engine();
        EXPECT_EQ(DIDI_LoadSKP(c.name), c.result);
        if (c.error == nullptr) {
            // The streamed message is evaluated only when the expectation fails, that is when
            // errors() is not empty, so [0] is then valid.
            EXPECT_TRUE(errors().empty()) << errors()[0].first;
            continue;
        }
        ASSERT_EQ(errors().size(), 1u);
        // The wording of a syntax message depends on the Lua parser, so for that case only the
        // handler call itself is checked.
        if (std::string_view(c.name) != "syntax_error") {
            EXPECT_NE(errors()[0].first.find(c.error), std::string::npos) << errors()[0].first;
        }
        // The handler's second field names the entry point and the package name exactly as
        // requested.
        EXPECT_EQ(errors()[0].second, std::string("DIDI_LoadSKP:") + c.name);
    }
}

TEST(SkinLoadTest, NoLoaderOrClosedHostGivesFour) {
    EngineRoot root;
    // Result 4 is given both before any engine is started and after the host has been shut down.
    EXPECT_EQ(DIDI_LoadSKP("BasicControls"), 4);
    start_engine();
    ASSERT_EQ(DIDI_UninitLuaHost(0), 0);
    EXPECT_EQ(DIDI_LoadSKP("BasicControls"), 4);
}

TEST(SkinLoadTest, OversizedPackageIsALoadError) {
    EngineRoot root;
    std::string big = "return 1 --";
    // 16u << 20 is 16777216, so the package is 16777217 bytes, one over the bound. The text is
    // valid Lua (the x's are a comment), so only its size can make the load fail with 2.
    big.resize((16u << 20) + 1, 'x');
    root.write_skin("big.skp", big);
    start_engine();
    EXPECT_EQ(DIDI_LoadSKP("big"), 2);
    EXPECT_EQ(errors().size(), 1u);
}

// The bounds are read when the state is made; tests set them small.
class BoundedSkinTest : public ::testing::Test {
  protected:
    // The variables must be set before start_engine; 300 ms of run time and 16777216 bytes (16
    // MiB) of memory.
    void SetUp() override {
        setenv("KQ_UI_TIME_LIMIT_MS", "300", 1);
        setenv("KQ_UI_MEMORY_LIMIT", "16777216", 1);
        start_engine();
    }
    // Removed so that engines started by later tests do not pick up these small bounds.
    void TearDown() override {
        unsetenv("KQ_UI_TIME_LIMIT_MS");
        unsetenv("KQ_UI_MEMORY_LIMIT");
    }
    EngineRoot root_;
};

TEST_F(BoundedSkinTest, EndlessLoopEndsWithTheTimeLimit) {
    // Hitting the time limit counts as a run error, result 3.
    EXPECT_EQ(DIDI_LoadSKP("endless_loop"), 3);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_NE(errors()[0].first.find("script time limit"), std::string::npos);
    // The state stays usable: the next entry has a fresh budget.
    EXPECT_EQ(run_skin(root_, "after", "kqlrt.log('still here')"), 0);
}

TEST_F(BoundedSkinTest, MemoryHogEndsWithTheAllocatorCap) {
    EXPECT_EQ(DIDI_LoadSKP("memory_hog"), 3);
    ASSERT_EQ(errors().size(), 1u);
    // The allocator cap shows up as Lua's ordinary out-of-memory error; the collectgarbage in the
    // next run shows the state still works after memory was refused.
    EXPECT_NE(errors()[0].first.find("not enough memory"), std::string::npos);
    EXPECT_EQ(run_skin(root_, "after", "collectgarbage() kqlrt.log('still here')"), 0);
}

TEST_F(BoundedSkinTest, LoopInsideACoroutineAndBehindPcallStillEnds) {
    // If pcall caught the time limit, the outer while would keep going forever. Getting 3 shows
    // that the limit passes through both pcall and the coroutine.
    EXPECT_EQ(run_skin(root_, "hidden", R"(
        local co = coroutine.wrap(function()
            while true do pcall(function() while true do end end) end
        end)
        co()
    )"),
              3);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_NE(errors()[0].first.find("script time limit"), std::string::npos);
}

}  // namespace
