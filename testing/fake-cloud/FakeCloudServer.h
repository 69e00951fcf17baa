#pragma once

#include "FakeCloudState.h"

#include <string>
#include <utility>
#include <vector>

namespace fakecloud {

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::string location; // for a redirect
};

struct Incoming {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(const std::string& name) const;
};

std::string percentDecoded(const std::string& text);
std::string base64UrlDecoded(const std::string& text);
std::string base64UrlEncoded(const std::string& text);

// The routes of the backend, of the two Firebase sign-in endpoints (passed on to the Authentication emulator) and
// of Firestore, each under "/<tenant>/<service>/", and the test's own control routes under "/_control/<tenant>/".
class Server {
public:
    explicit Server(int emulatorPort)
        : m_emulatorPort(emulatorPort) {}

    // Returns the reply, or nothing when the connection is to be reset.
    std::optional<Reply> handle(const Incoming& in);

private:
    Reply control(Tenant& tenant, const Incoming& in, const std::string& action);
    Reply backend(Tenant& tenant, const Incoming& in, const Segments& path);
    Reply firestore(Tenant& tenant, const Incoming& in, const Segments& path);
    Reply patchDocument(Tenant& tenant, const Incoming& in, const Segments& key);
    Reply listCollection(Tenant& tenant, const Incoming& in, const Segments& collection, const std::string& prefix);
    Reply toEmulator(const Incoming& in, const std::string& service, const std::string& rest);
    Reply revoke(const std::string& uid);

    int m_emulatorPort;
    State m_state;
};

} // namespace fakecloud
