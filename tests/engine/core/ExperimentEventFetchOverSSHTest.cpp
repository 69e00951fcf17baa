/*
 * Runs collectExperimentEvents end to end through a real SSH client against a shared fake GPU
 * host. Each test gets its own temporary folder and a FakeGpuState inside it, which holds the
 * journal lines and the chosen agent installation. It also gets a collector whose ssh executable
 * is bound to that state. The tests cover how the agent is found, how a returned cursor is passed
 * back on the next fetch, how cursors are sanitised before they reach the remote shell, how
 * non-UTF-8 lines are dropped, and how an agent failure surfaces. The expectations read the state
 * afterwards, including every cursor the agent was given.
 */
#include "core/SSHCollectorError.h"
#include "core/SSHSnapshotCollector.h"
#include "support/CaseName.h"
#include "support/FakeGpuHost.h"
#include "support/SSHValues.h"
#include "support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace halvorin {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testsupport::FakeGpuHost;
using testsupport::FakeGpuState;
using testsupport::readFile;
using testsupport::runOptionsIn;
using testsupport::serverAt;
using testsupport::TemporaryFolder;
using AgentInstall = FakeGpuState::AgentInstall;

// The event lines of the recorded export: nine events, then its cursor line "journal:000009", which is left out.
std::vector<std::string> recordedJournal() {
    // A line is left out when it contains the quoted text "export.cursor" anywhere, by a plain
    // substring match.
    std::vector<std::string> lines;
    std::istringstream text(readFile(std::filesystem::path(HALVORIN_FIXTURES_DIR) / "agent/journal.jsonl"));
    for (std::string line; std::getline(text, line);) {
        if (line.find("\"export.cursor\"") == std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The journal's accepted events in batch order: by run, then sequence; evt-0005 (schema 2) and evt-0007 (an unknown
// type) are dropped.
const std::vector<std::string> kRecordedEventIDs{"evt-0001", "evt-0002", "evt-0004", "evt-0009",
                                                 "evt-0003", "evt-0006", "evt-0008"};

// Keeps the batch's order, so expectations check the collector's sorting as well as which events
// arrive.
std::vector<std::string> eventIDsOf(const ExperimentEventBatch& batch) {
    std::vector<std::string> ids;
    for (const ExperimentEvent& event : batch.events) {
        ids.push_back(event.eventID);
    }
    return ids;
}

// Builds a schema-1 heartbeat line. Its fields are spliced in unescaped, which lets a test put raw
// invalid UTF-8 bytes into the name.
std::string event(const std::string& id, const std::string& runID, int sequence, const std::string& name) {
    return R"({"schema_version":1,"event_id":")" + id + R"(","run_id":")" + runID + R"(","sequence":)" +
           std::to_string(sequence) +
           R"(,"type":"heartbeat","timestamp":"2025-03-12T04:00:00Z","project":"llm-sft","name":")" + name + R"("})";
}

// Fetches from the private sshd through the real client; the test's own server folder holds the agent, if any, and
// its journal, and the agent notes each cursor it was given there.
class ExperimentEventFetchOverSSH : public ::testing::Test {
protected:
    // Runs after every test, including one whose fetch threw, so files the collector creates with
    // the Halvorin- prefix in the folder must be gone after a failure too.
    void TearDown() override { EXPECT_THAT(folder.entriesStartingWith("Halvorin-"), IsEmpty()); }

    ExperimentEventBatch fetch(const std::optional<std::string>& since) {
        return collector.collectExperimentEvents(server, since);
    }

    // The members are initialised in declaration order: folder must exist before state uses its
    // path, and state before the collector asks the host for an ssh executable bound to it.
    const FakeGpuHost& host = FakeGpuHost::shared();
    TemporaryFolder folder;
    FakeGpuState state{folder.path() / "gpu-state"};
    SSHSnapshotCollector collector{host.sshExecutableFor(state).string(), runOptionsIn(folder)};
    ServerConfiguration server = serverAt(FakeGpuHost::kHostAlias, host.port());
};

// An empty install means no agent is installed on the server.
struct SetUpCase {
    const char* name;
    std::optional<AgentInstall> install;
    std::vector<std::string> eventIDs;
    std::optional<std::string> cursor;
};

class AgentSetUpsOverSSH : public ExperimentEventFetchOverSSH, public ::testing::WithParamInterface<SetUpCase> {};

// A first fetch with no cursor sends "0". Without an agent the answer is an empty batch with no
// cursor and isAgentAvailable false, and no error is thrown; the agent then records no cursor at
// all.
TEST_P(AgentSetUpsOverSSH, firstFetchExportsTheWholeJournal) {
    state.setJournalLines(recordedJournal());
    if (GetParam().install) {
        state.installAgent(*GetParam().install);
    }

    const ExperimentEventBatch batch = fetch(std::nullopt);

    EXPECT_THAT(eventIDsOf(batch), ElementsAreArray(GetParam().eventIDs));
    EXPECT_EQ(batch.cursor, GetParam().cursor);
    EXPECT_EQ(batch.isAgentAvailable, GetParam().install.has_value());
    EXPECT_EQ(state.agentCursors(), GetParam().install ? std::vector<std::string>{"0"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Servers, AgentSetUpsOverSSH,
    ::testing::Values(SetUpCase{"agentCommandOnPath", AgentInstall::command, kRecordedEventIDs, "journal:000009"},
                      SetUpCase{"agentModuleForPython3", AgentInstall::pythonModule, kRecordedEventIDs,
                                "journal:000009"},
                      SetUpCase{"neitherIsAnEmptyAnswerAndNoError", std::nullopt, {}, std::nullopt}),
    testsupport::CaseName{});

// The second fetch passes first.cursor back. The two new events come out with bert-base-0313
// before llama-sft-0312, because batches are sorted by run. The cursor advances to journal:000011,
// and the agent records "0" and then "journal:000009".
TEST_F(ExperimentEventFetchOverSSH, returnedCursorIsPassedOnByTheNextFetch) {
    std::vector<std::string> journal = recordedJournal();
    state.setJournalLines(journal);
    state.installAgent(AgentInstall::command);
    const ExperimentEventBatch first = fetch(std::nullopt);
    ASSERT_EQ(first.cursor, "journal:000009");

    journal.push_back(event("evt-0010", "llama-sft-0312", 5, "llama-7b lr3e-4"));
    journal.push_back(event("evt-0011", "bert-base-0313", 1, "bert-base"));
    state.setJournalLines(journal);
    const ExperimentEventBatch second = fetch(first.cursor);

    EXPECT_THAT(eventIDsOf(second), ElementsAre("evt-0011", "evt-0010"));
    EXPECT_EQ(second.cursor, "journal:000011");
    EXPECT_THAT(state.agentCursors(), ElementsAre("0", "journal:000009"));
}

// Unquoted in the remote command, this cursor would end the export early and run a command of its own.
constexpr const char* kInjectingCursor = "0 --format jsonl; touch $HALVORIN_FAKE_GPU_STATE/injected; true";

struct CursorCase {
    const char* name;
    std::optional<std::string> since;
    std::string received;
};

// Reuses the fixture's folder, state and collector with a cursor parameter.
class SentCursorOverSSH : public ExperimentEventFetchOverSSH, public ::testing::WithParamInterface<CursorCase> {};

// The file check shows that the injecting cursor never ran as shell text, in addition to being
// replaced by "0".
TEST_P(SentCursorOverSSH, agentReceivesTheSanitisedCursor) {
    state.setJournalLines(recordedJournal());
    state.installAgent(AgentInstall::command);

    fetch(GetParam().since);

    EXPECT_THAT(state.agentCursors(), ElementsAre(GetParam().received));
    EXPECT_FALSE(std::filesystem::exists(state.folder() / "injected"));
}

// 8 bytes of "journal:" plus 121 zeros make 129 bytes, one over the limit, so the whole cursor
// becomes "0" instead of being shortened.
INSTANTIATE_TEST_SUITE_P(
    Cursors, SentCursorOverSSH,
    ::testing::Values(CursorCase{"noneIsZero", std::nullopt, "0"},
                      CursorCase{"storedCursorIsSentUnchanged", "journal:000004", "journal:000004"},
                      CursorCase{"shellTextIsReplacedWhole", kInjectingCursor, "0"},
                      CursorCase{"cursorOf129BytesIsReplacedWhole", "journal:" + std::string(121, '0'), "0"}),
    testsupport::CaseName{});

// The middle event's name holds the lone byte 0xE9.
TEST_F(ExperimentEventFetchOverSSH, lineThatIsNotUTF8IsDroppedAndTheRestKept) {
    // Repaired to U+FFFD, the middle line would be a well-formed event.
    state.setJournalLines({event("evt-0001", "run-a", 1, "caf\xC3\xA9"), event("evt-0002", "run-a", 2, "caf\xE9"),
                           event("evt-0003", "run-a", 3, "cafe")});
    state.installAgent(AgentInstall::command);

    const ExperimentEventBatch batch = fetch(std::nullopt);

    EXPECT_THAT(eventIDsOf(batch), ElementsAre("evt-0001", "evt-0003"));
    // The cursor still reaches journal:000003 although only two events were kept, so a dropped
    // line does not hold the cursor back.
    EXPECT_EQ(batch.cursor, "journal:000003");
}

// The agent rejects an unknown cursor. Its exit code 2 and its message are carried in an
// SSHCollectorError of kind commandFailed. FAIL fires if a batch comes back instead of the
// exception.
TEST_F(ExperimentEventFetchOverSSH, failingAgentFailsTheFetchWithItsMessage) {
    state.setJournalLines(recordedJournal());
    state.installAgent(AgentInstall::pythonModule);
    try {
        fetch("journal:000012");
        FAIL() << "a failed export gave a batch";
    } catch (const SSHCollectorError& error) {
        EXPECT_EQ(error.kind(), SSHCollectorError::Kind::commandFailed);
        EXPECT_EQ(error.code(), 2);
        EXPECT_EQ(error.errorDescription(), "halvorin-agent: no such cursor in the journal: journal:000012");
    }
}

} // namespace
} // namespace halvorin
