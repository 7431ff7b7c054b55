// The message functions before any message has come in or gone out. Their values after clean-up
// (no context) are in the no-context table of interface/api (lifecycle_test.cpp).
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "halvo_server.h"
#include "wirefixture.h"

namespace {

// Checks what the message functions return on a freshly started server that has had no client, no
// incoming message and nothing sent. Tables of named lambdas give reader and builder calls of
// differing signatures one common shape, so a test can loop over them and name the failing entry.
// The fixture starts a host for each test, and the calls then act on the library's own current
// incoming and outgoing message, not on an object passed in. That shared state makes the order of
// calls matter, both inside a test and between the rows of the builder table.
struct IntReader
{
    const char* name;
    std::function<int64_t(int32_t* err)> read;
    int64_t failure;
};

// The call returns a pointer and reports the length and the error through two separate out
// parameters, so a test can check all three results or pass null for both.
struct TextReader
{
    const char* name;
    std::function<const char*(int32_t* size, int32_t* err)> read;
};

const IntReader kIntReaders[] = {
    { "get_param_i32", [](int32_t* e) { return hvs_msgin_get_param_i32("x", e); }, 0 },
    { "get_param_i64", [](int32_t* e) { return hvs_msgin_get_param_i64("x", e); }, 0 },
    { "get_array_size", [](int32_t* e) { return hvs_msgin_get_array_size("x", e); }, 0 },
    { "get_array_item_i32", [](int32_t* e) { return hvs_msgin_get_array_item_i32("x", 0, e); }, 0 },
    { "get_array_item_i64", [](int32_t* e) { return hvs_msgin_get_array_item_i64("x", 0, e); }, 0 },
};

const TextReader kTextReaders[] = {
    { "get_param_utf8_string", [](int32_t* s, int32_t* e) { return hvs_msgin_get_param_utf8_string("x", s, e); } },
    { "get_param_binary", [](int32_t* s, int32_t* e) { return hvs_msgin_get_param_binary("x", s, e); } },
    { "get_array_item_utf8_string",
        [](int32_t* s, int32_t* e) { return hvs_msgin_get_array_item_utf8_string("x", 0, s, e); } },
    { "get_array_item_binary", [](int32_t* s, int32_t* e) { return hvs_msgin_get_array_item_binary("x", 0, s, e); } },
};

struct Builder
{
    const char* name;
    std::function<int32_t()> call;
};

// The rows run from top to bottom on one outgoing message. The setters share the name "x", so each
// one after the first meets a value that an earlier row stored, and set_empty_array stands before
// the add rows so that they find an array there.
const Builder kBuilders[] = {
    { "create_new_response", [] { return hvs_msgout_create_new_response(0, ""); } },
    { "create_new_signal", [] { return hvs_msgout_create_new_signal(1, "s"); } },
    { "set_param_i32", [] { return hvs_msgout_set_param_i32("x", 1); } },
    { "set_param_i64", [] { return hvs_msgout_set_param_i64("x", 1); } },
    { "set_param_utf8_string", [] { return hvs_msgout_set_param_utf8_string("x", "t", -1); } },
    { "set_param_binary", [] { return hvs_msgout_set_param_binary("x", "b", 1); } },
    { "set_empty_array", [] { return hvs_msgout_set_empty_array("x"); } },
    { "add_array_item_i32", [] { return hvs_msgout_add_array_item_i32("x", 1); } },
    { "add_array_item_i64", [] { return hvs_msgout_add_array_item_i64("x", 1); } },
    { "add_array_item_utf8_string", [] { return hvs_msgout_add_array_item_utf8_string("x", "t", -1); } },
    { "add_array_item_binary", [] { return hvs_msgout_add_array_item_binary("x", "b", 1); } },
    { "has_undelivered", [] { return hvs_msgout_has_undelivered(); } },
};

class MsgApiTest : public ::testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs its checks without
    // a server.
    void SetUp() override { ASSERT_TRUE(host.running()); }

    // GoogleTest builds a new fixture object for each test, so each one gets its own host.
    WireHost host;
};

TEST_F(MsgApiTest, BeforeAnyFetchTheReadersFailOnTheEmptyMessage)
{
    EXPECT_EQ(0, hvs_msgin_type());
    EXPECT_EQ(0, hvs_msgin_id());
    EXPECT_EQ(0, hvs_msgin_version());
    EXPECT_EQ(0, hvs_msgin_error_code());
    EXPECT_STREQ("", hvs_msgin_command());
    EXPECT_STREQ("", hvs_msgin_error_text());
    for (const IntReader& reader : kIntReaders) {
        // Starts at 0 so that the -1 expected below can only come from the call.
        int32_t err = 0;
        EXPECT_EQ(0, reader.read(&err)) << reader.name;
        EXPECT_EQ(-1, err) << reader.name;
        // The error pointer is optional: with null the reader must still return 0.
        EXPECT_EQ(0, reader.read(nullptr)) << reader.name;
    }
    for (const TextReader& reader : kTextReaders) {
        int32_t err = 0;
        // 99 is a marker: reading 0 afterwards proves that the failing call wrote the size.
        int32_t size = 99;
        const char* text = reader.read(&size, &err);
        ASSERT_NE(nullptr, text) << reader.name << ": a failure still points to an empty text";
        EXPECT_STREQ("", text) << reader.name;
        EXPECT_EQ(-1, err) << reader.name;
        EXPECT_EQ(0, size) << reader.name;
        EXPECT_NE(nullptr, reader.read(nullptr, nullptr)) << reader.name;
    }
    EXPECT_EQ(0, hvs_msgin_get_param_count());
    int32_t size = 99;
    // With a parameter count of 0, even index 0 is out of range.
    const char* name = hvs_msgin_get_param_name(0, &size);
    ASSERT_NE(nullptr, name) << "an index out of range still points to an empty text";
    EXPECT_STREQ("", name);
    EXPECT_EQ(0, size);
    EXPECT_NE(nullptr, hvs_msgin_get_param_name(0, nullptr));
    EXPECT_EQ(HVS_KIND_NONE, hvs_msgin_get_param_kind("x"));
    EXPECT_EQ(HVS_KIND_NONE, hvs_msgin_get_param_kind(nullptr));
}

TEST_F(MsgApiTest, WithoutMessagesTheQueueIsEmptyAndNothingIsUndelivered)
{
    EXPECT_EQ(0, hvs_msgin_count());
    EXPECT_EQ(-1, hvs_msgin_get_next());
    // The failed fetch just before must leave the current message empty.
    EXPECT_EQ(0, hvs_msgin_type());
    EXPECT_EQ(0, hvs_msgout_has_undelivered());
    EXPECT_EQ(-1, hvs_msgout_create_new_response(0, "no request")) << "there is no current request";
    // A nonzero start shows that a refused send resets the id to 0.
    int32_t id = 77;
    EXPECT_EQ(-1, hvs_msgout_send(&id)) << "the outgoing message is empty and nobody is connected";
    EXPECT_EQ(0, id);
}

TEST_F(MsgApiTest, BuildersSucceedOnAnEmptyOutgoingMessageWithoutAConnection)
{
    // has_undelivered is in the table too: nothing was sent, so it reports 0.
    for (const Builder& builder : kBuilders) {
        // This row is left out because a response needs a current request and would return -1
        // here. The std::string makes the comparison go by text, not by pointer.
        if (std::string(builder.name) != "create_new_response") {
            EXPECT_EQ(0, builder.call()) << builder.name;
        }
    }
}

} // namespace
