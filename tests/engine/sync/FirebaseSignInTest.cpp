/*
 * Tests pairing and token handling of the Firebase transport through FirebaseTransportRig and a
 * FakeCloud tenant. Pairing sends the code to the backend's claim route and signs in with the
 * returned custom token. It then stores the uid, the collector ID and the refresh token. Refused
 * codes, missing configuration and malformed replies must fail before anything is stored. Later
 * calls to prepare reuse the ID token until sixty seconds before it expires, then refresh it and
 * save the renewed credentials, with the rig's clock driving expiry. headerOf reads recorded
 * headers, and refreshReply builds refresh replies for overridden routes.
 */
#include "FirebaseTransportRig.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace halvorin::testsupport {
namespace {

// Recorded headers are [name, value] pairs. An absent header yields the empty string, so a check
// against "" also passes when the header was not sent at all.
std::string headerOf(const Json& request, const std::string& name) {
    for (const Json& header : request.at("headers")) {
        if (header.at(0) == name) {
            return header.at(1).get<std::string>();
        }
    }
    return {};
}

// The refresh token needs percent-encoding and the user ID differs from the paired one, so the
// tests can see that stored credentials were replaced from this reply.
std::string refreshReply(const std::string& expiresIn, const std::string& userID = "renewed-user") {
    return dumpJson(Json{{"id_token", "fresh-token"},
                         {"refresh_token", "next+refresh/token="},
                         {"expires_in", expiresIn},
                         {"user_id", userID}});
}

class FirebasePairingWithFakeCloud : public ::testing::Test {
protected:
    FirebaseTransportRig rig;
};

TEST_F(FirebasePairingWithFakeCloud, claimsSignsInAndKeepsTheBackendsCollectorID) {
    rig.pair();

    const auto stored = rig.store->stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->uid, rig.cloud.userID());
    // The stored collector ID is the one in the claim reply, not the kCollectorID sent in the
    // claim.
    EXPECT_EQ(stored->collectorID, "backend-collector");
    EXPECT_FALSE(stored->refreshToken.empty());

    const Json claims = rig.cloud.requests("claim");
    ASSERT_EQ(claims.size(), 1U);
    // The backend address's own path ("/<tenant>/backend") stays in front of the claim path.
    const std::string backendPath = rig.cloud.backendURL().substr(rig.cloud.backendURL().find('/', 8));
    EXPECT_EQ(claims[0].at("target"), backendPath + "/v1/collectors/claim");
    EXPECT_EQ(parseJson(claims[0].at("body").get<std::string>()),
              (Json{{"code", "ABCD1234EFGH"},
                    {"collectorId", FirebaseTransportRig::kCollectorID},
                    {"collectorName", "연구실 Mac"}}));
    EXPECT_EQ(headerOf(claims[0], "Content-Type"), "application/json");
    // Neither the claim nor the sign-in carries an Authorization header.
    EXPECT_EQ(headerOf(claims[0], "Authorization"), "");

    const auto signIns = rig.cloud.requests("signIn");
    ASSERT_EQ(signIns.size(), 1U);
    // The API key sits in the query percent-encoded, so its +, / and = appear as %2B, %2F and %3D.
    EXPECT_TRUE(signIns[0].at("target").get<std::string>().ends_with(
        "/v1/accounts:signInWithCustomToken?key=test%2Bkey%2F%3D"));
    const Json signInBody = parseJson(signIns[0].at("body").get<std::string>());
    EXPECT_EQ(signInBody.at("returnSecureToken"), true);
    EXPECT_EQ(headerOf(signIns[0], "Authorization"), "");

    // The token from the sign-in serves the next preparation without a refresh.
    rig.transport->prepare();
    EXPECT_TRUE(rig.cloud.requests("refresh").empty());
    EXPECT_EQ(rig.transport->pairingState(), SyncPairingState::paired);
}

struct RefusedPairing {
    const char* name;
    const char* code;
    bool withBackend;
    bool configured;
    FirebaseSyncError expected;
    const char* projectID = "demo-halvorin";
};

class FirebasePairingRefusalWithFakeCloud : public ::testing::TestWithParam<RefusedPairing> {};

