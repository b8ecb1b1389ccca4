/*
 * Exercises the JSON helpers on cJSON objects. Members added with json_add_number and
 * json_add_string must print back in insertion order with quotes escaped. json_get_int must read
 * only integer number members and leave its output alone otherwise. Null arguments must be refused
 * without changing the object.
 */
#include "common/json_util.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Lets unique_ptr free a whole cJSON tree, so an ASSERT that returns early still releases it.
struct JsonDeleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

TEST(JsonUtilTest, AddedMembersPrintAndReadBack) {
    Json obj(cJSON_CreateObject());
    ASSERT_EQ(json_add_number(obj.get(), "port", -7), 0);
    ASSERT_EQ(json_add_string(obj.get(), "peer_id", "AB\"C"), 0);
    ASSERT_EQ(json_add_number(obj.get(), "max", INT32_MAX), 0);

    // cJSON_PrintUnformatted returns heap text that has to go back through cJSON_free.
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(obj.get()),
                                                      &cJSON_free);
    EXPECT_STREQ(text.get(), R"({"port":-7,"peer_id":"AB\"C","max":2147483647})");

    int32_t v = 0;
    EXPECT_TRUE(json_get_int(obj.get(), "port", &v));
    EXPECT_EQ(v, -7);
    EXPECT_TRUE(json_get_int(obj.get(), "max", &v));
    EXPECT_EQ(v, INT32_MAX);
}

TEST(JsonUtilTest, GetIntLeavesOutUntouchedOnMiss) {
    Json obj(cJSON_Parse(R"({"s":"12","b":true,"n":null,"a":[1],"x":3})"));
    ASSERT_NE(obj, nullptr);
    // Lookups are case-sensitive: "X" misses even though "x" holds 3. String, bool, null and array
    // members are all rejected.
    for (const char *name : {"s", "b", "n", "a", "missing", "X"}) {
        int32_t v = 55;
        EXPECT_FALSE(json_get_int(obj.get(), name, &v)) << name;
        EXPECT_EQ(v, 55) << name;
    }
    int32_t v = 55;
    EXPECT_FALSE(json_get_int(nullptr, "x", &v));
    EXPECT_FALSE(json_get_int(obj.get(), nullptr, &v));
    EXPECT_EQ(v, 55);
}

TEST(JsonUtilTest, AddRefusesMissingArguments) {
    Json obj(cJSON_CreateObject());
    EXPECT_EQ(json_add_number(nullptr, "a", 1), 1624);
    EXPECT_EQ(json_add_number(obj.get(), nullptr, 1), 1624);
    EXPECT_EQ(json_add_string(nullptr, "a", "b"), 1624);
    EXPECT_EQ(json_add_string(obj.get(), nullptr, "b"), 1624);
    EXPECT_EQ(json_add_string(obj.get(), "a", nullptr), 1624);
    EXPECT_EQ(cJSON_GetArraySize(obj.get()), 0);
}

}  // namespace
