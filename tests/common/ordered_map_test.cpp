/*
 * Checks that the map iterates in the order in which its keys were first inserted, through
 * replacing, erasing and copying.
 */
#include "common/ordered_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tickwell {
namespace {

std::vector<std::string> keys(const OrderedMap<std::string, int>& map) {
    std::vector<std::string> out;
    for (const auto& [key, value] : map) out.push_back(key);
    return out;
}

TEST(OrderedMap, KeepsFirstInsertionOrderThroughReplaceAndErase) {
    OrderedMap<std::string, int> map;
    map.insert_or_assign("c", 1);
    map.insert_or_assign("a", 2);
    map["b"] = 3;
    // Both calls return false because the key is present, but they differ in effect:
    // insert_or_assign changes c to 10, while try_emplace leaves a at 2.
    EXPECT_FALSE(map.insert_or_assign("c", 10).second);
    EXPECT_FALSE(map.try_emplace("a", 99).second);
    EXPECT_EQ(keys(map), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(map.at("c"), 10);
    EXPECT_EQ(map.at("a"), 2);

    EXPECT_TRUE(map.erase("a"));
    EXPECT_FALSE(map.erase("a"));
    // Erasing gives up the key's place, so a now goes to the end.
    map.insert_or_assign("a", 4);
    EXPECT_EQ(keys(map), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_FALSE(map.contains("x"));
    EXPECT_THROW((void)map.at("x"), std::out_of_range);
}

TEST(OrderedMap, CopiesAreIndependent) {
    OrderedMap<std::string, int> original{{"x", 1}, {"y", 2}};
    OrderedMap<std::string, int> copy = original;
    // Both maps are changed after the copy, so any storage they shared would show up in the other
    // one.
    copy.erase("x");
    copy["z"] = 3;
    original["x"] = 5;
    EXPECT_EQ(keys(original), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(keys(copy), (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(copy.find("y")->second, 2);
    EXPECT_EQ(original.find("x")->second, 5);
}

}  // namespace
}  // namespace tickwell
