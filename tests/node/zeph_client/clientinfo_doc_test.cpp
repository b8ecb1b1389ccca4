// zeph_get_clientinfo with the library's own modules: a node logged in to
// localnet's gateway answers the short document (no "gateway_info").
#include <cJSON.h>

#include <fstream>
#include <memory>

#include "localnet/lib/mgr_gateway.h"
#include "localnet/lib/mgr_naming.h"
#include "zc_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace ln = localnet::mgr;

// Returns -1 if the call leaves the state unset; the error code is ignored.
int32_t node_state() {
    int32_t s = -1, code = 0;
    zeph_client_get_state(&s, &code);
    return s;
}

// Runs a real gateway and naming server on loopback, and points the node's [dmgr] settings at
// both.
TEST_F(NodeTest, ClientInfoOfTheBuiltModulesAfterTheLogin) {
    ln::Gateway gw;
    std::string error;
    ASSERT_TRUE(gw.start(&error)) << error;
    ln::NamingAnswer answer;
    answer.host = "127.0.0.1";
    answer.port = gw.port();
    ln::NamingServer naming(answer, {});
    ASSERT_TRUE(naming.start(&error)) << error;
    {
        // Appends to the zeph.cfg that NodeTest::SetUp wrote, so its [ptl] ports are kept.
        std::ofstream out(cfg + "/zeph_210/Profiles/zeph.cfg", std::ios::app);
        out << "[dmgr]\nzeph_dns_server_host=127.0.0.1\nzeph_dns_server_port=" << naming.port()
            << "\nzeph_gateway_server_host=127.0.0.1\nzeph_gateway_server_port=" << gw.port()
            << "\n";
    }
    ASSERT_EQ(init(), 0);
    char *p = nullptr;
    // Before the login the request is refused with 14338, and p is left null.
    EXPECT_EQ(zeph_get_clientinfo(&p), 14338);
    EXPECT_EQ(p, nullptr);

    auto c = gw.accept(5000ms);
    ASSERT_NE(c, nullptr);
    ln::Bytes id = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5};
    // The 12 bytes of field 1 must come back as zeph_id, written as upper-case hex.
    ASSERT_TRUE(c->send(2,
                        {ln::bytes(1, id), ln::u64(2, 0x1122334455667788ull), ln::u8(3, 1),
                         ln::u16(4, 0), ln::bytes(5, ln::Bytes(16, 0x5A)), ln::u32(6, 0)},
                        false));
    // State 2 is the state in which zeph_get_clientinfo builds the document.
    ASSERT_TRUE(wait_for([] { return node_state() == 2; }));

    ASSERT_EQ(zeph_get_clientinfo(&p), 0);
    ASSERT_NE(p, nullptr);
    // The document is parsed before p is given back through zeph_free_clientinfo.
    cJSON *doc = cJSON_Parse(p);
    EXPECT_EQ(zeph_free_clientinfo(p), 0);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(doc, "name")->valuestring, "client_info");
    const cJSON *r = cJSON_GetObjectItem(doc, "result");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(r, "gateway_info"), nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(r, "zeph_id")->valuestring, "0A1B2C3D4E5F60718293A4B5");
    // 210 is the product id passed to init.
    EXPECT_EQ(cJSON_GetObjectItem(r, "zeph_product_id")->valueint, 210);
    EXPECT_GE(cJSON_GetObjectItem(r, "init_cnt")->valueint, 1);
    EXPECT_NE(cJSON_GetObjectItem(r, "deploy_info"), nullptr);
    EXPECT_NE(cJSON_GetObjectItem(r, "ptl_info"), nullptr);
    cJSON_Delete(doc);
    EXPECT_EQ(zeph_client_uninit(), 0);
}

}  // namespace
