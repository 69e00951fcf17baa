/*
 * Checks the REST transport's writes against the fake cloud: how each outbox record type maps to a
 * document under the user, what each PATCH request carries, how ids are escaped or refused, and
 * how service, network and TLS failures surface. The fixture pairs in SetUp, so each TEST_F starts
 * with stored credentials and a token. Tests that change the configuration or timeouts call
 * rebuild, so the transport is constructed again with the new values. The failure cases check that
 * nothing was written or sent, and most then show that a retry writes.
 */
#include "FirebaseTransportRig.h"

#include "core/AlertModels.h"
#include "core/CloudMetricRecords.h"
#include "core/CloudSnapshotSummary.h"
#include "core/ExperimentRunSummary.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace halvorin::testsupport {
namespace {

// A fixed server id lets assertions build the expected servers/<id> document path.
const UUID kServer = *UUID::fromString("0F8E2C5A-3B1D-4E7F-9A6C-2D4B8E1F7C30");
// The quarter second makes the written timestamp carry milliseconds, as the expected ".250Z"
// shows.
const Date kAt = Date::fromSecondsSince1970(1772352930.25); // 2026-03-01T08:15:30.250Z

// Six fields of integer, string, boolean and date kinds; the update-mask check expects exactly
// these six names.
CloudRecordFields profileFields() {
    return CloudRecordFields{{{"schemaVersion", CloudFieldValue::integer(1)},
                              {"serverID", CloudFieldValue::string(kServer.uuidString())},
                              {"displayName", CloudFieldValue::string("gpu-a")},
                              {"accentHex", CloudFieldValue::string("#336699")},
                              {"isEnabled", CloudFieldValue::boolean(true)},
                              {"updatedAt", CloudFieldValue::date(kAt)}}};
}

// The temperature is optional so that a second write can leave out hottestTemperature; the summary
// has one GPU and an empty job list.
CloudSnapshotSummary snapshotSummary(std::optional<double> temperature) {
    CloudSnapshotSummary summary;
    summary.serverID = kServer;
    summary.displayName = "gpu-a (snapshot)";
    summary.capturedAt = kAt;
    summary.gpus = {CloudGPUSummary{0, "A100", 50, 1000, 2000, temperature, std::nullopt, std::nullopt}};
    summary.jobs = std::vector<CloudJobSummary>{};
    return summary;
}

// Only the id varies between events; the other fields are fixed.
CloudAlertEvent alertEvent(std::string eventID) {
    return CloudAlertEvent{std::move(eventID), "key", "제목", "본문", kAt, kServer, std::nullopt};
}

// Returns the text after the first '?'; with no '?', find gives npos, and npos + 1 wraps to 0, so
// the whole target comes back.
std::string queryOf(const Json& request) {
    const std::string target = request.at("target");
    return target.substr(target.find('?') + 1);
}

class FirebaseWritesWithFakeCloud : public ::testing::Test {
protected:
    // Pairs before each test, so documents land under the fake cloud's user for this test.
    void SetUp() override { rig.pair(); }

    // Builds the outbox item and applies it directly; any exception reaches the test.
    void apply(const std::string& type, const std::string& recordID, const CloudRecordFields& fields,
               const std::string& operation = "save") {
        rig.transport->apply(outboxItem(type, recordID, fields, operation));
    }

