// The feed's rules without a network: reading it, comparing builds, choosing the offer, the daily schedule and the
// name a package is saved under.

#include "updates/UpdateFeed.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

namespace halvorin {
namespace {

using testsupport::CaseName;

// Only build and url vary; version is "v" plus the build and the other fields are fixed, so each
// check sees just the field it is about.
UpdateItem item(const char* build, const char* url = "https://u.example.org/Halvorin-1.5.0.tar.gz") {
    return UpdateItem{"v" + std::string(build), build, "2026-12-01T09:00:00Z", url, 10, "c2ln", "notes"};
}

// running is the build now running, skipped is the build the user chose to skip, and offered is
// the build expected back, or nullopt for no offer.
struct NewestCase {
    const char* name;
    std::vector<const char*> builds;
    const char* running;
    std::optional<std::string> skipped;
    std::optional<std::string> offered;
};

class NewestUpdate : public ::testing::TestWithParam<NewestCase> {};

// Each build string becomes an item; the optional result is reduced to its build so that "no
// offer" compares as nullopt.
TEST_P(NewestUpdate, offersTheGreatestBuildAboveTheRunningOne) {
    const NewestCase& c = GetParam();
    std::vector<UpdateItem> items;
    for (const char* build : c.builds) {
        items.push_back(item(build));
    }
    const auto offered = newestUpdate(items, c.running, c.skipped);
    EXPECT_EQ(offered ? std::optional<std::string>(offered->build) : std::nullopt, c.offered);
}

// Builds compare as numbers, part by dotted part: "10" beats "9", "1.10" beats "1.9.9", "1.0"
// equals "1", and "010" counts as 10. The running build here is the largest unsigned 64-bit value,
// and a build ten times larger still wins. An empty running build accepts any release, and
// skipping 28 hides only 28.
INSTANTIATE_TEST_SUITE_P(
    Builds, NewestUpdate,
    ::testing::Values(NewestCase{"newestOfSeveralInAnyOrder", {"26", "29", "28"}, "27", std::nullopt, "29"},
                      NewestCase{"equalIsNotNewer", {"27"}, "27", std::nullopt, std::nullopt},
                      NewestCase{"olderIsNotNewer", {"26"}, "27", std::nullopt, std::nullopt},
                      NewestCase{"numbersNotText", {"9", "10"}, "8", std::nullopt, "10"},
                      NewestCase{"dottedPartsCompareOneByOne", {"1.10", "1.9.9"}, "1.9", std::nullopt, "1.10"},
                      NewestCase{"trailingZeroPartIsEqual", {"1.0"}, "1", std::nullopt, std::nullopt},
                      NewestCase{"leadingZerosDoNotCount", {"010"}, "9", std::nullopt, "010"},
                      NewestCase{"beyondSixtyFourBits",
                                 {"184467440737095516160"},
                                 "18446744073709551615",
                                 std::nullopt,
                                 "184467440737095516160"},
                      NewestCase{"developmentBuildTakesAnyRelease", {"1"}, "", std::nullopt, "1"},
                      NewestCase{"skippedBuildIsHidden", {"28"}, "27", "28", std::nullopt},
                      NewestCase{"newerThanSkippedIsShown", {"28", "29"}, "27", "28", "29"}),
    CaseName());

// Only the first item survives; each rejected one differs from a good item in one way: a build
// with a letter, a length of 0, no published field, or not being an object. Text that is not JSON,
// a top-level array, or items that are not an array make the whole feed fail.
TEST(UpdateFeedReading, keepsWellFormedItemsAndLeavesOutBadOnes) {
    const auto items = parseUpdateFeed(R"({"items": [
        {"version": "1.5.0", "build": "28", "published": "2026-12-01T09:00:00Z",
         "url": "https://u.example.org/a.tar.gz", "length": 1234, "signature": "c2ln", "notes": "고친 점"},
        {"version": "1.6.0", "build": "v29", "published": "", "url": "https://u", "length": 1, "signature": "",
         "notes": ""},
        {"version": "1.6.0", "build": "29", "published": "", "url": "https://u", "length": 0, "signature": "",
         "notes": ""},
        {"version": "1.6.0", "build": "29", "url": "https://u", "length": 5, "signature": "", "notes": ""},
        "not an item"]})");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], (UpdateItem{"1.5.0", "28", "2026-12-01T09:00:00Z", "https://u.example.org/a.tar.gz", 1234,
                                    "c2ln", "고친 점"}));
    EXPECT_THROW(parseUpdateFeed("<rss/>"), UpdateFeedError);
    EXPECT_THROW(parseUpdateFeed("[]"), UpdateFeedError);
    EXPECT_THROW(parseUpdateFeed(R"({"items": {}})"), UpdateFeedError);
}

// Times are in seconds and the delay in milliseconds: a check 3600 s ago leaves 23 hours; a full
// day or more leaves 0; a last check later than now, as after the clock is set back, waits one
// whole interval.
TEST(AutomaticCheckSchedule, waitsADayFromTheLastCheck) {
    using std::chrono::milliseconds;
    const auto day = std::chrono::hours(24);
    EXPECT_EQ(nextAutomaticCheckDelay(std::nullopt, 1000, day), milliseconds(0)) << "never checked";
    EXPECT_EQ(nextAutomaticCheckDelay(1000, 1000 + 3600, day), milliseconds(23 * 3600 * 1000));
    EXPECT_EQ(nextAutomaticCheckDelay(1000, 1000 + 86400, day), milliseconds(0));
    EXPECT_EQ(nextAutomaticCheckDelay(1000, 1000 + 90000, day), milliseconds(0));
    EXPECT_EQ(nextAutomaticCheckDelay(5000, 1000, day), milliseconds(86400 * 1000)) << "clock set back";
}

// The name is the address's last path segment without query or fragment; "..", a name starting
// with a dot, an encoded slash or an empty segment gives a name built from the build, here
// Halvorin-28.package.
TEST(PackageFileName, isAPlainNameFromTheAddressOrOneOfOurOwn) {
    EXPECT_EQ(packageFileName(item("28", "https://u.example.org/r/Halvorin-1.5.0.tar.gz?x=1#y")),
              "Halvorin-1.5.0.tar.gz");
    EXPECT_EQ(packageFileName(item("28", "https://u.example.org/r/..")), "Halvorin-28.package");
    EXPECT_EQ(packageFileName(item("28", "https://u.example.org/r/.hidden")), "Halvorin-28.package");
    EXPECT_EQ(packageFileName(item("28", "https://u.example.org/a%2F..%2Fb")), "Halvorin-28.package");
    EXPECT_EQ(packageFileName(item("28", "https://u.example.org/")), "Halvorin-28.package");
    EXPECT_EQ(packageFileName(item("28", "https://u.example.org")), "Halvorin-28.package");
}

} // namespace
} // namespace halvorin
