#pragma once

#include "sync/SyncTransport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

// The behaviour every sync back end owes the sync engine, as one suite run against each implementation. A back end
// adds SyncTransportContract.cpp to its test executable and instantiates the suite with its own harness:
//
//   INSTANTIATE_TEST_SUITE_P(MyBackEnd, SyncTransportContract,
//       ::testing::Values(SyncTransportContractParam{"myBackEnd", [] { return makeMyHarness(); }}),
//       halvorin::testsupport::CaseName{});
namespace halvorin::testsupport {

// One back end with its cloud, as the contract sees it.
class SyncTransportHarness {
public:
    virtual ~SyncTransportHarness() = default;
    virtual SyncTransport& transport() = 0;
    // Brings the back end to where prepare() succeeds: configured and paired or signed in.
    virtual void makeReady() = 0;
    // Whether the cloud holds the record of this type under this record name.
    virtual bool holdsRecord(const std::string& recordType, const std::string& recordID) = 0;
    // The next write that reaches the service is refused there.
    virtual void failNextWrite() = 0;
};

struct SyncTransportContractParam {
    const char* name;
    std::function<std::unique_ptr<SyncTransportHarness>()> makeHarness;
};

class SyncTransportContract : public ::testing::TestWithParam<SyncTransportContractParam> {
protected:
    void SetUp() override {
        harness = GetParam().makeHarness();
        harness->makeReady();
        harness->transport().prepare();
    }

    std::unique_ptr<SyncTransportHarness> harness;
};

} // namespace halvorin::testsupport
