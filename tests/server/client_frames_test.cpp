/*
 * Checks how a client's text becomes a request. parse_client_frame turns a frame into JSON or a
 * fault, request_list takes one list out of that JSON, and subscribe_item or position_item splits
 * an entry into its target and details. is_empty, text_of and upper_text hold the rules for
 * judging and writing single values. The tests call these functions directly with literal input,
 * so they need no server or connection.
 */
#include "server/client_frames.hpp"

#include "common/errors.hpp"
#include "server/limits.hpp"

#include <gtest/gtest.h>

namespace tickwell::server::protocol {
namespace {

// The depth counts arrays: nested(2) is "[[]]", while nested(0) would be an empty text, which is
// no JSON.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A frame is read, or refused as no JSON, or as nested too deep: the parse stops at the first
// array or object beyond the limit, whatever follows it.
TEST(ClientFrames, ParsesOnlyStrictBoundedJson) {
    enum Outcome { read, not_json, too_deep };
    // The pairs around the limit tell the two faults apart. One bracket around
    // nested(MAX_FRAME_DEPTH - 1) just reaches the limit, so the stray x decides; an object around
    // nested(MAX_FRAME_DEPTH) is one level over. The million open brackets are also unfinished
    // JSON, but the depth is met first. Brackets inside a string, even after an escaped quote, add
    // no depth.
    const std::vector<std::pair<std::string, Outcome>> cases = {
        {R"({"subscribe": ["AAPL"]})", read},
        {"[1, 2]", read},
        {"42", read},
        {"not json", not_json},
        {"", not_json},
        {"{\"subscribe\": [\"AAPL\"]", not_json},
        {"NaN", not_json},
        {"\"\xff\"", not_json},  // invalid UTF-8
        {nested(limits::MAX_FRAME_DEPTH), read},
        {"[" + nested(limits::MAX_FRAME_DEPTH - 1) + ", x]", not_json},
        {nested(limits::MAX_FRAME_DEPTH + 1), too_deep},
        {R"({"subscribe": )" + nested(limits::MAX_FRAME_DEPTH) + "}", too_deep},
        {std::string(1'000'000, '['), too_deep},
        {"[\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]", read},
    };
    for (const auto& [text, outcome] : cases) {
        const ClientFrame frame = parse_client_frame(text);
        EXPECT_EQ(frame.request.has_value(), outcome == read) << text.substr(0, 80);
        if (outcome != read) {
            EXPECT_EQ(frame.fault,
                      outcome == too_deep ? FrameFault::too_deep : FrameFault::not_json)
                << text.substr(0, 80);
        }
    }
}

// A repeated key keeps the place of its first appearance and takes the value of its last:
// "subscribe" stays between "z" and "x" but holds ["B"].
TEST(ClientFrames, MembersKeepTheirOrderAndTheLastDuplicateCounts) {
    const auto frame =
        parse_client_frame(
            R"({"z": 1, "subscribe": ["A"], "x": {"n": 1.5, "b": [{"d": 1, "c": 2}], "a": null}, "subscribe": ["B"]})")
            .request;
    ASSERT_TRUE(frame);
    EXPECT_EQ(json::write(*frame, json::Style::Compact),
              R"({"z":1,"subscribe":["B"],"x":{"n":1.5,"b":[{"d":1,"c":2}],"a":null}})");

    // A 1 MiB frame of distinct keys: parsed without a quadratic duplicate check.
    std::string wide = "{";
    for (int i = 0; i < 100'000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    wide += "}";
    const auto parsed = parse_client_frame(wide).request;
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 100'000u);
}

TEST(ClientFrames, RequestListsMustBeLists) {
    const Json request = Json::parse(
        R"({"subscribe": ["A"], "unsubscribe": null, "account_subscribe": "DU1", "position_subscribe": {"a": 1}, "position_unsubscribe": 3})");
    EXPECT_EQ(request_list(request, "subscribe"), Json::array({"A"}));
    // An absent member reads as an empty list, whereas one that is present as null throws.
    EXPECT_EQ(request_list(request, "account_unsubscribe"), Json::array());
    for (const char* key :
         {"unsubscribe", "account_subscribe", "position_subscribe", "position_unsubscribe"}) {
        EXPECT_THROW(request_list(request, key), RuntimeError) << key;
    }
    EXPECT_THROW(request_list(Json::array(), "subscribe"), RuntimeError);
}

TEST(ClientFrames, ValueRules) {
    struct Case {
        Json value;
        bool empty;
        std::string text;
        std::string upper;
    };
    // Emptiness goes by value, so false, 0 and -0.0 are empty although their texts are not. Spaces
    // are kept and make a text non-empty. The literal with \x9f is split because the "e" after it
    // would otherwise be read as part of the hex escape. Upper-casing may lengthen a text, as with
    // the sharp s that becomes SS.
    const std::vector<Case> cases = {
        {nullptr, true, "null", "NULL"},
        {false, true, "false", "FALSE"},
        {true, false, "true", "TRUE"},
        {0, true, "0", "0"},
        {-0.0, true, "-0.0", "-0.0"},
        {12, false, "12", "12"},
        {2.0, false, "2.0", "2.0"},
        {"", true, "", ""},
        {" aapl ", false, " aapl ", " AAPL "},
        {"stra\xc3\x9f"
         "e",
         false,
         "stra\xc3\x9f"
         "e",
         "STRASSE"},
        {Json::array(), true, "[]", "[]"},
        {Json::array({"a"}), false, "[\"a\"]", "[\"A\"]"},
        {Json::object(), true, "{}", "{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_empty(c.value), c.empty) << c.value.dump();
        EXPECT_EQ(text_of(c.value), c.text) << c.value.dump();
        EXPECT_EQ(upper_text(c.value), c.upper) << c.value.dump();
    }
}

TEST(ClientFrames, ItemForms) {
    struct Case {
        Json item;
        Json target;
        providers::FieldList fields;
    };
    // The target keeps its JSON type, so 5 stays a number, while a field becomes text, so 7
    // becomes "7". An empty field counts as none. An object without the named member has a null
    // target but keeps its field, and an array is taken whole as the target.
    const std::vector<Case> cases = {
        {"aapl", "aapl", std::nullopt},
        {Json::parse(R"({"symbol": "AAPL", "field": "bid", "other": 1})"), "AAPL",
         std::vector<std::string>{"bid"}},
        {Json::parse(R"({"symbol": "AAPL", "field": ""})"), "AAPL", std::nullopt},
        {Json::parse(R"({"field": "bid"})"), nullptr, std::vector<std::string>{"bid"}},
        {Json::parse(R"({"symbol": 5, "field": 7})"), 5, std::vector<std::string>{"7"}},
        {Json::array({"AAPL"}), Json::array({"AAPL"}), std::nullopt},
    };
    for (const auto& c : cases) {
        const SubscribeItem item = subscribe_item(c.item, "symbol");
        EXPECT_EQ(item.target, c.target) << c.item.dump();
        EXPECT_EQ(item.fields, c.fields) << c.item.dump();
    }
    EXPECT_EQ(subscribe_item(Json::parse(R"({"account": "du1", "symbol": "x"})"), "account").target,
              "du1");

    const PositionItem plain = position_item("DU1");
    EXPECT_EQ(plain.account, "DU1");
    EXPECT_TRUE(plain.symbol.is_null());
    const PositionItem object = position_item(Json::parse(R"({"account": "du1", "symbol": "es"})"));
    EXPECT_EQ(object.account, "du1");
    EXPECT_EQ(object.symbol, "es");
    EXPECT_TRUE(position_item(Json::parse(R"({"account": "du1"})")).symbol.is_null());
}

}  // namespace
}  // namespace tickwell::server::protocol
