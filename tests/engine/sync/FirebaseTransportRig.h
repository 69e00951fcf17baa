#pragma once

#include "FirebaseFakeCloud.h"

#include "core/CloudRecordFields.h"
#include "platform/Clock.h"
#include "sync/FirebaseRESTSyncTransport.h"
#include "sync/FirebaseSyncError.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace halvorin {

inline void PrintTo(const FirebaseSyncError& error, std::ostream* out) {
    *out << error.what();
}

} // namespace halvorin

namespace halvorin::testsupport {

// One transport against this test's own part of the fake cloud, with a clock that moves only when told to.
struct FirebaseTransportRig {
    static constexpr const char* kPairingCode = "ABCD1234EFGH";
    static constexpr const char* kCollectorID = "5E7A1C2B-0D3F-4A6E-8B9C-1F2E3D4C5B6A";

    FakeCloudTenant cloud;
    ManualClock clock{1'800'000'000};
    std::shared_ptr<InMemoryCredentialStore> store = std::make_shared<InMemoryCredentialStore>();
    std::optional<FirebaseHubConfiguration> configuration =
        FirebaseHubConfiguration{"demo-halvorin", "test+key/=", cloud.backendURL()};
    // Generous: a cold emulator on a loaded machine under a sanitizer answers its first requests slowly.
    FirebaseTimeouts timeouts{std::chrono::seconds(60), std::chrono::seconds(60)};
    std::unique_ptr<FirebaseRESTSyncTransport> transport = make();

    std::unique_ptr<FirebaseRESTSyncTransport> make() {
        return std::make_unique<FirebaseRESTSyncTransport>(configuration, store, FakeCloud::shared().client(),
                                                           cloud.endpoints(), timeouts, clock);
    }
    void rebuild() { transport = make(); }

    // Pairs through the backend and the emulator; the user is this test's own.
    void pair() {
        cloud.addPairingCode(kPairingCode, cloud.userID(), "backend-collector");
        transport->pair("abcd-1234 efgh", kCollectorID, "연구실 Mac");
    }

    std::vector<std::string> documentPath(const std::string& collection, const std::string& id) const {
        return {"users", cloud.userID(), collection, id};
    }
};

inline SyncOutboxItem outboxItem(std::string recordType, std::string recordID, const CloudRecordFields& fields,
                                 std::string operation = "save") {
    SyncOutboxItem item;
    item.recordType = std::move(recordType);
    item.recordID = std::move(recordID);
    item.operation = std::move(operation);
    const std::string payload = encodeCloudRecordFields(fields);
    item.payload.assign(payload.begin(), payload.end());
    return item;
}

// Runs `call` and returns the FirebaseSyncError it threw; fails the test when it threw nothing or something else.
template <typename Call> std::optional<FirebaseSyncError> firebaseErrorOf(Call call) {
    try {
        call();
    } catch (const FirebaseSyncError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another error: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no error";
    return std::nullopt;
}

} // namespace halvorin::testsupport
