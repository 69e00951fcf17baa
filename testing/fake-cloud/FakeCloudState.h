#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakecloud {

using Json = nlohmann::json;
using Segments = std::vector<std::string>;

// How the next requests of one route fail. A fault with only a delay lets the request through afterwards.
struct Fault {
    std::optional<int> status;
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};
    bool reset = false; // close the connection without a reply
    int remaining = 1;  // requests it applies to; negative: all
    int skip = 0;       // requests let through before it applies
};

struct LoggedRequest {
    std::string route;
    std::string method;
    std::string target;                                     // exactly as sent
    std::vector<std::pair<std::string, std::string>> query; // in order, percent-decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct PairingCode {
    std::string uid;
    std::optional<std::string> collectorID; // the collector id the backend answers; the request's when absent
};

// Everything one test sees of the cloud: its documents, pairing codes, faults and request log. Tests never share a
// tenant, so they can run side by side against one server.
struct Tenant {
    std::map<Segments, Json> documents; // path segments under .../documents/ -> "fields"
    std::map<std::string, PairingCode> pairingCodes;
    std::map<std::string, Fault> faults; // by route name
    std::vector<LoggedRequest> log;
    std::size_t pageSize = 300;
};

class State {
public:
    template <typename Body> auto withTenant(const std::string& name, Body body) {
        std::lock_guard lock(m_mutex);
        return body(m_tenants[name]);
    }

private:
    std::mutex m_mutex;
    std::map<std::string, Tenant> m_tenants;
};

} // namespace fakecloud
