/*
 * Serves the fake cloud's HTTP routes from requests already reduced to an Incoming. handle splits
 * the path into decoded segments and sends "/_control/<tenant>/<action>" to control. Every other
 * route is logged in its tenant and checked against that tenant's fault for the route, then
 * dispatched to backend, firestore or the authentication emulator. All tenant state lives in
 * m_state and is touched only inside withTenant, which holds one mutex. Fault delays and emulator
 * calls run after that lambda returns, so they hold no lock. Control requests are neither logged
 * nor subject to faults.
 */
#include "FakeCloudServer.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <strings.h>
#include <thread>

namespace fakecloud {
namespace {

// Builds the error object every failing route answers, with the numeric code repeated inside and a
// fixed "FAILED" status.
Json errorBody(int code, const std::string& message) {
    return Json{{"error", {{"code", code}, {"message", message}, {"status", "FAILED"}}}};
}

// Skips the leading slash, splits on each later slash and decodes every segment; empty segments
// are kept, so "/t/backend/" gives "t", "backend", "" and "/" gives one empty segment.
Segments splitPath(const std::string& path) {
    Segments out;
    std::size_t start = 1;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        out.push_back(percentDecoded(path.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// Names the route that faults are keyed by and the log records. Under "backend" only a last
// segment of "dispatch" counts as dispatch and everything else is claim; any other service falls
// back to the method, so a Firestore GET or POST is "list" whatever its path.
std::string routeName(const std::string& method, const std::string& service, const Segments& rest) {
    if (service == "backend") {
        return !rest.empty() && rest.back() == "dispatch" ? "dispatch" : "claim";
    }
    if (service == "identitytoolkit.googleapis.com") {
        return "signIn";
    }
    if (service == "securetoken.googleapis.com") {
        return "refresh";
    }
    if (method == "PATCH") {
        return "patch";
    }
    return method == "DELETE" ? "delete" : "list";
}

Json logJson(const LoggedRequest& r) {
    return Json{{"route", r.route}, {"method", r.method},   {"target", r.target},
                {"query", r.query}, {"headers", r.headers}, {"body", r.body}};
}

} // namespace

// Names are compared without regard to case; the first match wins, and an absent header gives an
// empty string.
std::string Incoming::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return value;
        }
    }
    return {};
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" is decoded only when two hex digits follow it; otherwise it is copied as is, so
        // "%41" becomes "A" while "%4" at the end or "%zz" stay unchanged.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<Reply> Server::handle(const Incoming& in) {
    const auto question = in.target.find('?');
    // The path is split without the query, so nothing after "?" ever becomes a segment.
    const Segments path = splitPath(in.target.substr(0, question));
    // A control route needs tenant and action segments; any further segments are ignored.
    if (path.size() >= 3 && path[0] == "_control") {
        return m_state.withTenant(path[1], [&](Tenant& tenant) { return control(tenant, in, path[2]); });
    }
    // A regular route needs at least a tenant, a service and one more segment.
    if (path.size() < 3) {
        return Reply{404, errorBody(404, "no such route").dump()};
    }
    const std::string service = path[1];
    const Segments rest(path.begin() + 2, path.end());
    const std::string route = routeName(in.method, service, rest);
    std::optional<Fault> fault = m_state.withTenant(path[0], [&](Tenant& tenant) -> std::optional<Fault> {
        // Logging comes before the fault check, so requests that are delayed, failed or reset
        // still appear in the log.
        tenant.log.push_back({route, in.method, in.target, in.query, in.headers, in.body});
        const auto found = tenant.faults.find(route);
        if (found == tenant.faults.end()) {
            return std::nullopt;
        }
        // Skipped requests pass through untouched and do not use up the fault's count.
        if (found->second.skip > 0) {
            --found->second.skip;
            return std::nullopt;
        }
        // The copy is taken first because the map entry may be erased before the lambda returns.
        Fault copy = found->second;
        // Only a positive count runs down: with count 2 the first hit leaves 1 and the second
        // reaches 0 and erases it. A count of zero or below is never decremented, so that fault
        // matches every request.
        if (found->second.remaining > 0 && --found->second.remaining == 0) {
            tenant.faults.erase(found);
        }
        return copy;
    });
    if (fault) {
        std::this_thread::sleep_for(fault->delay);
        if (fault->reset) {
            return std::nullopt;
        }
        // A fault with neither status nor reset only delays; the request then continues to normal
        // handling below.
        if (fault->status) {
            // A redirect points back at the same address, which would answer normally if it were followed.
            const bool redirect = *fault->status >= 300 && *fault->status <= 399;
            return Reply{*fault->status, fault->body, fault->contentType, redirect ? in.target : ""};
        }
    }
    if (service == "identitytoolkit.googleapis.com" || service == "securetoken.googleapis.com") {
        // Everything after the first occurrence of the service name, query included, is forwarded:
        // "/t/securetoken.googleapis.com/v1/token?key=k" becomes
        // "/securetoken.googleapis.com/v1/token?key=k".
        const std::string tail = in.target.substr(in.target.find(service) + service.size());
        return toEmulator(in, service, tail);
    }
    // Backend and Firestore handlers run with the state mutex held for their whole duration.
    return m_state.withTenant(path[0], [&](Tenant& tenant) {
        if (service == "backend") {
            return backend(tenant, in, rest);
        }
        if (service == "firestore.googleapis.com") {
            return firestore(tenant, in, rest);
        }
        return Reply{404, errorBody(404, "no such service").dump()};
    });
}

Reply Server::backend(Tenant& tenant, const Incoming& in, const Segments& path) {
    // A pairing code works once: it is erased when found, so a second claim with the same code
    // gets 404.
    if (in.method == "POST" && path == Segments{"v1", "collectors", "claim"}) {
        Json request;
        try {
            request = Json::parse(in.body);
        } catch (const std::exception&) {
            return {400, errorBody(400, "invalid JSON").dump()};
        }
        const auto found = tenant.pairingCodes.find(request.value("code", ""));
        if (found == tenant.pairingCodes.end()) {
            return {404, errorBody(404, "pairing code not found").dump()};
        }
        const PairingCode code = found->second;
        tenant.pairingCodes.erase(found);
        const std::string header = base64UrlEncoded(R"({"alg":"none","typ":"JWT"})");
        // An unsigned custom token, which the emulator accepts: the audience is the sign-in service.
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const std::string account = "fake-cloud@demo-halvorin.iam.gserviceaccount.com";
        const std::string payload = base64UrlEncoded(Json{
            {"aud", "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit"},
            {"iss", account},
            {"sub", account},
            {"uid", code.uid},
            {"iat", now},
            {"exp", now + 3600}}.dump());
        // The token ends in "." with an empty signature. The collector id prefers the one stored
        // with the pairing code, then the request's "collectorId", then an empty string.
        return {200, Json{{"customToken", header + "." + payload + "."},
                          {"uid", code.uid},
                          {"collectorId", code.collectorID.value_or(request.value("collectorId", ""))}}
                         .dump()};
    }
    // Matches "/v1/alerts/<any>/dispatch"; only the "Bearer " prefix of Authorization is checked,
    // never the token after it.
    if (in.method == "POST" && path.size() == 4 && path[0] == "v1" && path[1] == "alerts" && path[3] == "dispatch") {
        if (!in.header("Authorization").starts_with("Bearer ")) {
            return {401, errorBody(401, "unauthenticated").dump()};
        }
        return {200, Json{{"dispatched", true}}.dump()};
    }
    return {404, errorBody(404, "no such route").dump()};
}

Reply Server::toEmulator(const Incoming& in, const std::string& service, const std::string& rest) {
    httplib::Client client("127.0.0.1", m_emulatorPort);
    client.set_read_timeout(30, 0);
    const std::string contentType = in.header("Content-Type");
    // Every forwarded request goes out as a POST with the original body and Content-Type, whatever
    // the incoming method; the read timeout allows 30 seconds.
    const auto result = client.Post(("/" + service + rest).c_str(), in.body, contentType.c_str());
    if (!result) {
        return {502, errorBody(502, "the authentication emulator did not answer").dump()};
    }
    // The emulator's status, body and content type are passed back unchanged.
    return {result->status, result->body, result->get_header_value("Content-Type")};
}

Reply Server::revoke(const std::string& uid) {
    httplib::Client client("127.0.0.1", m_emulatorPort);
    const httplib::Headers headers{{"Authorization", "Bearer owner"}};
    // Deletes the account with this uid from the emulator; the reply keeps the emulator's status
    // and body but the default JSON content type.
    const auto result = client.Post("/identitytoolkit.googleapis.com/v1/projects/demo-halvorin/accounts:delete",
                                    headers, Json{{"localId", uid}}.dump(), "application/json");
    if (!result) {
        return {502, errorBody(502, "the authentication emulator did not answer").dump()};
    }
    return {result->status, result->body};
}

Reply Server::control(Tenant& tenant, const Incoming& in, const std::string& action) {
    // An empty body counts as an empty object.
    const Json body = in.body.empty() ? Json::object() : Json::parse(in.body, nullptr, false);
    if (action == "pairing-code") {
        PairingCode code{body.at("uid").get<std::string>(), std::nullopt};
        if (body.contains("collectorId")) {
            code.collectorID = body["collectorId"].get<std::string>();
        }
        // Registering the same code again replaces the earlier entry.
        tenant.pairingCodes[body.at("code").get<std::string>()] = code;
        return {200, "{}"};
    }
    if (action == "fault") {
        // Fields missing from the body keep these defaults: no status, empty body, JSON content
        // type, no delay, one request, none skipped.
        Fault fault;
        if (body.contains("status")) {
            fault.status = body["status"].get<int>();
        }
        fault.body = body.value("body", "");
        fault.contentType = body.value("contentType", "application/json");
        fault.delay = std::chrono::milliseconds(body.value("delayMs", 0));
        fault.reset = body.value("reset", false);
        fault.remaining = body.value("count", 1);
        fault.skip = body.value("skip", 0);
        // A new fault replaces any earlier one for the route, including its remaining count and
        // skips.
        tenant.faults[body.at("route").get<std::string>()] = fault;
        return {200, "{}"};
    }
    if (action == "page-size") {
        tenant.pageSize = body.at("pageSize").get<std::size_t>();
        return {200, "{}"};
    }
    if (action == "requests") {
        Json out = Json::array();
        // The log is returned in arrival order.
        for (const auto& request : tenant.log) {
            out.push_back(logJson(request));
        }
        return {200, out.dump()};
    }
    if (action == "documents" && in.method == "GET") {
        Json out = Json::array();
        // Documents come out in the map's order of their path segments.
        for (const auto& [key, fields] : tenant.documents) {
            out.push_back({{"path", key}, {"fields", fields}});
        }
        return {200, out.dump()};
    }
    if (action == "documents" && in.method == "PUT") {
        // A PUT replaces all fields stored at that path.
        tenant.documents[body.at("path").get<Segments>()] = body.at("fields");
        return {200, "{}"};
    }
    if (action == "revoke") {
        return revoke(body.at("uid").get<std::string>());
    }
    return {404, errorBody(404, "no such control").dump()};
}

} // namespace fakecloud
