/*
 * Checks how DashboardStore builds its server list from the settings domain when it is
 * constructed. A default server missing from a stored list is appended once. Two migration flags
 * record this and stop it on later launches. An empty or unusable stored value yields the initial
 * servers, while a single bad entry is dropped on its own. Each test fills the fixture's in-memory
 * defaults and calls makeStore, then compares the store, the stored bytes, the flags and the write
 * counter.
 */
#include "StoreFixture.h"

#include <gtest/gtest.h>

namespace halvorin {
namespace {

using testsupport::StoreFixture;

class ServerListLoad : public StoreFixture {
protected:
    // The tests index 2 and 3, so they rely on initialServers() holding at least four entries.
    const ServerConfiguration& defaultServer(std::size_t index) { return ServerConfiguration::initialServers()[index]; }
    void setStoredText(const std::string& text) {
        // Writes raw bytes instead of encoded servers, so a test can plant text that the decoder
        // must reject or only partly accept.
        defaults->setData(SettingsKey::servers, SettingsDomain::Bytes(text.begin(), text.end()));
    }
    // With both flags set, the load appends nothing, so the stored list is the only input.
    void markBothMigrated() {
        defaults->setBool(SettingsKey::migratedRTX4090Server, true);
        defaults->setBool(SettingsKey::migratedRTX3080TiServer, true);
    }
};

// Neither flag is set. The stored list of own and default 3 grows to three entries with default 2
// appended last. The servers key is rewritten to match, and both flags end true.
TEST_F(ServerListLoad, appendsAMissingDefaultServerOnceAndRewritesTheList) {
    const ServerConfiguration own = server("Lab", "lab-gpu");
    setStoredServers({own, defaultServer(3)});
    makeStore();

    ASSERT_EQ(store->servers().size(), 3u);
    EXPECT_EQ(store->servers()[0], own);
    EXPECT_EQ(store->servers()[2], defaultServer(2));
    EXPECT_EQ(storedServers(), store->servers());
    EXPECT_EQ(defaults->boolValue(SettingsKey::migratedRTX4090Server), true);
    EXPECT_EQ(defaults->boolValue(SettingsKey::migratedRTX3080TiServer), true);

    // The user removes it; the next launch does not bring it back.
    store->removeServer(defaultServer(2).id);
    // Destroying the store first makes the next makeStore read what this one wrote, with the flags
    // now set.
    store.reset();
    makeStore();
    EXPECT_EQ(store->servers(), (std::vector<ServerConfiguration>{own, defaultServer(3)}));
}

// Both hosts differ from defaults only in case and surrounding whitespace. Since they count as
// present, nothing is appended and the stored bytes stay byte-for-byte, yet both flags are still
// set.
TEST_F(ServerListLoad, anAliasDifferingOnlyInCaseOrSurroundingSpaceCountsAsPresent) {
    ServerConfiguration third = server("Mine", "  GPU-RTX-4090\n");
    ServerConfiguration fourth = server("Also mine", "\tgpu-rtx-3080TI ");
    setStoredServers({third, fourth});
    const std::string before = storedText(SettingsKey::servers);
    makeStore();

    EXPECT_EQ(store->servers(), (std::vector<ServerConfiguration>{third, fourth}));
    EXPECT_EQ(storedText(SettingsKey::servers), before);
    EXPECT_EQ(defaults->boolValue(SettingsKey::migratedRTX4090Server), true);
    EXPECT_EQ(defaults->boolValue(SettingsKey::migratedRTX3080TiServer), true);
}

TEST_F(ServerListLoad, aSetFlagAddsNothing) {
    const ServerConfiguration own = server("Lab", "lab-gpu");
    setStoredServers({own});
    markBothMigrated();
    const int writesBefore = defaults->writes;
    makeStore();
    EXPECT_EQ(store->servers(), std::vector<ServerConfiguration>{own});
    // The collector id is the only launch write besides the flags, which are already set.
    EXPECT_EQ(defaults->writes, writesBefore + 1);
}

TEST_F(ServerListLoad, anEmptyArrayOrAnUnusableValueGivesTheDefaults) {
    // A bare empty array, an object wrapping an array, text that is not JSON and an entry with
    // only an id all give the initial servers without the key being rewritten.
    for (const std::string text : {"[]", "{\"servers\":[]}", "not json", "[{\"id\":\"nope\"}]"}) {
        SCOPED_TRACE(text);
        setStoredText(text);
        markBothMigrated();
        makeStore();
        EXPECT_EQ(store->servers(), ServerConfiguration::initialServers());
        EXPECT_EQ(storedText(SettingsKey::servers), text) << "the stored bytes stay until the next change";
        // Resetting makes each iteration build a fresh store from the newly planted text.
        store.reset();
    }
}

TEST_F(ServerListLoad, anUndecodableEntryIsSkippedAndTheOtherServersStay) {
    const ServerConfiguration first = server("First", "first-gpu");
    const ServerConfiguration second = server("Second", "second-gpu");
    const std::string text =
        "[" + dumpJson(toJson(first)) + R"(,{"id":"broken","displayName":3},)" + dumpJson(toJson(second)) + "]";
    setStoredText(text);
    markBothMigrated();
    makeStore();

    EXPECT_EQ(store->servers(), (std::vector<ServerConfiguration>{first, second}));
    EXPECT_EQ(storedText(SettingsKey::servers), text);
}

TEST_F(ServerListLoad, selectsTheFirstStoredServer) {
    setStoredServers({server("Only", "only-gpu")});
    markBothMigrated();
    makeStore();
    EXPECT_EQ(store->selectedServerID(), store->servers().front().id);
}

} // namespace
} // namespace halvorin
