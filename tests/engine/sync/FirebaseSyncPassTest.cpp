/*
 * Runs the cloud sync coordinator end to end against the fake cloud, with a real database in a
 * temporary folder, and checks how a whole pairing or pass reacts to bad replies. One
 * parameterized suite makes a single route answer 200 with a body that cannot be read. It checks
 * that the user sees only the fixed invalid-response text and that the planted marker reaches
 * neither the state message nor standard error. The other suite stores alert-rule documents with
 * non-finite numbers between two good ones and checks that the pass skips only the bad one.
 */
#include "FirebaseTransportRig.h"

#include "storage/TelemetryDatabase.h"
#include "sync/CloudSyncCoordinator.h"

#include "support/CaseName.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <set>

namespace halvorin::testsupport {
namespace {

// The sync engine over the Firebase transport, the fake cloud and a real database.
struct FirebaseSyncRig {
    // Declared first because members initialize in declaration order, and the database and
    // coordinator below take this rig's clock and transport.
    FirebaseTransportRig cloud;
    TemporaryFolder folder{"halvorin-firebase-sync"};
    // The file lives in a fresh temporary folder, so each rig starts with an empty store that uses
    // the rig's manual clock.
    TelemetryDatabase database{folder.path() / TelemetryDatabase::kFileName, cloud.clock};
    CloudSyncCoordinator sync{database, *cloud.transport, cloud.clock};

