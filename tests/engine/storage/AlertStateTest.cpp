/*
 * Checks that TelemetryDatabase keeps alert states by key and collection cursors by server and
 * stream, reading them back through its own load methods and checking or editing the same file
 * with raw SQL. Each test gets a new file in a scratch folder and a manual clock, so stored
 * timestamps are predictable. reopen() closes the database and opens the file again, which tests
 * use to show that saved rows persist.
 */
#include "storage/TelemetryDatabase.h"

#include "StorageTestSupport.h"

#include <gtest/gtest.h>

namespace halvorin {
namespace {

const UUID kServerA = *UUID::fromString("0b7e3c1a-2f4d-4e5a-9c6b-7d8e9f0a1b2c");
const UUID kServerB = *UUID::fromString("1c8f4d2b-3a5e-4f6b-8d7c-8e9f0a1b2c3d");

class AlertState : public ::testing::Test {
protected:
    testsupport::ScratchFolder m_scratch;
    std::filesystem::path m_file = m_scratch.path() / "halvorin.sqlite";
    // The quarter second makes stored times easy to check: after advance(10), the cursor's
    // updated_at must read 1'718'000'010.25.
    ManualClock m_clock{1'718'000'000.25};
    // Held in an optional so reopen() can destroy the database and construct a new one over the
    // same file and clock.
    std::optional<TelemetryDatabase> m_db{std::in_place, m_file, m_clock};

    TelemetryDatabase& db() { return *m_db; }
    void reopen() {
        // The old database is closed before the new one opens the same file.
        m_db.reset();
        m_db.emplace(m_file, m_clock);
    }
};

TEST_F(AlertState, aKeyNeverSavedHasNoState) {
    EXPECT_EQ(db().loadAlertState("gpu-idle:A"), std::nullopt);
}

TEST_F(AlertState, aStateWithoutTimesIsStillAState) {
    // A key saved with neither time must load as a state with both times empty, not as a missing
    // key.
    db().saveAlertState({"gpu-idle:A", std::nullopt, std::nullopt});
    EXPECT_EQ(db().loadAlertState("gpu-idle:A"), (PersistedAlertState{"gpu-idle:A", std::nullopt, std::nullopt}));
}

TEST_F(AlertState, savingReplacesBothTimesAndKeepsTheRuleColumns) {
    db().saveAlertState({"gpu-idle:A", Date{100.5}, Date{50.25}});
    testsupport::RawDatabase raw(m_file);
    // A first save fills the rule columns with armed = 1, transition_version = 0 and last_value
    // NULL; the raw update then changes all three.
    EXPECT_EQ(raw.integer("SELECT armed = 1 AND transition_version = 0 AND last_value IS NULL FROM alert_state"), 1);
    raw.exec("UPDATE alert_state SET armed = 0, transition_version = 7, last_value = 91.5");

    // The second save sets last_sent_at and clears the other time, while the rule columns keep the
    // values written by hand.
    db().saveAlertState({"gpu-idle:A", Date{200.75}, std::nullopt});

    EXPECT_EQ(db().loadAlertState("gpu-idle:A"), (PersistedAlertState{"gpu-idle:A", Date{200.75}, std::nullopt}));
    EXPECT_EQ(raw.integer("SELECT armed = 0 AND transition_version = 7 AND last_value = 91.5 FROM alert_state"), 1);
}

TEST_F(AlertState, removingAKeyTwiceIsNoError) {
    db().saveAlertState({"gpu-idle:A", Date{1}, std::nullopt});
    db().removeAlertState("gpu-idle:A");
    db().removeAlertState("gpu-idle:A");
    EXPECT_EQ(db().loadAlertState("gpu-idle:A"), std::nullopt);
}

TEST_F(AlertState, aStoredTimeChangedByHandIntoTextReadsAsNoState) {
    db().saveAlertState({"gpu-idle:A", Date{1}, std::nullopt});
    // A text value where a time is expected makes the load return no state rather than fail.
    testsupport::RawDatabase(m_file).exec("UPDATE alert_state SET last_sent_at = 'yesterday'");
    EXPECT_EQ(db().loadAlertState("gpu-idle:A"), std::nullopt);
}

TEST_F(AlertState, cursorsBelongToOneServerAndStream) {
    db().saveCursor("1718000000:42", kServerA, "experiment-journal");
    EXPECT_EQ(db().loadCursor(kServerA, "experiment-journal"), "1718000000:42");
    EXPECT_EQ(db().loadCursor(kServerB, "experiment-journal"), std::nullopt);
    EXPECT_EQ(db().loadCursor(kServerA, "other-stream"), std::nullopt);

    m_clock.advance(10);
    db().saveCursor("1718000010:43", kServerA, "experiment-journal");
    testsupport::RawDatabase raw(m_file);
    // Only one row is left, so the second save replaced the first. The id is stored as upper-case
    // text, and updated_at comes from the clock at save time.
    EXPECT_EQ(raw.text("SELECT server_id FROM collection_cursors"), "0B7E3C1A-2F4D-4E5A-9C6B-7D8E9F0A1B2C");
    EXPECT_EQ(raw.real("SELECT updated_at FROM collection_cursors"), 1'718'000'010.25);
}

// The cursors of many servers read at once are those that each server's own read finds: of the stream asked for,
// of the servers asked for, by the id's text as stored (a row whose id was changed by hand to lower case is found
// by neither).
TEST_F(AlertState, cursorsReadTogetherAreThoseEachServerFindsAlone) {
    // serverC's row is inserted by hand with a lower-case id, so neither read finds it; notAsked
    // has a cursor but is left out of the request.
    const UUID serverC = *UUID::fromString("2d9a5e3c-4b6f-4a7c-9e8d-9fa0b1c2d3e4");
    const UUID notAsked = *UUID::fromString("3eab6f4d-5c7a-4b8d-8f9e-a0b1c2d3e4f5");
    db().saveCursor("a:1", kServerA, "experiment-journal");
    db().saveCursor("a:other", kServerA, "other-stream");
    db().saveCursor("b:other", kServerB, "other-stream");
    db().saveCursor("d:1", notAsked, "experiment-journal");
    testsupport::RawDatabase(m_file).exec("INSERT INTO collection_cursors (server_id, stream, cursor_value, "
                                          "updated_at) VALUES ('" +
                                          serverC.lowercaseString() + "', 'experiment-journal', 'c:1', 0)");

    const std::vector<UUID> asked{kServerA, kServerB, serverC};
    const auto together = db().loadCursors(asked, "experiment-journal");
    // Only kServerA matches: kServerB has a cursor for another stream only, serverC is stored in
    // lower case, and notAsked is not requested.
    EXPECT_EQ(together, (std::unordered_map<UUID, std::string>{{kServerA, "a:1"}}));
    for (const UUID& id : asked) {
        const auto found = together.find(id);
        EXPECT_EQ(found == together.end() ? std::nullopt : std::optional(found->second),
                  db().loadCursor(id, "experiment-journal"));
    }
}

TEST_F(AlertState, stateAndCursorsSurviveClosingTheFile) {
    // The time has many fractional digits, and after reopening it must still compare equal to the
    // time that was saved.
    const PersistedAlertState cooldown{"gpu-temperature:A:0", Date{1'718'000'000.123456789}, std::nullopt};
    const PersistedAlertState idle{"gpu-idle:A", std::nullopt, Date{1'717'999'000.5}};
    db().saveAlertState(cooldown);
    db().saveAlertState(idle);
    db().saveCursor("1718000000:42", kServerA, "experiment-journal");

    reopen();

    EXPECT_EQ(db().loadAlertState(cooldown.key), cooldown);
    EXPECT_EQ(db().loadAlertState(idle.key), idle);
    EXPECT_EQ(db().loadCursor(kServerA, "experiment-journal"), "1718000000:42");
}

} // namespace
} // namespace halvorin
