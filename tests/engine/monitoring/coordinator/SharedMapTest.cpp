/*
 * Tests SharedMap and SharedSet, sharded containers whose copies share storage until changed. Each
 * edit case applies one change to a copied SharedMap and the same change to a std::map model. It
 * then checks that the copy matches the model and the original still matches its earlier contents.
 * It also checks that contains, at and find agree for every key from -5 to 204. Further tests
 * compare value addresses to show that a change copies only one shard, cover the empty map and
 * list construction, and run the same copy and sharing checks on SharedSet.
 */
#include "monitoring/SharedMap.h"
#include "monitoring/SharedSet.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

namespace halvorin {
namespace {

using Map = SharedMap<int, std::string>;
using Contents = std::map<int, std::string>;

// 200 entries, so every shard holds several.
Map filled() {
    Map map;
    for (int key = 0; key < 200; ++key) {
        map.insert_or_assign(key, "v" + std::to_string(key));
    }
    return map;
}

// Rebuilds the map as an ordered std::map. emplace drops repeated keys, so if iteration visited a
// key twice, the visit count would exceed the model's size. size() must also equal the number of
// distinct keys.
Contents contentsOf(const Map& map) {
    Contents contents;
    std::size_t visited = 0;
    for (const auto& [key, value] : map) {
        contents.emplace(key, value);
        ++visited;
    }
    EXPECT_EQ(visited, contents.size()) << "iteration visits each entry once";
    EXPECT_EQ(map.size(), contents.size());
    return contents;
}

// A case name, the change made to the SharedMap copy, and the same change made to the std::map
// model.
struct EditCase {
    const char* name;
    std::function<void(Map&)> edit;
    std::function<void(Contents&)> expected;
};

class SharedMapEdit : public ::testing::TestWithParam<EditCase> {};

// The edited copy holds the edit and the map it was copied from holds what it held, entry for entry.
TEST_P(SharedMapEdit, changesTheCopyAloneAndKeepsCountAndLookUpInStep) {
    const EditCase& row = GetParam();
    const Map original = filled();
    const Contents before = contentsOf(original);
    Map copy = original;
    row.edit(copy);

    Contents expected = before;
    row.expected(expected);
    EXPECT_EQ(contentsOf(copy), expected);
    EXPECT_EQ(contentsOf(original), before);
    // The range runs five keys past each end of 0–199, so absent keys on both sides are checked
    // along with every present one. Key 500 is covered by contentsOf instead.
    for (int key = -5; key < 205; ++key) {
        EXPECT_EQ(copy.contains(key), expected.contains(key)) << key;
        if (expected.contains(key)) {
            EXPECT_EQ(copy.at(key), expected.at(key)) << key;
            const auto found = copy.find(key);
            ASSERT_TRUE(found != copy.end()) << key;
            EXPECT_EQ(found->first, key);
        } else {
            EXPECT_TRUE(copy.find(key) == copy.end()) << key;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Edits, SharedMapEdit,
    ::testing::Values(EditCase{"replaceOneEntry", [](Map& map) { map.insert_or_assign(7, "seven"); },
                               [](Contents& contents) {
                                   contents[7] = "seven";
                               }},
                      EditCase{"addANewKey", [](Map& map) { map.insert_or_assign(500, "new"); },
                               [](Contents& contents) {
                                   contents[500] = "new";
                               }},
                      EditCase{"assignThroughTheIndexOperator", [](Map& map) { map[3] = "three"; },
                               [](Contents& contents) {
                                   contents[3] = "three";
                               }},
                      EditCase{"indexAMissingKeyAddsAnEmptyValue", [](Map& map) { (void)map[-1]; },
                               [](Contents& contents) {
                                   // The model gets an empty string, matching what operator[] on a
                                   // missing key must insert into the copy.
                                   contents[-1] = "";
                               }},
                      EditCase{"eraseAnEntry", [](Map& map) { EXPECT_EQ(map.erase(42), 1U); },
                               [](Contents& contents) {
                                   contents.erase(42);
                               }},
                      EditCase{"eraseAMissingKeyChangesNothing", [](Map& map) { EXPECT_EQ(map.erase(1000), 0U); },
                               [](Contents&) {
                               }},
                      EditCase{"eraseEveryOddKey",
                               [](Map& map) {
                                   // Keys 0–199 hold exactly 100 odd keys, so eraseIf must report
                                   // 100.
                                   EXPECT_EQ(map.eraseIf([](const auto& entry) { return entry.first % 2 == 1; }), 100U);
                               },
                               [](Contents& contents) {
                                   std::erase_if(contents, [](const auto& e) { return e.first % 2 == 1; });
                               }},
                      EditCase{"clearEverything", [](Map& map) { map.clear(); },
                               [](Contents& contents) {
                                   contents.clear();
                               }}),
    testsupport::CaseName{});

// A copy shares every entry it did not change: the values of untouched keys are the very same objects.
TEST(SharedMap, aChangeCopiesOnlyTheShardOfItsKey) {
    const Map original = filled();
    Map copy = original;
    copy.insert_or_assign(7, "seven");
    int shared = 0;
    for (int key = 0; key < 200; ++key) {
        // Counts keys whose value in the copy is the very object held by the original, meaning
        // their shard was not copied.
        shared += &copy.at(key) == &original.at(key) ? 1 : 0;
    }
    EXPECT_EQ(&copy.at(7) == &original.at(7), false);
    // Allows at most one shard's average share of the 200 keys, plus 8 for an uneven spread, to
    // have been copied.
    EXPECT_GE(shared, 200 - 200 / static_cast<int>(Map::kShardCount) - 8) << "only about one shard was copied";
}

TEST(SharedMap, anEmptyMapHasNoEntriesToVisit) {
    const Map map;
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(map.begin() == map.end());
    // at on a missing key throws std::out_of_range, as std::map does.
    EXPECT_THROW((void)map.at(1), std::out_of_range);
    const Map listed{{1, "a"}, {2, "b"}};
    EXPECT_EQ(contentsOf(listed), (Contents{{1, "a"}, {2, "b"}}));
}

// The set reads its keys from the map's shards: a copy's changes stay in the copy, and iteration yields each key.
TEST(SharedSet, changesTheCopyAloneAndVisitsEachKeyOnce) {
    SharedSet<int> original;
    for (int key = 0; key < 200; ++key) {
        // insert reports true only for a key not yet present.
        EXPECT_TRUE(original.insert(key));
    }
    SharedSet<int> copy = original;
    EXPECT_FALSE(copy.insert(7)) << "a key already present";
    EXPECT_EQ(copy.erase(7), 1U);
    EXPECT_TRUE(copy.insert(500));

    const auto keysOf = [](const SharedSet<int>& set) {
        // A multiset keeps duplicates, so a key visited twice would make it larger than set.size()
        // and unequal to the expected keys.
        std::multiset<int> keys(set.begin(), set.end());
        EXPECT_EQ(keys.size(), set.size());
        return keys;
    };
    std::multiset<int> expected;
    for (int key = 0; key < 200; ++key) {
        expected.insert(key);
    }
    EXPECT_EQ(keysOf(original), expected);
    expected.erase(7);
    expected.insert(500);
    EXPECT_EQ(keysOf(copy), expected);
    EXPECT_TRUE(original.contains(7));
    EXPECT_FALSE(copy.contains(7));
    EXPECT_EQ(&*copy.find(8), &*original.find(8)) << "an untouched key stays shared";
}

} // namespace
} // namespace halvorin
