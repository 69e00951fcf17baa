/*
 * Tests how Firestore alert rule documents are decoded, and how the REST transport fetches rules
 * and deletes monitoring data against a FakeCloud tenant. The decoding tests build list replies
 * with listOf. They check that an embedded ruleJSON bytes field wins over the other fields and
 * that missing fields take defaults. They also check that unreadable documents are skipped while a
 * reply that is not JSON is an error. The fixture pairs a transport in SetUp, seeds documents with
 * put and counts them per collection with count. The deletion tests show which collections are
 * emptied, how pages are followed, and how listing and delete failures are reported.
 */
#include "FirebaseTransportRig.h"

#include "core/AlertModels.h"
#include "core/Base64.h"
#include "sync/FirebaseRESTSyncTransportDocuments.h"

#include <gtest/gtest.h>

namespace halvorin::testsupport {
namespace {

// Passed to every decode as the current time. A rule without a readable updatedAt takes this
// value, as the default and bad-timestamp checks show.
const Date kNow = Date::fromSecondsSince1970(1800000000);
const UUID kServer = *UUID::fromString("0F8E2C5A-3B1D-4E7F-9A6C-2D4B8E1F7C30");

// Every optional member is set and the update time has a fraction, so an exact match after the
// ruleJSON round trip shows that nothing was lost or rounded.
ExperimentAlertRule sampleRule() {
    return ExperimentAlertRule{
        "rule-1", ExperimentAlertRuleKind::metricAbove,      false, kServer, "run-9", "loss", 2.5, 60,
        120,      Date::fromSecondsSince1970(1772352930.25), true};
}

// Serialises the rule to JSON text and wraps its bytes as base64 in a Firestore bytesValue, the
// form in which ruleJSON is read back.
Json ruleJSONField(const ExperimentAlertRule& rule) {
    const std::string text = dumpJson(toJson(rule));
    return Json{{"bytesValue", base64Encoded(std::vector<std::uint8_t>(text.begin(), text.end()))}};
}

// Every document gets the same name, so the decoded rule IDs must come from the fields rather than
// from the document name.
std::string listOf(const std::vector<Json>& fieldsOfEachDocument) {
    Json documents = Json::array();
    for (const Json& fields : fieldsOfEachDocument) {
        documents.push_back(
            {{"name", "projects/p/databases/(default)/documents/users/u/alertRules/x"}, {"fields", fields}});
    }
    return dumpJson(Json{{"documents", documents}});
}

// Rule documents as other clients write them ------------------------------------------------------------------

TEST(FirestoreRuleDecoding, takesTheEmbeddedRuleWholeEvenWhenOtherFieldsDisagree) {
    const ExperimentAlertRule rule = sampleRule();
    const auto rules = firestore::decodeAlertRules(
        listOf({Json{{"ruleJSON", ruleJSONField(rule)}, {"ruleID", {{"stringValue", "other"}}}}}), kNow);
    ASSERT_EQ(rules.size(), 1U);
    EXPECT_EQ(rules[0], rule);
}

TEST(FirestoreRuleDecoding, buildsARuleFieldByFieldWithItsDefaults) {
    const Json minimal{{"ruleID", {{"stringValue", "m1"}}}, {"kind", {{"stringValue", "serverIdle"}}}};
    // The bytes in this ruleJSON do not yield a rule, as the field-by-field result shows. Every
    // field is therefore read on its own: the threshold arrives as integerValue and the cooldown
    // as doubleValue, and both end up as numbers.
    const Json full{{"ruleID", {{"stringValue", "f1"}}},
                    {"kind", {{"stringValue", "temperatureAbove"}}},
                    {"isEnabled", {{"booleanValue", false}}},
                    {"serverID", {{"stringValue", "0f8e2c5a-3b1d-4e7f-9a6c-2d4b8e1f7c30"}}},
                    {"threshold", {{"integerValue", "80"}}},
                    {"durationSeconds", {{"integerValue", "120"}}},
                    {"cooldownSeconds", {{"doubleValue", 30.5}}},
                    {"updatedAt", {{"timestampValue", "2026-03-01T08:15:30Z"}}},
                    {"isDeleted", {{"booleanValue", true}}},
                    {"ruleJSON", {{"bytesValue", "bm90IGEgcnVsZQ=="}}}};
    const auto rules = firestore::decodeAlertRules(listOf({minimal, full}), kNow);
    ASSERT_EQ(rules.size(), 2U);
    // minimal shows the defaults: enabled, with no server, run, metric or threshold. Its duration
    // is 900 s and its cooldown 600 s, kNow serves as its update time, and it is not deleted.
    EXPECT_EQ(rules[0], (ExperimentAlertRule{"m1", ExperimentAlertRuleKind::serverIdle, true, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt, 900, 600, kNow, false}));
    // serverID is written in lowercase yet equals kServer, so the UUID is parsed regardless of
    // case.
    EXPECT_EQ(rules[1],
              (ExperimentAlertRule{"f1", ExperimentAlertRuleKind::temperatureAbove, false, kServer, std::nullopt,
                                   std::nullopt, 80, 120, 30.5, Date::fromSecondsSince1970(1772352930), true}));
}

TEST(FirestoreRuleDecoding, readsUpdateTimesWithOrWithoutFractionalSeconds) {
    const auto ruleAt = [](const char* text) {
        const Json fields{{"ruleID", {{"stringValue", "r"}}},
                          {"kind", {{"stringValue", "failed"}}},
                          {"updatedAt", {{"timestampValue", text}}}};
        return firestore::decodeAlertRules(listOf({fields}), kNow).at(0).updatedAt;
    };
    EXPECT_EQ(ruleAt("2026-03-01T08:15:30.250Z"), Date::fromSecondsSince1970(1772352930.25));
    EXPECT_EQ(ruleAt("2026-03-01T08:15:30Z"), Date::fromSecondsSince1970(1772352930));
    // A space in place of T does not parse, and the rule falls back to kNow rather than being
    // dropped.
    EXPECT_EQ(ruleAt("2026-03-01 08:15:30Z"), kNow);
}

TEST(FirestoreRuleDecoding, skipsDocumentsThatDoNotReadAndKeepsTheOthers) {
    const Json good{{"ruleID", {{"stringValue", "ok"}}}, {"kind", {{"stringValue", "stalled"}}}};
    const Json unknownKind{{"ruleID", {{"stringValue", "k"}}}, {"kind", {{"stringValue", "Stalled"}}}};
    const Json noID{{"kind", {{"stringValue", "stalled"}}}};
    const Json notAServer{{"ruleID", {{"stringValue", "s"}}},
                          {"kind", {{"stringValue", "stalled"}}},
                          {"serverID", {{"stringValue", "gpu-a"}}}};
    const Json fieldNotAnObject{{"ruleID", "plain"}, {"kind", {{"stringValue", "stalled"}}}};
    const auto rules =
        firestore::decodeAlertRules(listOf({good, unknownKind, noID, notAServer, fieldNotAnObject}), kNow);
    // Only good and notAServer survive. A kind with different capitalisation, a missing ruleID,
    // and a field that is a bare string rather than a typed value each drop their document. A
    // serverID that is not a UUID only clears serverID.
    ASSERT_EQ(rules.size(), 2U);
    EXPECT_EQ(rules[0].id, "ok");
    EXPECT_EQ(rules[1].id, "s");
    EXPECT_EQ(rules[1].serverID, std::nullopt);

    // A reply without a documents array, or with only non-object entries, gives an empty list.
    // Only text that is not JSON raises invalidResponse.
    EXPECT_TRUE(firestore::decodeAlertRules("{}", kNow).empty());
    EXPECT_TRUE(firestore::decodeAlertRules(R"({"documents":[1]})", kNow).empty());
    EXPECT_EQ(firebaseErrorOf([] { firestore::decodeAlertRules("<html>", kNow); }),
              FirebaseSyncError::invalidResponse());
}

TEST(FirestoreDocumentPage, readsNamesAndTheNextPageToken) {
    // The middle entry has no name and is skipped. isReadable stays true for an empty object but
    // is false for non-JSON text and for a documents member that is not an array.
    const auto page =
        firestore::documentPage(R"({"documents":[{"name":"a"},{"fields":{}},{"name":"b"}],"nextPageToken":"t2"})");
    EXPECT_EQ(page.names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(page.nextPageToken, "t2");
    EXPECT_TRUE(page.isReadable);
    EXPECT_TRUE(firestore::documentPage("{}").isReadable);
    EXPECT_FALSE(firestore::documentPage("not json").isReadable);
    EXPECT_FALSE(firestore::documentPage(R"({"documents":{}})").isReadable);
}

// Against the fake cloud ---------------------------------------------------------------------------------------

class FirebaseRulesWithFakeCloud : public ::testing::Test {
protected:
    void SetUp() override { rig.pair(); }

    void put(const std::string& collection, const std::string& id, const Json& fields = Json::object()) {
        rig.cloud.putDocument(rig.documentPath(collection, id), fields);
    }
    // Counts paths of exactly four segments whose third is the collection, so documents nested
    // deeper under a document are not counted.
    std::size_t count(const std::string& collection) const {
        std::size_t n = 0;
        for (const auto& path : rig.cloud.documentPaths()) {
            n += path.size() == 4 && path[2] == collection ? 1 : 0;
        }
        return n;
    }

    FirebaseTransportRig rig;
};

TEST_F(FirebaseRulesWithFakeCloud, fetchesTheRulesThisHubAndOtherClientsWrote) {
    const ExperimentAlertRule ours = sampleRule();
    // Writes the sample rule through the outbox path. The fetch then sees one rule stored by this
    // transport and one put straight into the collection.
    rig.transport->apply(outboxItem("AlertRule", ours.recordName(), ours.recordFields()));
    put("alertRules", "phone-1",
        Json{{"ruleID", {{"stringValue", "phone-1"}}},
             {"kind", {{"stringValue", "succeeded"}}},
             {"serverID", {{"stringValue", kServer.lowercaseString()}}},
             {"updatedAt", {{"timestampValue", "2026-03-02T00:00:00.5Z"}}}});

    const auto rules = rig.transport->fetchAlertRules();
    ASSERT_EQ(rules.size(), 2U);
    EXPECT_EQ(rules[0].id, "phone-1");
    EXPECT_EQ(rules[0].serverID, kServer);
    // The half-second fraction in the timestamp survives in the decoded Date.
    EXPECT_EQ(rules[0].updatedAt, Date::fromSecondsSince1970(1772409600.5));
    EXPECT_EQ(rules[1], ours);

    // A single list request shows that the rules come from one listing of the user's alertRules
    // collection under the configured project.
    const auto lists = rig.cloud.requests("list");
    ASSERT_EQ(lists.size(), 1U);
    EXPECT_TRUE(lists[0].at("target").get<std::string>().ends_with(
        "/v1/projects/demo-halvorin/databases/(default)/documents/users/" + rig.cloud.userID() + "/alertRules"));
}

TEST_F(FirebaseRulesWithFakeCloud, anEmptyCollectionGivesNoRulesAndAFailedListingIsReported) {
    EXPECT_TRUE(rig.transport->fetchAlertRules().empty());
    rig.cloud.failRoute("list", 403, R"({"error":{"message":"denied"}})");
    // The message inside the error body is carried into the error next to the status.
    EXPECT_EQ(firebaseErrorOf([&] { rig.transport->fetchAlertRules(); }), FirebaseSyncError::httpStatus(403, "denied"));
    rig.cloud.failRoute("list", 200, "<html>");
    EXPECT_EQ(firebaseErrorOf([&] { rig.transport->fetchAlertRules(); }), FirebaseSyncError::invalidResponse());
}

TEST_F(FirebaseRulesWithFakeCloud, deletesTheMonitoringDataPageByPageAndKeepsTheRest) {
    // With two documents per page, each collection of five takes three pages, so every document is
    // reached only by following nextPageToken.
    rig.cloud.setPageSize(2);
    for (const char* collection : {"servers", "runs", "metricBuckets", "alertEvents"}) {
        for (const char* id : {"a", "b", "c", "d", "e"}) {
            put(collection, id);
        }
    }
    put("alertRules", "r1");
    put("collectors", "c1");
    put("devices", "d1");

    // Only servers, runs, metricBuckets and alertEvents are emptied, while alertRules, collectors
    // and devices keep their documents.
    rig.transport->deleteAllData();

    for (const char* emptied : {"servers", "runs", "metricBuckets", "alertEvents"}) {
        EXPECT_EQ(count(emptied), 0U) << emptied;
    }
    for (const char* kept : {"alertRules", "collectors", "devices"}) {
        EXPECT_EQ(count(kept), 1U) << kept;
    }
    // Four collections of five documents give 20 deletes, one per document.
    EXPECT_EQ(rig.cloud.requests("delete").size(), 20U);
    bool followedAToken = false;
    for (const Json& list : rig.cloud.requests("list")) {
        followedAToken |= list.at("target").get<std::string>().find("?pageToken=") != std::string::npos;
    }
    EXPECT_TRUE(followedAToken);
}

TEST_F(FirebaseRulesWithFakeCloud, reportsAFailedDeleteAfterDeletingEverythingElse) {
    for (const char* id : {"a", "b", "c"}) {
        put("runs", id);
    }
    put("alertEvents", "e");
    // The counts below show that only one delete was refused. Two of the three runs and the
    // alertEvents document are gone, and the 403 is raised after the rest was deleted.
    rig.cloud.failRoute("delete", 403, R"({"error":{"message":"denied"}})");
    EXPECT_EQ(firebaseErrorOf([&] { rig.transport->deleteAllData(); }), FirebaseSyncError::httpStatus(403, "denied"));
    EXPECT_EQ(count("runs"), 1U);
    EXPECT_EQ(count("alertEvents"), 0U);
    // Called again, it deletes what remains and succeeds.
    rig.transport->deleteAllData();
    EXPECT_EQ(count("runs"), 0U);
}

TEST_F(FirebaseRulesWithFakeCloud, aFailedListingStopsTheDeletionAtOnce) {
    for (const char* collection : {"servers", "runs", "metricBuckets", "alertEvents"}) {
        put(collection, "x");
    }
    rig.cloud.failRoute("list", 403, R"({"error":{"message":"denied"}})", 1, 1); // the listing of "runs"
    // servers, listed before runs, is already empty. The failed listing leaves runs and every
    // collection after it whole.
    EXPECT_EQ(firebaseErrorOf([&] { rig.transport->deleteAllData(); }), FirebaseSyncError::httpStatus(403, "denied"));
    EXPECT_EQ(count("servers"), 0U);
    for (const char* untouched : {"runs", "metricBuckets", "alertEvents"}) {
        EXPECT_EQ(count(untouched), 1U) << untouched;
    }
}

TEST_F(FirebaseRulesWithFakeCloud, deletesOnlyDocumentsDirectlyInTheUsersOwnCollections) {
    const std::string own = "projects/demo-halvorin/databases/(default)/documents/users/" + rig.cloud.userID();
    // Only own + "/servers/mine" is a direct document of this user in a collection that gets
    // emptied. The other user's document, the nested document, the alertRules document and the
    // name ending in a slash must all be ignored.
    const Json listing{{"documents",
                        {{{"name", own + "/servers/mine"}},
                         {{"name", "projects/demo-halvorin/databases/(default)/documents/users/other/servers/x"}},
                         {{"name", own + "/servers/mine/history/h1"}},
                         {{"name", own + "/alertRules/r1"}},
                         {{"name", own + "/servers/"}}}}};
    // The listings return this fixed reply, so the transport judges these names rather than the
    // stored documents.
    rig.cloud.failRoute("list", 200, dumpJson(listing));
    rig.transport->deleteAllData();
    const auto deletes = rig.cloud.requests("delete");
    ASSERT_EQ(deletes.size(), 1U);
    EXPECT_TRUE(deletes[0].at("target").get<std::string>().ends_with("/users/" + rig.cloud.userID() + "/servers/mine"));
}

TEST_F(FirebaseRulesWithFakeCloud, reportsAListingThatDoesNotReadInsteadOfSuccess) {
    put("runs", "r");
    // A 200 reply that is not JSON must raise invalidResponse rather than pass as an empty
    // listing.
    rig.cloud.failRoute("list", 200, "<html>");
    EXPECT_EQ(firebaseErrorOf([&] { rig.transport->deleteAllData(); }), FirebaseSyncError::invalidResponse());
    EXPECT_EQ(count("runs"), 0U); // the other collections were still emptied
}

} // namespace
} // namespace halvorin::testsupport