    FirebaseTransportRig rig;
};

// One record of each of six types; each must land in its own collection, and nothing else may be
// written.
TEST_F(FirebaseWritesWithFakeCloud, writesEveryRecordTypeAsItsDocumentUnderTheUser) {
    CloudRunSummary run;
    run.runID = "run/7";
    run.serverID = kServer;
    run.etaSeconds = 30;
    ExperimentAlertRule rule{
        "rule-1", ExperimentAlertRuleKind::metricAbove, true, kServer, std::nullopt, "loss", 2.5, 60, 600, kAt, false};
    CloudMetricBucket bucket;
    bucket.serverID = kServer;
    bucket.gpuUUID = "GPU-1";
    bucket.bucketAt = Date::fromSecondsSince1970(1772352900);
    const CloudDevicePreference device{1, "mac-c1", "macOS", "dark", true, kAt};
    const CloudRecordFields heartbeat{
        {{"collectorID", CloudFieldValue::string("c1")}, {"lastSeen", CloudFieldValue::date(kAt)}}};

    apply("ServerProfile", CloudRecordIdentity::serverProfile(kServer), profileFields());
    apply("Run", run.recordName(), run.recordFields());
    apply("AlertRule", rule.recordName(), rule.recordFields());
    apply("MetricBucket", bucket.recordName(), bucket.recordFields());
    apply("DevicePreference", device.recordName(), device.recordFields());
    apply("CollectorStatus", CloudRecordIdentity::collector("c1"), heartbeat);

    const auto paths = rig.cloud.documentPaths();
    for (const auto& [collection, id] :
         std::vector<std::pair<std::string, std::string>>{{"servers", kServer.uuidString()},
                                                          {"runs", "run/7"},
                                                          {"alertRules", "rule-1"},
                                                          {"metricBuckets", bucket.recordID()},
                                                          {"devices", "mac-c1"},
                                                          {"collectors", "c1"}}) {
        EXPECT_TRUE(rig.cloud.document(rig.documentPath(collection, id))) << collection << "/" << id;
    }
    // Exactly six paths, so no record type wrote a second or misplaced document.
    EXPECT_EQ(paths.size(), 6U);

    const Json server = *rig.cloud.document(rig.documentPath("servers", kServer.uuidString()));
    // Integers are written as integerValue strings, booleans as booleanValue, and dates as
    // timestampValue in UTC with milliseconds.
    EXPECT_EQ(server.at("schemaVersion"), (Json{{"integerValue", "1"}}));
    EXPECT_EQ(server.at("updatedAt"), (Json{{"timestampValue", "2026-03-01T08:15:30.250Z"}}));
    EXPECT_EQ(server.at("isEnabled"), (Json{{"booleanValue", true}}));
    const Json storedRule = *rig.cloud.document(rig.documentPath("alertRules", "rule-1"));
    EXPECT_EQ(storedRule.at("threshold"), (Json{{"doubleValue", 2.5}}));
    // ruleJSON is stored as bytes, not as a nested map.
    EXPECT_TRUE(storedRule.at("ruleJSON").contains("bytesValue"));

    const auto patches = rig.cloud.requests("patch");
    // One PATCH per apply, in call order, so patches[0] is the profile and patches[1] is the run.
    ASSERT_EQ(patches.size(), 6U);
    // The update mask lists every field as its own fieldPaths parameter, in sorted order:
    // accentHex comes before displayName, and so on.
    EXPECT_EQ(queryOf(patches[0]), "updateMask.fieldPaths=accentHex&updateMask.fieldPaths=displayName&"
                                   "updateMask.fieldPaths=isEnabled&updateMask.fieldPaths=schemaVersion&"
                                   "updateMask.fieldPaths=serverID&updateMask.fieldPaths=updatedAt");
    // The slash in "run/7" is escaped as %2F, so the id stays one path segment.
    EXPECT_TRUE(patches[1].at("target").get<std::string>().find("/users/" + rig.cloud.userID() + "/runs/run%2F7?") !=
                std::string::npos);
    // Every PATCH must send a JSON content type and a bearer token obtained by the pairing.
    for (const Json& patch : patches) {
        const Json headers = patch.at("headers");
        EXPECT_NE(std::find(headers.begin(), headers.end(), Json::array({"Content-Type", "application/json"})),
                  headers.end());
        const auto bearer =
            std::find_if(headers.begin(), headers.end(), [](const Json& h) { return h.at(0) == "Authorization"; });
        ASSERT_NE(bearer, headers.end());
        EXPECT_TRUE(bearer->at(1).get<std::string>().starts_with("Bearer ey"));
    }
}

// Both record types address servers/<id>, so the second write merges into the profile's document
// instead of replacing it.
TEST_F(FirebaseWritesWithFakeCloud, profileAndSnapshotShareOneDocumentAndTheSnapshotDeleteRemovesIt) {
    apply("ServerProfile", CloudRecordIdentity::serverProfile(kServer), profileFields());
    const CloudSnapshotSummary snapshot = snapshotSummary(71.5);
    apply("LatestSnapshot", snapshot.recordName(), snapshot.recordFields());

    const auto path = rig.documentPath("servers", kServer.uuidString());
    const Json both = *rig.cloud.document(path);
    EXPECT_EQ(both.at("isEnabled"), (Json{{"booleanValue", true}}));                // kept from the profile
    EXPECT_EQ(both.at("displayName"), (Json{{"stringValue", "gpu-a (snapshot)"}})); // the last write's value
    EXPECT_EQ(both.at("hottestTemperature"), (Json{{"doubleValue", 71.5}}));
    EXPECT_EQ(both.at("gpus").at("arrayValue").at("values").size(), 1U);

    // The snapshot delete removes the whole shared document, profile fields included.
    apply("LatestSnapshot", snapshot.recordName(), CloudRecordFields{}, "delete");
    EXPECT_FALSE(rig.cloud.document(path));
}

// A field the record no longer carries must disappear, not keep its value from the earlier write;
// checked for a snapshot and for a run.
TEST_F(FirebaseWritesWithFakeCloud, removesOptionalFieldsThatTheRecordNoLongerCarries) {
    const CloudSnapshotSummary hot = snapshotSummary(71.5);
    apply("LatestSnapshot", hot.recordName(), hot.recordFields());
    const CloudSnapshotSummary unknown = snapshotSummary(std::nullopt);
    apply("LatestSnapshot", unknown.recordName(), unknown.recordFields());
    EXPECT_FALSE(rig.cloud.document(rig.documentPath("servers", kServer.uuidString()))->contains("hottestTemperature"));

    CloudRunSummary run;
    run.runID = "r1";
    run.serverID = kServer;
    run.etaSeconds = 30;
    apply("Run", run.recordName(), run.recordFields());
    // Dropping etaSeconds makes the second run record lack that field entirely.
    run.etaSeconds.reset();
    apply("Run", run.recordName(), run.recordFields());
    EXPECT_FALSE(rig.cloud.document(rig.documentPath("runs", "r1"))->contains("etaSeconds"));
}

// Each reserved character is percent-encoded: '/' as %2F, '?' as %3F, '#' as %23, '%' as %25 and
// the space as %20.
TEST_F(FirebaseWritesWithFakeCloud, encodesIdsAsOnePathSegmentAndDispatchesTheEvent) {
    const CloudAlertEvent event = alertEvent("a/b?c#d%e f");
    apply("AlertEvent", event.recordName(), event.recordFields());

    EXPECT_TRUE(rig.cloud.document(rig.documentPath("alertEvents", "a/b?c#d%e f")));
    const auto patches = rig.cloud.requests("patch");
    ASSERT_EQ(patches.size(), 1U);
    EXPECT_NE(patches[0].at("target").get<std::string>().find("/alertEvents/a%2Fb%3Fc%23d%25e%20f?updateMask"),
              std::string::npos);
    const auto dispatches = rig.cloud.requests("dispatch");
    ASSERT_EQ(dispatches.size(), 1U);
    // The dispatch goes to the backend with the same encoded id and an empty body.
    EXPECT_TRUE(dispatches[0].at("target").get<std::string>().ends_with("/v1/alerts/a%2Fb%3Fc%23d%25e%20f/dispatch"));
    EXPECT_EQ(dispatches[0].at("body"), "");
}

// "", "." and ".." cannot be one segment even when escaped, so the transport refuses them with
// invalidURL.
TEST_F(FirebaseWritesWithFakeCloud, refusesIdsThatCannotBeOneSegmentBeforeSending) {
    for (const char* id : {"", ".", ".."}) {
        const CloudAlertEvent event = alertEvent(id);
        EXPECT_EQ(firebaseErrorOf([&] { apply("AlertEvent", event.recordName(), event.recordFields()); }),
                  FirebaseSyncError::invalidURL())
            << id;
    }
    // An unknown record type is refused by name.
    EXPECT_EQ(firebaseErrorOf([&] { apply("Telemetry", "x", {}); }),
              FirebaseSyncError::unsupportedRecordType("Telemetry"));
    // Infinity cannot be written as JSON, so encoding throws a JsonError.
    const CloudRecordFields infinite{{{"serverID", CloudFieldValue::string("s")},
                                      {"x", CloudFieldValue::floatingPoint(std::numeric_limits<double>::infinity())}}};
    EXPECT_THROW(apply("ServerProfile", "server-profile-s", infinite), JsonError);
    // None of the refused items sent a PATCH or a DELETE.
    EXPECT_TRUE(rig.cloud.requests("patch").empty());
    EXPECT_TRUE(rig.cloud.requests("delete").empty());
}

// Slashes in the project id would move the address out of the project, so the write fails before
// sending.
TEST_F(FirebaseWritesWithFakeCloud, refusesAProjectIdThatWouldLeaveItsSegment) {
    rig.configuration->projectID = "demo/../other";
    rig.rebuild();
    EXPECT_EQ(firebaseErrorOf([&] { apply("ServerProfile", "server-profile-x", profileFields()); }),
              FirebaseSyncError::invalidURL());
    EXPECT_TRUE(rig.cloud.requests("patch").empty());
}

// The project id and the stored user id each go into every document address as one segment. One that would leave
// its segment fails every operation before anything is sent, the token refresh included, and stays as stored.
struct UnsafeIdentity {
    // Used as the case label by CaseName.
    const char* name;
    const char* projectID;
    const char* storedUserID;
};

class UnsafeIdentityWithFakeCloud : public ::testing::TestWithParam<UnsafeIdentity> {};

// Credentials without a token make every operation refresh first; each must fail with invalidURL,
// send nothing and leave the stored credentials as they were.
TEST_P(UnsafeIdentityWithFakeCloud, failsEveryOperationWithNothingSent) {
    FirebaseTransportRig rig;
    rig.configuration->projectID = GetParam().projectID;
    rig.rebuild();
    const FirebaseHubCredentials stored{GetParam().storedUserID, "c1", "r1"};
    rig.store->set(stored); // no token yet: any operation would refresh first
    const auto item = outboxItem("ServerProfile", "server-profile-x", profileFields());
    // Named so that a failing EXPECT below reports which operation did not fail as expected.
    const std::vector<std::pair<const char*, std::function<void()>>> operations{{"prepare",
                                                                                 [&] {
                                                                                     rig.transport->prepare();
                                                                                 }},
                                                                                {"apply",
                                                                                 [&] {
                                                                                     rig.transport->apply(item);
                                                                                 }},
                                                                                {"fetchAlertRules",
                                                                                 [&] {
                                                                                     rig.transport->fetchAlertRules();
                                                                                 }},
                                                                                {"deleteAllData", [&] {
                                                                                     rig.transport->deleteAllData();
                                                                                 }}};
    for (const auto& [name, operation] : operations) {
        EXPECT_EQ(firebaseErrorOf(operation), FirebaseSyncError::invalidURL()) << name;
    }
    // requests() with no route lists every request the fake cloud received.
    EXPECT_TRUE(rig.cloud.requests().empty()) << rig.cloud.requests().dump();
    EXPECT_EQ(rig.store->stored(), stored);
}

// An unsafe project id, an unsafe stored user id, and a stored user id of "..".
INSTANTIATE_TEST_SUITE_P(Ids, UnsafeIdentityWithFakeCloud,
                         ::testing::Values(UnsafeIdentity{"projectID", "demo/../other", "u1"},
                                           UnsafeIdentity{"storedUserID", "demo-halvorin", "U1/../U2"},
                                           UnsafeIdentity{"storedUserIDDotDot", "demo-halvorin", ".."}),
                         CaseName{});

// Without a backend URL the event document is still written, but the dispatch request is never
// made.
TEST_F(FirebaseWritesWithFakeCloud, writesAnAlertEventWithoutDispatchWhenNoBackendIsConfigured) {
    rig.configuration->backendURL.reset();
    rig.rebuild();
    const CloudAlertEvent event = alertEvent("E1");
    apply("AlertEvent", event.recordName(), event.recordFields());
    EXPECT_TRUE(rig.cloud.document(rig.documentPath("alertEvents", "E1")));
    EXPECT_TRUE(rig.cloud.requests("dispatch").empty());
}

// The document is written before the dispatch, so a 503 on the dispatch fails the item while the
// document stays. The retry writes and dispatches again, giving two of each.
TEST_F(FirebaseWritesWithFakeCloud, aRefusedDispatchFailsTheItemAfterTheDocumentWasWritten) {
    const CloudAlertEvent event = alertEvent("E2");
    rig.cloud.failRoute("dispatch", 503, R"({"error":{"message":"no phone"}})");
    EXPECT_EQ(firebaseErrorOf([&] { apply("AlertEvent", event.recordName(), event.recordFields()); }),
              FirebaseSyncError::httpStatus(503, "no phone"));
    EXPECT_TRUE(rig.cloud.document(rig.documentPath("alertEvents", "E2")));
    apply("AlertEvent", event.recordName(), event.recordFields()); // the retry writes and dispatches again
    EXPECT_EQ(rig.cloud.requests("patch").size(), 2U);
    EXPECT_EQ(rig.cloud.requests("dispatch").size(), 2U);
}

// Deleting a document that does not exist succeeds. A 403 on a later delete fails with the
// service's message.
TEST_F(FirebaseWritesWithFakeCloud, aMissingDocumentCountsAsDeletedAndARefusedDeleteFails) {
    apply("Run", "run-gone", CloudRecordFields{}, "delete");
    rig.cloud.failRoute("delete", 403, R"({"error":{"message":"denied"}})");
    const auto error = firebaseErrorOf([&] { apply("Run", "run-gone", CloudRecordFields{}, "delete"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, FirebaseSyncError::httpStatus(403, "denied"));
    // The user-visible text includes the status and the service's message.
    EXPECT_EQ(std::string(error->what()), "동기화 요청 실패(403): denied");
}

struct ServiceFailure {
    const char* name;
    int status;
    const char* body;
    // The message the error must carry; nullopt when the body has no error.message or is not JSON.
    std::optional<std::string> message;
};

class FirebaseWriteFailureWithFakeCloud : public ::testing::TestWithParam<ServiceFailure> {};

// A rejected PATCH writes nothing, and the second apply succeeding shows that the injected failure
// did not persist into it.
TEST_P(FirebaseWriteFailureWithFakeCloud, failsWithTheStatusAndTheRetryWrites) {
    FirebaseTransportRig rig;
    rig.pair();
    rig.cloud.failRoute("patch", GetParam().status, GetParam().body);
    const auto item = outboxItem("ServerProfile", "server-profile-x", profileFields());
    EXPECT_EQ(firebaseErrorOf([&] { rig.transport->apply(item); }),
              FirebaseSyncError::httpStatus(GetParam().status, GetParam().message));
    EXPECT_FALSE(rig.cloud.document(rig.documentPath("servers", kServer.uuidString())));
    rig.transport->apply(item);
    EXPECT_TRUE(rig.cloud.document(rig.documentPath("servers", kServer.uuidString())));
}

// Includes a 302 with an empty body, which must fail as a status and not be followed.
INSTANTIATE_TEST_SUITE_P(
    Replies, FirebaseWriteFailureWithFakeCloud,
    ::testing::Values(
        ServiceFailure{"unauthorized", 401, R"({"error":{"code":401,"message":"token expired"}})", "token expired"},
        ServiceFailure{"forbidden", 403, R"({"error":{"message":"Missing or insufficient permissions."}})",
                       "Missing or insufficient permissions."},
        ServiceFailure{"serverErrorWithoutMessage", 500, R"({"error":{"code":500}})", std::nullopt},
        ServiceFailure{"gatewayPageNotJson", 502, "<html>Bad Gateway</html>", std::nullopt},
        ServiceFailure{"redirectIsNotFollowed", 302, "", std::nullopt}),
    CaseName{});

// The request timeout is cut to 300 ms so that the delay below trips it; HttpError reaches the
// caller as itself.
TEST_F(FirebaseWritesWithFakeCloud, passesNetworkFailuresOnAndTheRetryWrites) {
    rig.timeouts.request = std::chrono::milliseconds(300);
    rig.rebuild();
    const auto item = outboxItem("ServerProfile", "server-profile-x", profileFields());

    // Resetting the route makes the fake cloud drop the connection, which surfaces as
    // connectionFailed.
    rig.cloud.resetRoute("patch");
    try {
        rig.transport->apply(item);
        FAIL() << "no error";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpError::Kind::connectionFailed) << error.what();
    }

    // A delay of 2000 on the route outlasts the 300 ms timeout, so the apply fails as timedOut.
    rig.cloud.delayRoute("patch", 2000);
    try {
        rig.transport->apply(item);
        FAIL() << "no error";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpError::Kind::timedOut) << error.what();
    }

    // The third apply writes, so neither failure left the transport unusable.
    rig.transport->apply(item);
    EXPECT_TRUE(rig.cloud.document(rig.documentPath("servers", kServer.uuidString())));
}

// prepare makes the first request, so the TLS refusal surfaces there as HttpError::Kind::tls.
TEST_F(FirebaseWritesWithFakeCloud, refusesACertificateItDoesNotTrust) {
    auto untrusting = std::make_shared<HttpClient>(); // the system's authorities only
    FirebaseRESTSyncTransport transport(rig.configuration, rig.store, untrusting, rig.cloud.endpoints(), rig.timeouts,
                                        rig.clock);
    try {
        transport.prepare();
        FAIL() << "no error";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpError::Kind::tls) << error.what();
    }
}