TEST_P(FirebasePairingRefusalWithFakeCloud, failsBeforeSendingAnything) {
    FirebaseTransportRig rig;
    if (!GetParam().withBackend) {
        rig.configuration->backendURL.reset();
    }
    rig.configuration->projectID = GetParam().projectID;
    if (!GetParam().configured) {
        rig.configuration.reset();
    }
    // The configuration is edited before rebuild, so the new transport is built from the changed
    // configuration.
    rig.rebuild();
    const auto error =
        firebaseErrorOf([&] { rig.transport->pair(GetParam().code, FirebaseTransportRig::kCollectorID, "Mac"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, GetParam().expected);
    EXPECT_TRUE(rig.cloud.requests().empty());
    EXPECT_FALSE(rig.store->stored());
}

// Only the code's letters and digits are counted, so eleven or thirteen are refused whatever
// separators appear, while twelve pass this check. A project ID containing a slash and .. would
// leave its URL path segment, so it is refused as invalidURL before any request is sent.
INSTANTIATE_TEST_SUITE_P(Codes, FirebasePairingRefusalWithFakeCloud,
                         ::testing::Values(RefusedPairing{"elevenCharactersLeft", "abcd-1234-efg", true, true,
                                                          FirebaseSyncError::invalidPairingCode()},
                                           RefusedPairing{"thirteenCharactersLeft", "abcd 1234 efghi", true, true,
                                                          FirebaseSyncError::invalidPairingCode()},
                                           RefusedPairing{"noBackendAddress", "abcd-1234-efgh", false, true,
                                                          FirebaseSyncError::backendConfigurationMissing()},
                                           RefusedPairing{"noConfiguration", "abcd-1234-efgh", true, false,
                                                          FirebaseSyncError::configurationMissing()},
                                           RefusedPairing{"projectIDLeavesItsSegment", "abcd-1234-efgh", true, true,
                                                          FirebaseSyncError::invalidURL(), "demo/../other"}),
                         CaseName{});

TEST_F(FirebasePairingWithFakeCloud, storesNothingWhenTheBackendRefusesTheCode) {
    const auto error = firebaseErrorOf([&] { rig.transport->pair("ZZZZ-ZZZZ-ZZZZ", "c", "Mac"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, FirebaseSyncError::httpStatus(404, "pairing code not found"));
    EXPECT_EQ(std::string(error->what()), "동기화 요청 실패(404): pairing code not found");
    EXPECT_FALSE(rig.store->stored());
    EXPECT_TRUE(rig.cloud.requests("signIn").empty());
}

TEST_F(FirebasePairingWithFakeCloud, keepsMemoryUnchangedWhenTheStoreRefusesTheCredentials) {
    // The sign-in succeeds but saving fails, and the transport must not keep the new credentials
    // in memory either, so prepare still demands pairing.
    rig.store->failSaves(true);
    const auto error = firebaseErrorOf([&] { rig.pair(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), FirebaseSyncError::Kind::keychain);
    EXPECT_EQ(firebaseErrorOf([&] { rig.transport->prepare(); }), FirebaseSyncError::pairingRequired());
}

TEST_F(FirebasePairingWithFakeCloud, failsAMalformedReplyAsAnInvalidResponse) {
    rig.cloud.addPairingCode(FirebaseTransportRig::kPairingCode, rig.cloud.userID());
    // The four replies are, in order: one missing collectorId, one that is not JSON, one with a
    // non-string token, and an array instead of an object. All four must give invalidResponse.
    for (const char* reply : {R"({"customToken":"t","uid":"u"})", "not json", R"({"customToken":1,"uid":"u",
        "collectorId":"c"})",
                              R"(["t","u","c"])"}) {
        rig.cloud.failRoute("claim", 200, reply);
        EXPECT_EQ(firebaseErrorOf([&] { rig.transport->pair(FirebaseTransportRig::kPairingCode, "c", "Mac"); }),
                  FirebaseSyncError::invalidResponse())
            << reply;
    }
    // A user id that cannot stand in a document address is refused as it arrives.
    rig.cloud.failRoute("claim", 200, R"({"customToken":"t","uid":"../other","collectorId":"c"})");
    EXPECT_EQ(firebaseErrorOf([&] { rig.transport->pair(FirebaseTransportRig::kPairingCode, "c", "Mac"); }),
              FirebaseSyncError::invalidResponse());
    EXPECT_FALSE(rig.store->stored());
}

TEST_F(FirebasePairingWithFakeCloud, unpairForgetsTheCredentialsEvenWithoutConfiguration) {
    rig.pair();
    rig.transport->unpair();
    EXPECT_FALSE(rig.store->stored());
    EXPECT_EQ(firebaseErrorOf([&] { rig.transport->prepare(); }), FirebaseSyncError::pairingRequired());

    // Without configuration the rebuilt transport reports notConfigured, yet unpair still
    // succeeds.
    rig.configuration.reset();
    rig.rebuild();
    EXPECT_NO_THROW(rig.transport->unpair());
    EXPECT_EQ(rig.transport->pairingState(), SyncPairingState::notConfigured);
}

class FirebaseTokensWithFakeCloud : public ::testing::Test {
protected:
    FirebaseTransportRig rig;
};

TEST_F(FirebaseTokensWithFakeCloud, refreshesWithSixtySecondsLeftAndReusesWithSixtyOne) {
    rig.pair(); // the emulator's tokens live 3600 s
    // With 61 s left, above the 60-second margin, the current token is reused. One more second
    // reaches the margin and forces a refresh.
    rig.clock.advance(3600 - 61);
    rig.transport->prepare();
    EXPECT_TRUE(rig.cloud.requests("refresh").empty());

    rig.clock.advance(1);
    const std::string oldRefreshToken = rig.store->stored()->refreshToken;
    rig.transport->prepare();
    const auto refreshes = rig.cloud.requests("refresh");
    ASSERT_EQ(refreshes.size(), 1U);
    // The refresh body is form-encoded, so the old refresh token appears percent-encoded in it.
    EXPECT_EQ(refreshes[0].at("body"), "grant_type=refresh_token&refresh_token=" + percentEncoded(oldRefreshToken));
    EXPECT_EQ(headerOf(refreshes[0], "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(refreshes[0].at("target").get<std::string>().ends_with("/v1/token?key=test%2Bkey%2F%3D"));
    EXPECT_EQ(rig.store->stored()->uid, rig.cloud.userID());
    EXPECT_EQ(rig.store->stored()->collectorID, "backend-collector");
}

TEST_F(FirebaseTokensWithFakeCloud, encodesAPlusInTheRefreshTokenSoItSurvives) {
    // The stored refresh token contains +, /, = and &, each of which would change meaning in a
    // form body if sent raw.
    rig.store->set(FirebaseHubCredentials{"u1", "c1", "a+b/c=d&e"});
    rig.cloud.failRoute("refresh", 200, refreshReply("3600"));
    rig.transport->prepare();
    const auto refreshes = rig.cloud.requests("refresh");
    ASSERT_EQ(refreshes.size(), 1U);
    EXPECT_EQ(refreshes[0].at("body"), "grant_type=refresh_token&refresh_token=a%2Bb%2Fc%3Dd%26e");
    // The uid and the refresh token come from the reply, while the collector ID keeps its stored
    // value.
    EXPECT_EQ(rig.store->stored(), (FirebaseHubCredentials{"renewed-user", "c1", "next+refresh/token="}));
}

struct LifetimeCase {
    const char* name;
    const char* expiresIn;
    double lifetime;
};

class FirebaseTokenLifetimeWithFakeCloud : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(FirebaseTokenLifetimeWithFakeCloud, reusesTheTokenUntilSixtySecondsBeforeItsLifetimeEnds) {
    FirebaseTransportRig rig;
    rig.store->set(FirebaseHubCredentials{"u1", "c1", "r1"});
    rig.cloud.failRoute("refresh", 200, refreshReply(GetParam().expiresIn), 2);
    rig.transport->prepare();
    // The clock stops 61 s before the lifetime parsed from expires_in ends, so no refresh happens
    // yet. The next second triggers the second refresh.
    rig.clock.advance(GetParam().lifetime - 61);
    rig.transport->prepare();
    EXPECT_EQ(rig.cloud.requests("refresh").size(), 1U);
    rig.clock.advance(1);
    rig.transport->prepare();
    EXPECT_EQ(rig.cloud.requests("refresh").size(), 2U);
}

// expires_in is read as a decimal number, with a fraction or an exponent allowed. A trailing
// space, a sign or a hex prefix makes it unreadable and the lifetime falls back to 3600 s, as it
// does for 1e999, which overflows. A finite value above a day is capped at 86400 s.
INSTANTIATE_TEST_SUITE_P(
    Replies, FirebaseTokenLifetimeWithFakeCloud,
    ::testing::Values(LifetimeCase{"plainDigits", "120", 120}, LifetimeCase{"trailingSpaceIsAnHour", "120 ", 3600},
                      LifetimeCase{"signIsAnHour", "+120", 3600}, LifetimeCase{"hexadecimalIsAnHour", "0x78", 3600},
                      LifetimeCase{"fraction", "120.5", 120.5}, LifetimeCase{"hugeExponentIsADay", "1e30", 86400},
                      LifetimeCase{"overflowIsAnHour", "1e999", 3600}),
    CaseName{});

TEST_F(FirebaseTokensWithFakeCloud, aRevokedRefreshTokenFailsEveryTimeAndKeepsTheCredentials) {
    rig.pair();
    const auto paired = rig.store->stored();
    // After revoke, this user's refresh requests are answered with 400, and the full hour makes
    // every prepare attempt a refresh.
    rig.cloud.revoke(rig.cloud.userID());
    rig.clock.advance(3600);
    // Two attempts show that the failure is not cached and the stored credentials are kept. The
    // error text must never contain the refresh token.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto error = firebaseErrorOf([&] { rig.transport->prepare(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), FirebaseSyncError::Kind::httpStatus);
        EXPECT_EQ(error->status(), 400);
        EXPECT_TRUE(error->message()) << error->what();
        EXPECT_EQ(std::string(error->what()).find(paired->refreshToken), std::string::npos);
    }
    EXPECT_EQ(rig.cloud.requests("refresh").size(), 2U);
    EXPECT_EQ(rig.store->stored(), paired);
}

TEST_F(FirebaseTokensWithFakeCloud, callersOnSeveralThreadsShareOneTransport) {
    rig.pair();
    rig.clock.advance(3600); // every caller finds the token stale
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        // Four threads apply status records at once while the token is stale. All must succeed,
        // each record is patched once, and more than one refresh is allowed.
        callers.emplace_back([&, i] {
            try {
                const CloudRecordFields fields{{{"collectorID", CloudFieldValue::string("c" + std::to_string(i))}}};
                rig.transport->apply(outboxItem("CollectorStatus", "collector-status-c" + std::to_string(i), fields));
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(rig.cloud.requests("patch").size(), 4U);
    EXPECT_GE(rig.cloud.requests("refresh").size(), 1U);
}

TEST_F(FirebaseTokensWithFakeCloud, aRefreshWhoseSaveFailsIsTriedAgainOnTheNextRequest) {
    rig.store->set(FirebaseHubCredentials{"u1", "c1", "r1"});
    // The refresh succeeds but its save fails, so prepare raises keychain. The next prepare must
    // refresh again rather than use the token that was never saved.
    rig.store->failSaves(true);
    rig.cloud.failRoute("refresh", 200, refreshReply("3600"), 2);
    EXPECT_EQ(firebaseErrorOf([&] { rig.transport->prepare(); })->kind(), FirebaseSyncError::Kind::keychain);
    rig.store->failSaves(false);
    rig.transport->prepare();
    EXPECT_EQ(rig.cloud.requests("refresh").size(), 2U);
    EXPECT_EQ(rig.store->stored()->uid, "renewed-user");
}

TEST_F(FirebaseTokensWithFakeCloud, readsTheStoreOnceWhileCredentialsExist) {
    // While nothing is stored, each prepare reads the store again, giving two loads. Once
    // credentials are found they stay in memory, so two more prepares add only one load.
    EXPECT_EQ(firebaseErrorOf([&] { rig.transport->prepare(); }), FirebaseSyncError::pairingRequired());
    EXPECT_EQ(firebaseErrorOf([&] { rig.transport->prepare(); }), FirebaseSyncError::pairingRequired());
    EXPECT_EQ(rig.store->loadCount(), 2);
    rig.store->set(FirebaseHubCredentials{"u1", "c1", "r1"});
    rig.cloud.failRoute("refresh", 200, refreshReply("3600"));
    rig.transport->prepare();
    rig.transport->prepare();
    EXPECT_EQ(rig.store->loadCount(), 3);
}

} // namespace
} // namespace halvorin::testsupport