    // Includes deleted rules, so a rule that was stored and then marked deleted still counts; the
    // set ignores order and duplicates.
    std::set<std::string> storedRuleIDs() {
        std::set<std::string> ids;
        for (const ExperimentAlertRule& rule : database.loadAlertRulesIncludingDeleted()) {
            ids.insert(rule.id);
        }
        return ids;
    }
};

// Replies that do not read, cut off inside a secret or of the wrong shape: whatever reads them fails as the sync's own
// invalid-response error, whose Korean text is what the user sees, never the parser's finding or the reply's text.
constexpr const char* kSecret = "SECRET-7d41c9";

// One case: route names the fake cloud route made to fail, and body is the reply it returns with
// status 200.
struct UnreadableReply {
    const char* name;
    const char* route;
    std::string body;
    bool pairedBefore; // else the failing operation is the pairing itself
};

class UnreadableReplyWithFakeCloud : public ::testing::TestWithParam<UnreadableReply> {};

// The setup either pairs fully or only registers the pairing code, so the operation that meets the
// bad reply is the one named by route.
TEST_P(UnreadableReplyWithFakeCloud, failsAsAnInvalidResponseWithoutItsText) {
    const UnreadableReply& reply = GetParam();
    FirebaseSyncRig rig;
    const std::string route = reply.route;
    if (reply.pairedBefore) {
        rig.cloud.pair();
        if (route == "refresh") {
            rig.cloud.clock.advance(3600); // the token from the pairing is stale
        }
    } else {
        // Only the code is registered, so the pair call below is what reaches claim and sign-in.
        rig.cloud.cloud.addPairingCode(FirebaseTransportRig::kPairingCode, rig.cloud.cloud.userID());
    }
    // The status is a success, so the reply can fail only through its body.
    rig.cloud.cloud.failRoute(route, 200, reply.body);

    ::testing::internal::CaptureStderr();
    std::string shown;
    if (reply.pairedBefore) {
        rig.sync.processNow();
        EXPECT_EQ(rig.sync.state().kind(), CloudSyncState::Kind::unavailable);
        shown = rig.sync.state().message();
    } else {
        const auto error = firebaseErrorOf(
            [&] { rig.sync.pair(FirebaseTransportRig::kPairingCode, FirebaseTransportRig::kCollectorID, "Mac"); });
        EXPECT_EQ(error, FirebaseSyncError::invalidResponse());
        // "paired" is used only when nothing was thrown, so the text comparison below then fails
        // visibly.
        shown = error ? error->what() : "paired";
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(shown, "동기화 서버 응답을 처리하지 못했습니다.");
    EXPECT_EQ(rig.sync.state().message().find(kSecret), std::string::npos) << rig.sync.state().message();
    EXPECT_EQ(logged.find(kSecret), std::string::npos) << logged;
    // Keeps the case from passing on an error raised before the request ever reached the failing
    // route.
    EXPECT_FALSE(rig.cloud.cloud.requests(route).empty()) << "the reply was not read";
}

// The claim and sign-in cases run before pairing and the refresh and listing cases after it; each
// body is cut off after the marker, has the wrong shape or lacks a field, with the marker inside.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, UnreadableReplyWithFakeCloud,
    ::testing::Values(UnreadableReply{"claimCutOff", "claim", std::string(R"({"customToken":"eyJ-)") + kSecret, false},
                      UnreadableReply{"signInCutOff", "signIn",
                                      std::string(R"({"idToken":"eyJ","refreshToken":"AMf-)") + kSecret, false},
                      UnreadableReply{"signInWithoutRefreshToken", "signIn",
                                      std::string(R"({"idToken":")") + kSecret + R"(","expiresIn":"3600"})", false},
                      UnreadableReply{"refreshCutOff", "refresh", std::string(R"({"id_token":"AMf-)") + kSecret, true},
                      UnreadableReply{"refreshWithANumberForAString", "refresh",
                                      std::string(R"({"id_token":")") + kSecret +
                                          R"(","refresh_token":"r","expires_in":3600,"user_id":"u"})",
                                      true},
                      UnreadableReply{"refreshNotAnObject", "refresh", std::string(R"([")") + kSecret + R"("])", true},
                      UnreadableReply{"ruleListingCutOff", "list",
                                      std::string(R"({"documents":[{"fields":{"ruleID":{"stringValue":")") + kSecret,
                                      true}),
    CaseName{});

// A rule document with a number that is not finite is malformed: it is skipped and the other rules are stored.
struct NonFiniteRule {
    const char* name;
    const char* field;
    // The value in the cloud's typed form, such as a doubleValue holding the text "NaN".
    Json value;
};

class NonFiniteRuleWithFakeCloud : public ::testing::TestWithParam<NonFiniteRule> {};

// Two well-formed rules surround the bad one: good-1 with a double threshold, and good-2 with an
// integer threshold sent as the string "80".
TEST_P(NonFiniteRuleWithFakeCloud, isSkippedAndThePassStoresTheOthersAndEndsIdle) {
    FirebaseSyncRig rig;
    rig.cloud.pair();
    // Every document gets ruleID and kind, so the bad one differs from a valid rule only in its
    // numeric field.
    const auto put = [&](const std::string& id, Json fields) {
        fields["ruleID"] = {{"stringValue", id}};
        fields["kind"] = {{"stringValue", "metricAbove"}};
        rig.cloud.cloud.putDocument(rig.cloud.documentPath("alertRules", id), fields);
    };
    put("good-1", Json{{"threshold", {{"doubleValue", 2.5}}}});
    put("bad", Json{{GetParam().field, GetParam().value}});
    put("good-2", Json{{"threshold", {{"integerValue", "80"}}}});

    rig.sync.processNow();

    // A skipped document is not an error for the pass, so the state must be idle and carry no
    // message.
    EXPECT_EQ(rig.sync.state(), CloudSyncState::idle()) << rig.sync.state().message();
    EXPECT_EQ(rig.storedRuleIDs(), (std::set<std::string>{"good-1", "good-2"}));
}

// Covers NaN and both infinities as doubles, and integers that cannot be a finite whole number.
INSTANTIATE_TEST_SUITE_P(
    Numbers, NonFiniteRuleWithFakeCloud,
    ::testing::Values(NonFiniteRule{"thresholdNaN", "threshold", Json{{"doubleValue", "NaN"}}},
                      NonFiniteRule{"durationInfinity", "durationSeconds", Json{{"doubleValue", "Infinity"}}},
                      NonFiniteRule{"cooldownMinusInfinity", "cooldownSeconds", Json{{"doubleValue", "-Infinity"}}},
                      NonFiniteRule{"integerOverflow", "threshold", Json{{"integerValue", "1e999"}}},
                      NonFiniteRule{"integerNaN", "durationSeconds", Json{{"integerValue", "NaN"}}}),
    CaseName{});

} // namespace
} // namespace halvorin::testsupport
