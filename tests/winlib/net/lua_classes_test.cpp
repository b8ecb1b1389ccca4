// The scripting classes from real Lua through the UI engine's runtime: one
// table reaching every method of every object, then the asynchronous
// classes with their events and lifetimes against loopback servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "http_server.h"
#include "crypto/url.h"
#include "fs/peer_id.h"
#include "fs/quillon_url.h"
#include "kqui.h"
#include "net/http_date.h"
#include "net_fixture.h"
#include "pump.h"
#include "raw_server.h"
#include "script/register_lua_classes.h"
#include "util/data_dirs.h"
#include "util/disk.h"
#include "util/module_path.h"
#include "util/path.h"
#include "util/utf.h"
#include "util/version_compare.h"

namespace {

using kq::testing::pump_until;
using kq::testing::RawAnswer;
using kq::testing::RawServer;

// Cleared in each SetUp. notes holds the texts scripts pass to probe:note, and errors holds the
// texts given to the runtime's error handler.
std::vector<std::string> notes;
std::vector<std::string> errors;

// Installed through KQLRT_ErrorHandle. A null text is stored as an empty string so the failure is
// still counted, and the second argument is ignored.
int record_error(const char *text, const WCHAR *) {
    errors.emplace_back(text != nullptr ? text : "");
    return 0;
}

// Reads argument 2, because a colon call passes the object as argument 1. The explicit length
// keeps embedded zero bytes, and a non-string argument raises a Lua error.
int note(lua_State *L) {
    size_t size = 0;
    const char *text = luaL_checklstring(L, 2, &size);
    notes.emplace_back(text, size);
    return 0;
}

bool noted(const std::string &text) {
    return std::find(notes.begin(), notes.end(), text) != notes.end();
}

// The method list ends with an all-null entry that marks its end.
const KQLRT_METHOD probe_methods[] = {{"note", note, nullptr}, {nullptr, nullptr, nullptr}};

// Hands back the address of a single static byte on every call. The probe holds no state, so any
// stable non-null pointer is enough.
void *probe_object(void *) {
    static char probe = 0;
    return &probe;
}

// A Lua literal for any bytes.
std::string lua_literal(const std::string &bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\%03u", c);
        out += escape;
    }
    return out + "\"";
}

std::string utf8(const std::u16string &text) {
    return kq::utf16_to_utf8(text);
}

// Helpers every script starts with: probe, eq over result lists, check.
constexpr char prelude[] = R"(
local probe = kqlrt.get_object('test.probe')
local function same(a, b)
    if type(a) ~= type(b) then return false end
    if type(a) ~= 'table' then return a == b end
    for k, v in pairs(a) do if not same(v, b[k]) then return false end end
    for k, v in pairs(b) do if not same(v, a[k]) then return false end end
    return true
end
local function show(list)
    if type(list) ~= 'table' then return tostring(list) end
    local parts = {}
    for i = 1, list.n or #list do parts[#parts + 1] = tostring(list[i]) end
    return table.concat(parts, ',')
end
local function check(label, got, want)
    if not same(got, want) then probe:note('FAIL ' .. label .. ': ' .. show(got) .. ' ~= ' .. show(want)) end
end
local function pack(...) return {n = select('#', ...), ...} end
)";

class LuaClassesTest : public kq::testing::NetTest {
  protected:
    // Creates C:\Skp under the test root before adding it as a search path, installs the error
    // handler, then registers the classes and the probe object "test.probe" on environment 0.
    void SetUp() override {
        NetTest::SetUp();
        notes.clear();
        errors.clear();
        compat::testing::make_dirs(root.host("drives/c/Skp"));
        ASSERT_EQ(DIDI_InitLoader(0), 0);
        KQLRT_ErrorHandle(record_error);
        ASSERT_EQ(DIDI_AddSKPSearchPath(u"C:\\Skp"), 0);
        KQLRT_ENV *env = KQLRT_GetEnv(0);
        ASSERT_NE(env, nullptr);
        kq::script::register_lua_classes(env);
        ASSERT_EQ(KQLRT_RegisterGlobalObj(
                      env, KQLRT_GLOBAL_OBJ{probe_object, nullptr, "test.probe", "test.probe.class",
                                            probe_methods, nullptr}),
                  0);
    }
    // Tears down the loader, the Lua host and the handle map before the base fixture removes the
    // test root.
    void TearDown() override {
        DIDI_Uninit(0);
        DIDI_UninitLuaHost(0);
        DIDI_UninitHandleMap(0);
        NetTest::TearDown();
    }

