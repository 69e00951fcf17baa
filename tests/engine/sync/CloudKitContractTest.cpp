/*
 * Plugs the CloudKit transport into the shared SyncTransportContract suite through a harness built
 * on CloudKitTransportHarness. The contract reaches the transport, checks stored records by type
 * and name, and makes the next write fail, all through this class.
 */
#include "CloudKitTestSupport.h"
#include "SyncTransportContract.h"

#include "support/CaseName.h"

namespace halvorin::testsupport {
namespace {

class CloudKitHarness final : public SyncTransportHarness {
public:
    SyncTransport& transport() override { return m_cloud.transport; }
    // The in-memory database is signed in and the bundle grants the container from the start.
    void makeReady() override {}
    // A record counts only if it exists in the zone and has the expected type, so a same-named
    // record of another type fails the check.
    bool holdsRecord(const std::string& recordType, const std::string& recordID) override {
        const std::optional<CloudKitRecord> stored = m_cloud.database->record(zoneRecordID(recordID));
        return stored.has_value() && stored->recordType == recordType;
    }
    // Only the next modifyRecords call fails; later writes go through.
    void failNextWrite() override {
        m_cloud.database->failNext(CloudKitInMemoryDatabase::Operation::modifyRecords,
                                   CloudKitError(CloudKitError::kServiceUnavailable, "service unavailable"));
    }

private:
    CloudKitTransportHarness m_cloud;
};

// A single instance of the suite, named "cloudKit" through CaseName.
INSTANTIATE_TEST_SUITE_P(CloudKit, SyncTransportContract,
                         ::testing::Values(SyncTransportContractParam{"cloudKit",
                                                                      [] {
                                                                          return std::make_unique<CloudKitHarness>();
                                                                      }}),
                         CaseName{});

} // namespace
} // namespace halvorin::testsupport
