/*
 * Runs the shared SyncTransportContract suite against the Firebase REST transport, backed by the
 * fake cloud in FirebaseTransportRig. The harness makes the transport ready by pairing the rig,
 * checks whether a record exists by routing its type and ID to a document path, and makes the next
 * write fail by having the fake cloud answer the patch route with status 503.
 */
#include "FirebaseTransportRig.h"
#include "SyncTransportContract.h"

#include "sync/FirebaseRESTSyncTransportDocuments.h"

#include "support/CaseName.h"

namespace halvorin::testsupport {
namespace {

class FirebaseHarness final : public SyncTransportHarness {
public:
    SyncTransport& transport() override { return *m_rig.transport; }
    void makeReady() override { m_rig.pair(); }
    bool holdsRecord(const std::string& recordType, const std::string& recordID) override {
        SyncOutboxItem named;
        named.recordType = recordType;
        named.recordID = recordID;
        // Only the type and ID are set, so the route that locates the document is derived from
        // those two values alone.
        const firestore::FirestoreRoute route = firestore::route(named, {});
        return m_rig.cloud.document(m_rig.documentPath(route.collection, route.documentID)).has_value();
    }
    void failNextWrite() override { m_rig.cloud.failRoute("patch", 503, R"({"error":{"message":"unavailable"}})"); }

private:
    FirebaseTransportRig m_rig;
};

INSTANTIATE_TEST_SUITE_P(FirebaseWithFakeCloud, SyncTransportContract,
                         ::testing::Values(SyncTransportContractParam{"firebaseREST",
                                                                      [] {
                                                                          return std::make_unique<FirebaseHarness>();
                                                                      }}),
                         CaseName{});

} // namespace
} // namespace halvorin::testsupport