    // Writes prelude plus script as <name>.skp in C:\Skp and loads it by name, so every script can
    // use probe, check and pack. Returns true only when DIDI_LoadSKP returns 0.
    bool run(const std::string &name, const std::string &script) {
        compat::testing::write_file(root.host("drives/c/Skp/" + name + ".skp"), prelude + script);
        return DIDI_LoadSKP(name.c_str()) == 0;
    }
    // No failure notes and no script errors.
    void expect_clean() {
        for (const auto &n : notes) {
            EXPECT_EQ(n.rfind("FAIL", 0), std::string::npos) << n;
        }
        for (const auto &e : errors) {
            ADD_FAILURE() << e;
        }
    }
};

// The expected values are computed in C++ with the same library functions and embedded as
// literals. The test therefore checks that the bindings pass arguments and results through
// unchanged, not the functions themselves.
TEST_F(LuaClassesTest, EveryMethodOfEveryObject) {
    compat::testing::make_dirs(root.host("drives/c/data"));
    compat::testing::write_file(root.host("drives/c/data/f.txt"), "abc");
    compat::testing::make_dirs(root.host("drives/c/cwd"));
    int8_t compared = 0;
    // The C++ result of this comparison becomes the expected Lua result in the compare_version row
    // below.
    ASSERT_TRUE(kq::compare_version(u"1.2.3.4", u"1.10.0.0", compared));
    const std::u16string sample = u"C:\\dir\\sub\\name.ext";
    // Emits one row per path object, so both the filesystem and pathsystem objects get the same
    // input and the same expected result computed in C++.
    auto path_row = [&](const char *method, std::u16string (*op)(std::u16string_view)) {
        std::string out;
        for (const char *object : {"kq.filesystem.path_utility", "kq.pathsystem.path_utility"}) {
            out += std::string("{'") + object + "', '" + method + "', {" +
                   lua_literal(utf8(sample)) + "}, {" + lua_literal(utf8(op(sample))) + "}},\n";
        }
        return out;
    };
    // Like path_row, but for methods that take no arguments.
    auto fixed_row = [&](const char *method, std::u16string (*op)()) {
        std::string out;
        for (const char *object : {"kq.filesystem.path_utility", "kq.pathsystem.path_utility"}) {
            out += std::string("{'") + object + "', '" + method + "', {}, {" +
                   lua_literal(utf8(op())) + "}},\n";
        }
        return out;
    };
    const std::string url = "http://h/a b?c";
    // Each row is {object, method, arguments, expected results, optional count}. The count makes
    // trailing nils part of the comparison. For example, {nil}, 4 expects four results, all nil.
    std::string rows =
        "{'kq.win32.net.url_utility', 'url_encode', {'a b/c'}, {" +
        lua_literal(kq::url_encode("a b/c")) +
        "}},\n"
        "{'kq.win32.net.url_utility', 'url_encode', {'a b/c', '/'}, {" +
        lua_literal(kq::url_encode("a b/c", "/")) +
        "}},\n"
        "{'kq.win32.net.url_utility', 'url_decode', {'a%20b'}, {'a b'}},\n"
        "{'kq.crypto.base64', 'encode', {'hi'}, {'aGk='}},\n"
        "{'kq.crypto.base64', 'encode', {''}, {nil}, 1},\n"
        "{'kq.crypto.base64', 'decode', {'aGk='}, {'hi'}},\n"
        "{'kq.crypto.base64', 'decode', {'a!!'}, {nil}, 1},\n"
        "{'kq.crypto.base64', 'is_base64', {65}, {true}},\n"
        "{'kq.crypto.base64', 'is_base64', {33}, {false}},\n"
        "{'kq.win32.shell_utility', 'is_process_exist', {'nobody_here.exe'}, {false}},\n"
        "{'kq.win32.version_utility', 'get_file_version', {'C:\\\\none.exe'}, {nil, nil, nil, "
        "nil}, 4},\n"
        "{'kq.win32.version_utility', 'get_product_version', {'C:\\\\none.exe'}, {nil, nil, nil, "
        "nil}, 4},\n"
        "{'kq.win32.version_utility', 'compare_version', {'1.2.3.4', '1.10.0.0'}, {" +
        std::to_string(compared) +
        "}},\n"
        "{'kq.win32.version_utility', 'compare_version', {'1.x', '1.10.0.0'}, {nil}, 1},\n"
        "{'kq.product.marvane.quillon_url', 'is_quillon_url', {" +
        lua_literal(url) + "}, {" + (kq::is_quillon_url(url) ? "true" : "false") +
        "}},\n"
        "{'kq.product.marvane.quillon_url', 'encode', {" +
        lua_literal(url) + "}, {" + lua_literal(kq::quillon_url_encode(url)) +
        "}},\n"
        "{'kq.product.marvane.quillon_url', 'decode', {" +
        lua_literal(kq::quillon_url_encode(url)) + "}, {" +
        lua_literal(kq::quillon_url_decode(kq::quillon_url_encode(url))) +
        "}},\n"
        "{'kq.product.marvane.peerid', 'acquire_peerid', {1, 'C:\\\\missing.dll'}, {" +
        lua_literal(kq::acquire_peerid(1, u"C:\\missing.dll")) +
        "}},\n"
        "{'kq.filesystem.file_utility', 'is_file', {'C:\\\\data\\\\f.txt'}, {true}},\n"
        "{'kq.filesystem.file_utility', 'is_file_exist', {'C:\\\\data'}, {false}},\n"
        "{'kq.filesystem.file_utility', 'is_file_exist', {'C:\\\\data\\\\f.txt'}, {true}},\n"
        "{'kq.filesystem.file_utility', 'get_filesize', {'C:\\\\data\\\\f.txt'}, {3}},\n"
        "{'kq.filesystem.file_utility', 'get_filesize', {'C:\\\\none'}, {-1}},\n"
        "{'kq.filesystem.disk_utility', 'get_partition_capacity', {'C:\\\\'}, {" +
        std::to_string(kq::get_partition_capacity(u"C:\\")) +
        "}},\n"
        "{'kq.filesystem.disk_utility', 'get_disk_format', {'C:\\\\'}, {" +
        lua_literal(utf8(kq::get_disk_format(u"C:\\"))) +
        "}},\n"
        "{'kq.filesystem.dir_utility', 'make_dir', {'C:\\\\d1'}, {true}},\n"
        "{'kq.filesystem.dir_utility', 'is_dir', {'C:\\\\d1'}, {true}},\n"
        "{'kq.filesystem.dir_utility', 'is_empty_directory', {'C:\\\\d1'}, {true}},\n"
        "{'kq.filesystem.dir_utility', 'delete_dir', {'C:\\\\d1'}, {true}},\n"
        "{'kq.filesystem.dir_utility', 'is_dir', {'C:\\\\d1'}, {false}},\n"
        "{'kq.filesystem.dir_utility', 'make_dir_tree', {'C:\\\\d2\\\\x\\\\y'}, {true}},\n"
        "{'kq.filesystem.dir_utility', 'delete_dir_tree', {'C:\\\\d2'}, {true}},\n"
        "{'kq.filesystem.dir_utility', 'set_current_working_directory', {'C:\\\\cwd'}, {true}},\n"
        "{'kq.filesystem.dir_utility', 'get_current_working_directory', {}, {'C:\\\\cwd'}},\n" +
        path_row("get_file_name", kq::get_file_name) +
        path_row("get_file_main_name", kq::get_file_main_name) +
        path_row("get_file_ext", kq::get_file_ext) + path_row("get_path_root", kq::get_path_root) +
        path_row("get_path_dir", kq::get_path_dir) + path_row("get_upper_dir", kq::get_upper_dir) +
        fixed_row("get_current_exe_path", kq::get_current_exe_path) +
        fixed_row("get_current_exe_dir", kq::get_current_exe_dir) +
        fixed_row("get_current_module_path", kq::get_current_module_path) +
        fixed_row("get_current_module_dir", kq::get_current_module_dir) +
        fixed_row("get_common_appdata_dir", kq::get_common_appdata_dir) +
        fixed_row("get_appdata_dir", kq::get_appdata_dir) +
        fixed_row("get_tmpdata_dir", kq::get_tmpdata_dir);
    // The loop calls each method with the object as self and packs the results with n. If fewer
    // results come back than expected, got.n is raised so the missing ones compare as nil, but
    // extra results still fail. Free space and utilization change between calls, so only their
    // type is checked.
    ASSERT_TRUE(run("objects", "local rows = {\n" + rows + R"(}
for i, row in ipairs(rows) do
    local o = kqlrt.get_object(row[1])
    local got = pack(o[row[2]](o, unpack(row[3])))
    local want = row[4]
    want.n = row[5] or #want
    if got.n < want.n then got.n = want.n end
    check(row[1] .. '.' .. row[2] .. '#' .. i, got, want)
end
local free = kqlrt.get_object('kq.filesystem.disk_utility')
check('free space', type(free:get_free_partition_space('C:\\')), 'number')
check('ratio', type(free:get_partition_utilization_ratio('C:\\')), 'number')
probe:note('done')
)"));
    // "done" proves the script ran to its last line and was not cut short by an error.
    EXPECT_TRUE(noted("done"));
    expect_clean();
}

TEST_F(LuaClassesTest, ClassesThroughTheirFactories) {
    compat::testing::make_dirs(root.host("drives/c/data"));
    compat::testing::write_file(root.host("drives/c/data/f.txt"), "abc");
    // The expected values below follow from the script itself. An encrypted "plain text" is 16
    // bytes after the 4-byte prefix it keeps. 4294967297 read back as a uint32 gives 1, and a
    // default of -1 gives 4294967295. Sections are numbered from 0, and get_item takes the section
    // index first.
    ASSERT_TRUE(run("classes", R"(
local md5 = kqlrt.get_object('kq.crypto.md5.factory'):create_instance()
check('md5 string', pack(md5:hash_string('abc')), pack('900150983cd24fb0d6963f7d28e17f72'))
check('md5 nothing', pack(md5:hash_string()), pack(nil))
check('md5 file', pack(md5:hash_file('C:\\data\\f.txt')), pack('900150983cd24fb0d6963f7d28e17f72'))
check('md5 missing', pack(md5:hash_file('C:\\data\\none')), pack(nil))

local aes = kqlrt.get_object('kq.crypto.aes.factory'):create_instance()
check('aes no key', pack(aes:encrypt('plain text', 0)), pack(nil))
check('aes set_key', pack(aes:set_key('0123456789abcdef', 128)), pack())
local sealed = aes:encrypt('HEADplain text', 4)
check('aes prefix kept', sealed:sub(1, 4), 'HEAD')
check('aes length', #sealed, 4 + 16)
check('aes round trip', pack(aes:decrypt(sealed, 4)), pack('HEADplain text'))
check('aes bad', pack(aes:decrypt('HEADshort', 4)), pack(nil))

local c = kqlrt.get_object('kq.config.config.factory'):create_instance()
check('empty', pack(c:is_empty(), c:is_dirty()), pack(true, false))
check('set_uint32', pack(c:set_uint32('S', 'u', 4294967297)), pack(true))
check('get_uint32', pack(c:get_uint32('S', 'u', 0)), pack(1))
check('get_uint32 default', pack(c:get_uint32('S', 'none', -1)), pack(4294967295))
check('set_uint64', pack(c:set_uint64('S', 'big', 2^40)), pack(true))
check('get_uint64', pack(c:get_uint64('S', 'big', 0)), pack(2^40))
check('set_bool', pack(c:set_bool('S', 'b', true)), pack(true))
check('get_bool', pack(c:get_bool('S', 'b', false)), pack(true))
check('set_string', pack(c:set_string('Säction', 'k', 'välue')), pack(true))
check('get_string', pack(c:get_string('Säction', 'k', 'd')), pack('välue'))
check('get_string default', pack(c:get_string('Säction', 'none', 'd')), pack('d'))
check('sections', pack(c:get_section_count(), c:get_section(1), c:get_section(9)), pack(2, 'Säction', nil))
check('items', pack(c:get_item_count(0), c:get_item(1, 0)), pack(3, 'k', 'välue'))
check('no item', pack(c:get_item(5, 5)), pack(nil, nil))
check('exist', pack(c:is_section_exist('S'), c:is_item_exist('S', 'u'), c:is_item_exist('S', 'x')), pack(true, true, false))
check('del_item', pack(c:del_item('S', 'u'), c:is_item_exist('S', 'u')), pack(true, false))
check('save', pack(c:save('C:\\data\\c.cfg'), c:is_dirty()), pack(true, false))
check('del_section', pack(c:del_section('S'), c:is_section_exist('S')), pack(true, false))
check('clear', pack(c:clear()), pack())
check('cleared', pack(c:is_empty()), pack(true))
check('load', pack(c:load('C:\\data\\c.cfg'), c:get_string('Säction', 'k', '')), pack(true, 'välue'))
probe:note('done')
)"));
    EXPECT_TRUE(noted("done"));
    expect_clean();
}

// Calling an md5 method with the aes object as self must raise inside pcall. Calling __gc by hand
// frees the native object, after which methods return nil instead of failing.
TEST_F(LuaClassesTest, WrongObjectIsALuaErrorAndCollectedOneGivesNil) {
    ASSERT_TRUE(run("wrong", R"(
local md5 = kqlrt.get_object('kq.crypto.md5.factory'):create_instance()
local aes = kqlrt.get_object('kq.crypto.aes.factory'):create_instance()
local ok = pcall(md5.hash_string, aes, 'x')
check('wrong object raises', ok, false)
local gc = getmetatable(md5).__gc
gc(md5)
check('collected gives nil', pack(md5:hash_string('x')), pack(nil))
probe:note('done')
)"));
    EXPECT_TRUE(noted("done"));
    expect_clean();
}

TEST_F(LuaClassesTest, RequestFormsAndAttachRules) {
    RawServer server;
    // Requests take either a table with Request-Line, Headers and an optional Body, or a URL with
    // a header table. Wrong argument shapes give nil, while rejected content gives false: no Host,
    // a header carrying CRLF, or a non-http URL. The http object accepts each event once, while
    // the file object lets a later attach replace the earlier one.
    ASSERT_TRUE(run("forms", "local url = " + lua_literal(server.url("/x")) + R"(
local h = kqlrt.get_object('kq.win32.net.asyn_http.factory'):create_instance()
local f = function() end
check('attach', pack(h:attach_event('on_asyn_http_response', f)), pack(true))
check('attach twice', pack(h:attach_event('on_asyn_http_response', f)), pack(false))
check('attach unknown', pack(h:attach_event('on_nothing', f)), pack(false))
check('attach no function', pack(h:attach_event('on_asyn_http_error', 5)), pack(false))
check('detach', pack(h:detach_event('on_asyn_http_response'), h:detach_event('on_asyn_http_response')), pack(true, false))
check('no host', pack(h:request(1, {['Request-Line'] = {Method = 'GET'}, Headers = {X = '1'}})), pack(false))
check('bad line key', pack(h:request(1, {['Request-Line'] = {Verb = 'GET'}, Headers = {Host = 'h'}})), pack(nil))
check('other table', pack(h:request(1, {Other = {}, Headers = {Host = 'h'}})), pack(nil))
check('number key', pack(h:request(1, {[1] = 'x'})), pack(nil))
check('bad second', pack(h:request(1, 5)), pack(nil))
check('header value', pack(h:request(1, url, {X = true})), pack(nil))
check('header key', pack(h:request(1, url, {[1] = 'x'})), pack(nil))
check('injected', pack(h:request(1, url, {X = 'a\r\nB: c'})), pack(false))
check('bad url', pack(h:request(1, 'ftp://x/')), pack(false))
check('idle', pack(h:is_requesting()), pack(false))
local file = kqlrt.get_object('kq.win32.net.asyn_http_file.factory'):create_instance()
check('file attach', pack(file:attach_event('on_asyn_http_file_ready', f)), pack(true))
check('file replace', pack(file:attach_event('on_asyn_http_file_ready', f)), pack(true))
check('file bad table', pack(file:request_file(1, url, {X = {}}, 'C:\\t')), pack(nil))
check('file no path', pack(file:request_file(1, url, {}, '')), pack(false))
check('file counters', pack(file:get_file_length(), file:get_downloaded_length(), file:get_response_header('X')), pack(0, 0, ''))
probe:note('done')
)"));
    EXPECT_TRUE(noted("done"));
    expect_clean();
}

TEST_F(LuaClassesTest, EveryHttpEventGetsItsArguments) {
    RawServer server;
    // /from answers with a 302 to /to. /to answers chunked and repeats one header name in
    // different case.
    server.route("/from", {"HTTP/1.1 302 Found\r\nlocation: /to\r\ncontent-length: 0\r\n\r\n"});
    server.route("/to", {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nX-A: 1\r\nx-a: 2\r\n\r\n"
                         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"});
    std::string closed =
        "http://127.0.0.1:" + std::to_string(compat::testing::closed_loopback_port()) + "/";
    // Request 7 posts to /from and follows the redirect. Its response handler starts request 8
    // against the closed port, whose error ends the chain. Each piece's offset must equal the
    // bytes received so far, and returning true keeps the piece in Body.
    ASSERT_TRUE(run("events", "local url = " + lua_literal(server.url("/from")) +
                                  "\nlocal closed = " + lua_literal(closed) + R"(
local h = kqlrt.get_object('kq.win32.net.asyn_http.factory'):create_instance()
local received = ''

h:attach_event('on_asyn_http_request_send_piece', function(id, request, sent, total)
    check('send id', id, 7)
    check('send method', request['Request-Line'].Method, 'POST')
    check('send body', request.Body, 'payload')
    check('send counts', sent <= total and total > 0, true)
    probe:note('send')
end)
h:attach_event('on_asyn_http_response_piece', function(id, response, piece, offset)
    check('piece id', id, 7)
    check('piece offset', offset, #received)
    received = received .. piece
    return true
end)
h:attach_event('on_asyn_http_response', function(id, response)
    check('response id', id, 7)
    check('status', response['Status-Line'], {['HTTP-Version'] = 'HTTP/1.1', ['Status-Code'] = 200, ['Reason-Phrase'] = 'OK'})
    check('later duplicate wins', response.Headers['x-a'], '2')
    check('body', response.Body, 'abcde')
    check('pieces', received, 'abcde')
    probe:note('response')
    check('closed start', h:request(8, closed), true)
end)
h:attach_event('on_asyn_http_error', function(id, code)
    check('error args', pack(id, code), pack(8, 10061))
    probe:note('error')
end)
local host = url:match('http://([^/]+)')
check('start', h:request(7, {['Request-Line'] = {Method = 'POST', ['Request-URI'] = '/from'},
                             Headers = {Host = host}, Body = 'payload'}), true)
check('second refused', h:request(9, url), false)
check('running', h:is_requesting(), true)
)"));
    // The error note comes last in the chain, so waiting for it covers every earlier event.
    ASSERT_TRUE(pump_until([] { return noted("error"); }));
    expect_clean();
    EXPECT_TRUE(noted("send"));
    EXPECT_TRUE(noted("response"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The server saw two requests, and the second, sent after the redirect, still carried the POST
    // body.
    EXPECT_EQ(requests[1].body, "payload");  // the 302 keeps the method and body
}

TEST_F(LuaClassesTest, PieceFunctionThatReturnsNothingEmptiesTheBody) {
    RawServer server;
    server.route("/p", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"});
    // The piece handler returns nothing here, and the expected "body=" shows that Body then stays
    // empty, unlike the handler above that returns true.
    ASSERT_TRUE(run("pieces", "local url = " + lua_literal(server.url("/p")) + R"(
local h = kqlrt.get_object('kq.win32.net.asyn_http.factory'):create_instance()
h:attach_event('on_asyn_http_response_piece', function() end)
h:attach_event('on_asyn_http_response', function(id, response)
    probe:note('body=' .. response.Body)
end)
h:request(1, url)
)"));
    ASSERT_TRUE(pump_until([] { return notes.size() == 1; }));
    EXPECT_EQ(notes[0], "body=");
    expect_clean();
}

TEST_F(LuaClassesTest, DroppedObjectStillDeliversThenGoes) {
    RawServer server;
    server.route("/d", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    // The only reference is a local that leaves scope before two full collections. The response
    // must still arrive, which shows that the request keeps its object alive until delivery.
    ASSERT_TRUE(run("dropped", "local url = " + lua_literal(server.url("/d")) + R"(
do
    local h = kqlrt.get_object('kq.win32.net.asyn_http.factory'):create_instance()
    h:attach_event('on_asyn_http_response', function(id, response)
        probe:note('late ' .. response.Body)
    end)
    h:request(1, url)
end
collectgarbage('collect')
collectgarbage('collect')
probe:note('dropped')
)"));
    ASSERT_TRUE(pump_until([] { return noted("late ok"); }));
    expect_clean();
}

TEST_F(LuaClassesTest, CloseInsideACallbackEndsTheObject) {
    RawServer server;
    server.route("/c", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"});
    // The piece handler closes the object, drops the last reference and collects. The extra 100 ms
    // of pumping gives a response event time to appear if closing failed to stop it.
    ASSERT_TRUE(run("closing", "local url = " + lua_literal(server.url("/c")) + R"(
do
    local h = kqlrt.get_object('kq.win32.net.asyn_http.factory'):create_instance()
    h:attach_event('on_asyn_http_response_piece', function()
        probe:note('piece')
        h:close()
        h = nil
        collectgarbage('collect')
    end)
    h:attach_event('on_asyn_http_response', function() probe:note('response') end)
    h:request(1, url)
end
)"));
    ASSERT_TRUE(pump_until([] { return noted("piece"); }));
    kq::testing::pump_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(noted("response"));
    expect_clean();
}

TEST_F(LuaClassesTest, DownloadsThenNotModifiedAndFileEvents) {
    RawServer server;
    // The first request gets a 200 with Last-Modified and a 4-byte body, and the next gets a 304.
    server.route_sequence("/f",
                          {{"HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                            "Content-Length: 4\r\n\r\ndata"},
                           {"HTTP/1.1 304 Not Modified\r\n\r\n"}});
    compat::testing::make_dirs(root.host("drives/c/dl"));
    std::string closed =
        "http://127.0.0.1:" + std::to_string(compat::testing::closed_loopback_port()) + "/";
    // Both file classes run the same script. Each round deletes f.bin and installs the route
    // sequence again, so the second class starts from the same state as the first.
    for (const char *cls :
         {"kq.win32.net.asyn_http_file", "kq.win32.net.asyn_http_file_in_thread"}) {
        SCOPED_TRACE(cls);
        notes.clear();
        compat::testing::write_file(root.host("drives/c/dl/x"), "");
        DeleteFileW(u"C:\\dl\\f.bin");
        server.route_sequence(
            "/f", {{"HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                    "Content-Length: 4\r\n\r\ndata"},
                   {"HTTP/1.1 304 Not Modified\r\n\r\n"}});
        // The run name includes the length of the class name, which gives each class its own
        // script file.
        ASSERT_TRUE(run(std::string("file") + std::to_string(std::string(cls).size()),
                        "local url = " + lua_literal(server.url("/f")) + "\nlocal closed = " +
                            lua_literal(closed) + "\nlocal cls = '" + cls + "'" + R"(
local d = kqlrt.get_object(cls .. '.factory'):create_instance()
local round = 0
d:attach_event('on_asyn_http_file_ready', function() probe:note('FAIL replaced function ran') end)
d:attach_event('on_asyn_http_file_ready', function(id, u, path, flag)
    round = round + 1
    check('ready args', pack(id, u, path), pack(round, round < 3 and url or closed, 'C:\\dl\\f.bin'))
    probe:note('flag ' .. flag)
    if round == 1 then
        check('header kept', d:get_response_header('last-modified'), 'Sun, 06 Nov 1994 08:49:37 GMT')
        check('restart', d:request_file(2, url, {}, 'C:\\dl\\f.bin'), true)
    elseif round == 2 then
        check('third', d:request_file(3, closed, {['X-N'] = 5}, 'C:\\dl\\f.bin'), true)
    else
        check('fourth', d:request_file(4, closed, nil, 'C:\\dl\\none.bin'), true)
    end
end)
d:attach_event('on_asyn_http_file_error', function(id, u, code)
    check('error args', pack(id, u, code), pack(4, closed, 10061))
    probe:note('error')
end)
check('start', d:request_file(1, url, {}, 'C:\\dl\\f.bin'), true)
)"));
        ASSERT_TRUE(pump_until([] { return noted("error"); })) << ::testing::PrintToString(notes);
        expect_clean();
        // The expected order shows flags 0, 1 and 2 from the three ready events, then one error
        // from the request whose file is missing.
        EXPECT_EQ(notes, (std::vector<std::string>{"flag 0", "flag 1", "flag 2", "error"}));
        // The file keeps the four bytes from the 200, since the 304 and the failed requests left
        // it unchanged.
        EXPECT_EQ(compat::testing::read_file(root.host("drives/c/dl/f.bin")), "data");
        errors.clear();
    }
}

// With the script heap at a small cap every push may raise: each method
// must unwind without leaving a C++ object or an instance behind
// (LeakSanitizer checks at exit, AddressSanitizer any double free).
class LuaClassesMemoryCapTest : public LuaClassesTest {
  protected:
    // The limits are set before the base SetUp starts the loader and Lua host, with overwrite on.
    // They are removed after teardown so later tests do not inherit them.
    void SetUp() override {
        setenv("KQ_UI_MEMORY_LIMIT", "3000000", 1);
        setenv("KQ_UI_TIME_LIMIT_MS", "120000", 1);
        LuaClassesTest::SetUp();
    }
    void TearDown() override {
        LuaClassesTest::TearDown();
        unsetenv("KQ_UI_MEMORY_LIMIT");
        unsetenv("KQ_UI_TIME_LIMIT_MS");
    }
};

TEST_F(LuaClassesMemoryCapTest, MethodsFailingToPushLeakNothing) {
    compat::testing::make_dirs(root.host("drives/c/data"));
    compat::testing::write_file(root.host("drives/c/data/f.txt"), "abc");
    // Each round fills the heap until an allocation raises inside pcall(fill), then frees round %
    // 60 entries so the room left differs from round to round. Every call then runs under pcall.
    // The final note requires both failures and successes, which shows the cap was actually
    // reached and methods still worked below it.
    ASSERT_TRUE(run("capped", R"(
local long = string.rep('C:\\folder\\', 12) .. 'name.ext'
local data = string.rep('payload-', 40)
local function get(name) return kqlrt.get_object(name) end
local P, F, D, V = get('kq.filesystem.path_utility'), get('kq.filesystem.file_utility'),
    get('kq.filesystem.disk_utility'), get('kq.win32.version_utility')
local R, U, B, Q = get('kq.filesystem.dir_utility'), get('kq.win32.net.url_utility'),
    get('kq.crypto.base64'), get('kq.product.marvane.quillon_url')
local S, I = get('kq.win32.shell_utility'), get('kq.product.marvane.peerid')
local factories = {get('kq.crypto.md5.factory'), get('kq.crypto.aes.factory'),
    get('kq.config.config.factory'), get('kq.win32.net.asyn_http.factory'),
    get('kq.win32.net.asyn_http_file.factory'), get('kq.win32.net.asyn_http_file_in_thread.factory')}
local m = factories[1]:create_instance()
local a = factories[2]:create_instance()
a:set_key('0123456789abcdef', 128)
local sealed = a:encrypt(data, 4)
local c = factories[3]:create_instance()
c:set_string(long, long, data)
local h = factories[4]:create_instance()
local f = factories[5]:create_instance()
local encoded = B:encode(data)
local quillon = Q:encode('http://h/' .. data)
local noop = function() end
local calls = {
    function() return P:get_file_name(long), P:get_path_dir(long), P:get_upper_dir(long) end,
    function() return P:get_current_exe_path(), P:get_appdata_dir(), P:get_tmpdata_dir() end,
    function() return F:is_file(long), F:get_filesize('C:\\data\\f.txt') end,
    function() return D:get_partition_capacity('C:\\'), D:get_disk_format('C:\\') end,
    function() return R:is_dir(long), R:get_current_working_directory() end,
    function() return V:get_file_version(long), V:compare_version('1.2.3.4', '1.10.0.0') end,
    function() return U:url_encode(data), U:url_decode(data .. '%20') end,
    function() return B:encode(data), B:decode(encoded) end,
    function() return Q:encode(data), Q:decode(quillon), Q:is_quillon_url(quillon) end,
    function() return S:is_process_exist('nobody_here_at_all.exe'), I:acquire_peerid(1, long) end,
    function() return m:hash_string(data), m:hash_file('C:\\data\\f.txt') end,
    function() return a:encrypt(data, 4), a:decrypt(sealed, 4) end,
    function() return c:get_string(long, long, 'd'), c:get_section(0), c:get_item(0, 0) end,
    function() return h:attach_event('on_asyn_http_error', noop), h:detach_event('on_asyn_http_error') end,
    function() return h:request(1, 'ftp://x/' .. data), h:is_requesting() end,
    function() return f:attach_event('on_asyn_http_file_ready', noop), f:get_response_header(data) end,
    function() return f:request_file(1, 'ftp://x/', {X = data}, long), f:get_file_length() end,
}
for _, factory in ipairs(factories) do
    calls[#calls + 1] = function() return factory:create_instance() end
end
local hog, failures, done = {}, 0, 0
local function fill()
    while true do hog[#hog + 1] = string.rep('m', 64) .. #hog end
end
for round = 1, 300 do
    pcall(fill)
    for i = 1, round % 60 do hog[#hog] = nil end
    for _, call in ipairs(calls) do
        if pcall(call) then done = done + 1 else failures = failures + 1 end
    end
end
hog = nil
collectgarbage('collect')
probe:note('failures ' .. tostring(failures > 0) .. ' done ' .. tostring(done > 0))
)"));
    EXPECT_TRUE(noted("failures true done true")) << ::testing::PrintToString(notes);
    expect_clean();
}

TEST_F(LuaClassesTest, NullEnvironmentRegistersNothing) {
    // Calling it with a null environment must neither fail nor remove anything. The object
    // registered in SetUp is still reachable from the script.
    kq::script::register_lua_classes(nullptr);
    ASSERT_TRUE(run("none", R"(
check('registered', kqlrt.get_object('kq.crypto.base64') ~= nil, true)
probe:note('done')
)"));
    EXPECT_TRUE(noted("done"));
    expect_clean();
}

}  // namespace
