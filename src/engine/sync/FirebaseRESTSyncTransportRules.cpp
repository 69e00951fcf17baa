/*
 * Implements the two FirebaseRESTSyncTransport calls that read or clear whole collections under
 * the user's document. fetchAlertRules lists "alertRules" and hands the body to decodeAlertRules.
 * deleteAllData empties each monitoring collection in turn: it lists page by page and deletes each
 * listed document by its own address. Failed single deletions and unreadable pages are collected
 * so the remaining documents and collections are still tried, and the first failure is thrown at
 * the end.
 */
#include "sync/FirebaseRESTSyncTransport.h"

#include "sync/FirebaseRESTSyncTransportDocuments.h"
#include "sync/FirebaseSyncError.h"

#include <array>

namespace halvorin {
namespace {

// The monitoring data; the rules, collectors and devices stay.
constexpr std::array<const char*, 4> kMonitoringCollections = {"servers", "runs", "metricBuckets", "alertEvents"};

} // namespace

// Credentials are read after validIDToken, so the address uses the user id as it stands once the
// token is obtained. The clock's wall time stamps any rule whose updatedAt does not read.
std::vector<ExperimentAlertRule> FirebaseRESTSyncTransport::fetchAlertRules() {
    requireAddressableCredentials();
    const std::string token = validIDToken();
    const FirebaseHubCredentials credentials = requireCredentials();
    const std::string body = perform(firestoreRequest("GET", userCollectionURL(credentials, "alertRules"), token));
    return firestore::decodeAlertRules(body, Date::fromSecondsSince1970(m_clock.wallSeconds()));
}

void FirebaseRESTSyncTransport::deleteAllData() {
    requireAddressableCredentials();
    const std::string token = validIDToken();
    const FirebaseHubCredentials credentials = requireCredentials();
    std::exception_ptr firstFailure;
    // Each collection is attempted even after an earlier one reports a failure; only an exception
    // thrown out of emptyCollection, such as a failed listing, stops the loop.
    for (const char* collection : kMonitoringCollections) {
        const std::exception_ptr failure = emptyCollection(credentials, collection, token);
        if (failure && !firstFailure) {
            firstFailure = failure;
        }
    }
    if (firstFailure) {
        std::rethrow_exception(firstFailure);
    }
}

std::exception_ptr FirebaseRESTSyncTransport::emptyCollection(const FirebaseHubCredentials& credentials,
                                                              const std::string& collection,
                                                              const std::string& bearerToken) {
    const std::string collectionURL = userCollectionURL(credentials, collection);
    // Only names directly in this collection of this user are deleted.
    const std::string ownPrefix = "projects/" + requireConfiguration().projectID +
                                  "/databases/(default)/documents/users/" + credentials.uid + "/" + collection + "/";
    std::exception_ptr firstFailure;
    const auto fail = [&](std::exception_ptr failure) {
        if (!firstFailure) {
            firstFailure = std::move(failure);
        }
    };
    // Each reply's nextPageToken feeds the next request, and a reply without one ends the
    // collection with the failures collected so far.
    std::optional<std::string> pageToken;
    for (int page = 0; page < kMaxListingPages; ++page) {
        const std::string url = collectionURL + (pageToken ? "?pageToken=" + percentEncoded(*pageToken) : "");
        // A failed listing ends the whole deletion at once.
        const std::string body = perform(firestoreRequest("GET", url, bearerToken));
        const firestore::DocumentPage listed = firestore::documentPage(body);
        // An unreadable page also carries no names and no token, so the loop returns right after
        // recording the failure.
        if (!listed.isReadable) {
            // Whatever the collection holds stays; say so instead of reporting it emptied.
            fail(std::make_exception_ptr(FirebaseSyncError::invalidResponse()));
        }
        for (const std::string& name : listed.names) {
            // Keeps only names of the form ownPrefix plus a non-empty id with no further slash, so
            // documents of subcollections or of other users are never deleted. Example:
            // ".../runs/r1" deletes r1, while ".../runs/r1/x/y" is skipped.
            if (!name.starts_with(ownPrefix) || name.size() == ownPrefix.size() ||
                name.find('/', ownPrefix.size()) != std::string::npos) {
                continue;
            }
            // pathSegment throws for an id of "." or "..", and send may throw too; both are
            // recorded and the next name is tried.
            try {
                const std::string documentURL =
                    collectionURL + "/" + firestore::pathSegment(std::string_view(name).substr(ownPrefix.size()));
                // Sent through m_session rather than perform so the status can be judged here: any
                // 2xx, and 404 for a document already gone, count as success.
                const HttpResponse response = m_session->send(firestoreRequest("DELETE", documentURL, bearerToken));
                if ((response.status < 200 || response.status > 299) && response.status != 404) {
                    fail(std::make_exception_ptr(
                        FirebaseSyncError::httpStatus(response.status, firestore::errorMessage(response.body))));
                }
            } catch (const std::exception&) {
                fail(std::current_exception());
            }
        }
        pageToken = listed.nextPageToken;
        if (!pageToken) {
            return firstFailure;
        }
    }
    // A next page still remains after kMaxListingPages pages, so the collection may not be empty
    // and this is reported as a failure.
    fail(std::make_exception_ptr(FirebaseSyncError::invalidResponse()));
    return firstFailure;
}

} // namespace halvorin
