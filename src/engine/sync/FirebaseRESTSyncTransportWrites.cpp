/*
 * Builds the authorized Firestore requests and carries out one outbox item. apply decodes the
 * item's payload and routes it to a document address under the user's document. It then either
 * deletes that document or patches it with an update mask that also names the fields to remove.
 * After a saved alert event it asks the backend to dispatch the alert. userCollectionURL is where
 * project and user ids enter an address, and it refuses any id that isSafeIdentifier rejects.
 */
#include "sync/FirebaseRESTSyncTransport.h"

#include "core/CloudRecordFields.h"
#include "sync/FirebaseRESTSyncTransportDocuments.h"
#include "sync/FirebaseSyncError.h"

namespace halvorin {
namespace {

// Any operation other than this text is treated as a save.
constexpr std::string_view kDeleteOperation = "delete";

} // namespace

// Every request carries the bearer token and the request timeout; the body starts empty, and apply
// sets it for a PATCH.
HttpRequest FirebaseRESTSyncTransport::firestoreRequest(std::string method, std::string url,
                                                        const std::string& bearerToken) const {
    return HttpRequest{.method = std::move(method),
                       .url = std::move(url),
                       .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + bearerToken}},
                       .body = std::nullopt,
                       .timeout = m_timeouts.request};
}

std::string FirebaseRESTSyncTransport::userCollectionURL(const FirebaseHubCredentials& credentials,
                                                         const std::string& collection) const {
    const FirebaseHubConfiguration& configuration = requireConfiguration();
    // Checked before escaping, because pathSegment would escape a "/" or "?" rather than refuse
    // it. The collection is appended unescaped; callers pass route's collection or fixed names.
    if (!firestore::isSafeIdentifier(configuration.projectID) || !firestore::isSafeIdentifier(credentials.uid)) {
        throw FirebaseSyncError::invalidURL();
    }
    return m_endpoints.firestore + "/v1/projects/" + firestore::pathSegment(configuration.projectID) +
           "/databases/(default)/documents/users/" + firestore::pathSegment(credentials.uid) + "/" + collection;
}

void FirebaseRESTSyncTransport::apply(const SyncOutboxItem& item) {
    const FirebaseHubConfiguration& configuration = requireConfiguration();
    requireAddressableCredentials();
    const std::string token = validIDToken();
    const FirebaseHubCredentials credentials = requireCredentials(); // the user id after any refresh

    const CloudRecordFields fields = decodeCloudRecordFields(
        std::string_view(reinterpret_cast<const char*>(item.payload.data()), item.payload.size()));
    const firestore::FirestoreRoute route = firestore::route(item, fields);
    const std::string documentURL =
        userCollectionURL(credentials, route.collection) + "/" + firestore::pathSegment(route.documentID);

    // A 404 means the document is already absent, which counts as deleted; every other failure
    // propagates.
    if (item.operation == kDeleteOperation) {
        try {
            perform(firestoreRequest("DELETE", documentURL, token));
        } catch (const FirebaseSyncError& error) {
            if (error.kind() != FirebaseSyncError::Kind::httpStatus || error.status() != 404) {
                throw;
            }
        }
        return;
    }

    const firestore::FirestoreFields document = firestore::firestoreFields(fields, item.recordType);
    std::string query;
    // One query parameter per path. Example: paths "a" and "b" give
    // "?updateMask.fieldPaths=a&updateMask.fieldPaths=b", and a masked path absent from the body
    // is removed from the stored document.
    for (const std::string& path : firestore::updateMaskFieldPaths(document, item.recordType)) {
        query += (query.empty() ? "?" : "&") + std::string("updateMask.fieldPaths=") + percentEncoded(path);
    }
    HttpRequest patch = firestoreRequest("PATCH", documentURL + query, token);
    patch.body = firestore::documentBody(document); // a value JSON cannot hold fails here, before sending
    perform(patch);

    // Without a backend the phone cannot be told; the event stays readable in the cloud all the same.
    if (item.recordType == CloudRecordType::kAlertEvent && configuration.backendURL) {
        dispatchAlert(route.documentID, token, configuration);
    }
}

void FirebaseRESTSyncTransport::dispatchAlert(const std::string& eventID, const std::string& bearerToken,
                                              const FirebaseHubConfiguration& configuration) {
    // Checked again because dispatchAlert takes the configuration as given.
    if (!configuration.backendURL) {
        throw FirebaseSyncError::backendConfigurationMissing();
    }
    // Each component, eventID included, is escaped as one segment, so an event id cannot add path
    // levels.
    const std::string url = firestore::appendedPath(*configuration.backendURL, {"v1", "alerts", eventID, "dispatch"});
    perform(firestoreRequest("POST", url, bearerToken));
}

} // namespace halvorin