// With no configuration each operation fails with configurationMissing; with a configuration but
// an empty store each fails with pairingRequired.
TEST(FirebaseWrites, needConfigurationAndCredentialsBeforeAnyRequest) {
    auto store = std::make_shared<InMemoryCredentialStore>();
    auto session = std::make_shared<HttpClient>();
    const auto item = outboxItem("Run", "run-1", {});
    // Built with only the configuration, store and client, so the other constructor arguments take
    // their defaults.
    FirebaseRESTSyncTransport unconfigured(std::nullopt, store, session);
    EXPECT_EQ(firebaseErrorOf([&] { unconfigured.apply(item); }), FirebaseSyncError::configurationMissing());
    EXPECT_EQ(firebaseErrorOf([&] { unconfigured.fetchAlertRules(); }), FirebaseSyncError::configurationMissing());
    EXPECT_EQ(firebaseErrorOf([&] { unconfigured.deleteAllData(); }), FirebaseSyncError::configurationMissing());
    FirebaseRESTSyncTransport unpaired(FirebaseHubConfiguration{"p", "k", std::nullopt}, store, session);
    EXPECT_EQ(firebaseErrorOf([&] { unpaired.apply(item); }), FirebaseSyncError::pairingRequired());
    EXPECT_EQ(firebaseErrorOf([&] { unpaired.fetchAlertRules(); }), FirebaseSyncError::pairingRequired());
    EXPECT_EQ(firebaseErrorOf([&] { unpaired.deleteAllData(); }), FirebaseSyncError::pairingRequired());
    EXPECT_EQ(unpaired.pairingState(), SyncPairingState::unpaired);
}

} // namespace
} // namespace halvorin::testsupport
