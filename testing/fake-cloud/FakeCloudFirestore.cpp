/*
 * Serves the Firestore REST document routes the sync transport uses from a tenant's in-memory
 * documents: PATCH of a document, DELETE of a document and GET of a collection, all under
 * "users/<uid>". firestore checks the route's shape, its segments and that the bearer token's user
 * owns the path, then handles the delete itself or hands off to patchDocument or listCollection.
 * Documents are keyed by their path segments from "users" on, and errors come back as {"error":
 * {...}} bodies.
 */
#include "FakeCloudServer.h"

#include <algorithm>

namespace fakecloud {
namespace {

// The error shape that errorMessage reads on the transport's side.
Json errorBody(int code, const std::string& message) {
    return Json{{"error", {{"code", code}, {"message", message}, {"status", "FAILED"}}}};
}

// Example: {"users","u1","runs"} gives "users/u1/runs".
std::string joined(const Segments& segments) {
    std::string out;
    for (const auto& segment : segments) {
        out += (out.empty() ? "" : "/") + segment;
    }
    return out;
}

// A bearer token issued by the emulator is an unsigned JWT whose payload names the user.
std::optional<std::string> tokenUser(const std::string& authorization) {
    if (!authorization.starts_with("Bearer ")) {
        return std::nullopt;
    }
    // The signature part is not checked; only the payload between the first two dots is decoded.
    const std::string token = authorization.substr(7);
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        return std::nullopt;
    }
    try {
        const Json payload = Json::parse(base64UrlDecoded(token.substr(first + 1, second - first - 1)));
        // A payload without a string "user_id" throws and yields none.
        return payload.at("user_id").get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

Reply Server::firestore(Tenant& tenant, const Incoming& in, const Segments& path) {
    // path: "v1", "projects", P, "databases", "(default)", "documents", ...
    if (path.size() < 8 || path[0] != "v1" || path[1] != "projects" || path[3] != "databases" ||
        path[4] != "(default)" || path[5] != "documents" || path[6] != "users") {
        return {404, errorBody(404, "no such route").dump()};
    }
    // Empty, "." and ".." segments are refused; these are the ids that pathSegment also refuses.
    for (const auto& segment : path) {
        if (segment.empty() || segment == "." || segment == "..") {
            return {400, errorBody(400, "invalid path segment").dump()};
        }
    }
    const auto user = tokenUser(in.header("Authorization"));
    // Only the token's own user may reach path[7]; a mismatch answers 403 before any document is
    // touched.
    if (!user || *user != path[7]) {
        return {403, errorBody(403, "Missing or insufficient permissions.").dump()};
    }
    const std::string prefix = "projects/" + path[2] + "/databases/(default)/documents/";
    // The key starts at "users", so a document has an even count (users/U/runs/r1: 4) and a
    // collection an odd one (users/U/runs: 3).
    Segments key(path.begin() + 6, path.end());
    const bool isDocument = key.size() % 2 == 0;
    if (in.method == "PATCH" && isDocument) {
        return patchDocument(tenant, in, key);
    }
    if (in.method == "DELETE" && isDocument) {
        // Deleting an absent document answers 404, which the transport treats as already deleted.
        if (tenant.documents.erase(key) == 0) {
            return {404, errorBody(404, "No document to update").dump()};
        }
        return {200, "{}"};
    }
    if (in.method == "GET" && !isDocument) {
        return listCollection(tenant, in, key, prefix);
    }
    return {400, errorBody(400, "unsupported request").dump()};
}

Reply Server::patchDocument(Tenant& tenant, const Incoming& in, const Segments& key) {
    Json body;
    try {
        body = Json::parse(in.body);
    } catch (const std::exception&) {
        return {400, errorBody(400, "Invalid JSON payload received.").dump()};
    }
    if (!body.is_object() || !body.contains("fields") || !body["fields"].is_object()) {
        return {400, errorBody(400, "document without fields").dump()};
    }
    std::vector<std::string> mask;
    bool hasMask = false;
    // Any query parameter other than updateMask.fieldPaths is a 400.
    for (const auto& [name, value] : in.query) {
        if (name == "updateMask.fieldPaths") {
            mask.push_back(value);
            hasMask = true;
        } else {
            return {400, errorBody(400, "unknown query parameter " + name).dump()};
        }
    }
    const Json& fields = body["fields"];
    // Creates the document when it is absent, so a PATCH also inserts.
    Json& stored = tenant.documents[key];
    if (!stored.is_object()) {
        stored = Json::object();
    }
    // Without a mask the stored fields are replaced whole.
    if (!hasMask) {
        stored = fields;
        return {200, Json{{"fields", stored}}.dump()};
    }
    // Each written field must be named by the mask, and a masked name missing from the body is
    // erased. Example: mask a,b with body {a} sets a and removes b.
    for (const auto& [name, value] : fields.items()) {
        if (std::find(mask.begin(), mask.end(), name) == mask.end()) {
            return {400, errorBody(400, "field " + name + " is not in the update mask").dump()};
        }
    }
    for (const auto& path : mask) {
        if (fields.contains(path)) {
            stored[path] = fields[path];
        } else {
            stored.erase(path);
        }
    }
    return {200, Json{{"fields", stored}}.dump()};
}

Reply Server::listCollection(Tenant& tenant, const Incoming& in, const Segments& collection,
                             const std::string& prefix) {
    // The tenant's page size applies unless the request sets pageSize.
    std::size_t pageSize = tenant.pageSize;
    std::string after;
    for (const auto& [name, value] : in.query) {
        if (name == "pageSize") {
            pageSize = std::stoul(value);
        } else if (name == "pageToken") {
            after = value;
        } else {
            return {400, errorBody(400, "unknown query parameter " + name).dump()};
        }
    }
    Json documents = Json::array();
    std::string last;
    bool more = false;
    for (const auto& [key, fields] : tenant.documents) {
        // Only direct children count: keys one segment longer than the collection that share its
        // prefix.
        if (key.size() != collection.size() + 1 || !std::equal(collection.begin(), collection.end(), key.begin())) {
            continue;
        }
        // The page token is the last id returned, and the next page takes only ids after it.
        if (!after.empty() && key.back() <= after) {
            continue;
        }
        // A further match after a full page sets more, so a token is sent only when documents
        // remain.
        if (documents.size() == pageSize) {
            more = true;
            break;
        }
        documents.push_back({{"name", prefix + joined(key)},
                             {"fields", fields},
                             {"createTime", "2026-03-01T08:15:30.123456Z"},
                             {"updateTime", "2026-03-01T08:15:30.123456Z"}});
        last = key.back();
    }
    Json reply = Json::object();
    // An empty listing has no "documents" member, a form that documentPage reads as a readable
    // empty page.
    if (!documents.empty()) {
        reply["documents"] = documents;
    }
    if (more) {
        reply["nextPageToken"] = last;
    }
    return {200, reply.dump()};
}

} // namespace fakecloud
