/*
 * Checks HttpClient's guards and its behaviour against a FakeCloud tenant. Only https URLs may be
 * sent, and a header value holding CR LF is refused. A reply comes back with its status, headers
 * and body, and a redirect is not followed. A body over the client's limit raises
 * responseTooLarge, and a stop token ends a waiting request with the cancelled kind. errorKindOf
 * turns each send into the HttpError kind it throws, so every refusal test compares a single enum
 * value.
 */
#include "FirebaseFakeCloud.h"

#include "platform/HttpClient.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

namespace halvorin::testsupport {
namespace {

HttpRequest requestTo(std::string url, std::string method = "GET") {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    return request;
}

// Returns the kind of the HttpError that send throws. A send that returns normally records a
// non-fatal failure and yields other, so the caller's comparison fails as well.
HttpError::Kind errorKindOf(HttpClient& client, const HttpRequest& request) {
    try {
        client.send(request);
    } catch (const HttpError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no error";
    return HttpError::Kind::other;
}

TEST(FirebaseHttpClient, sendsOnlyToHttpsAddresses) {
    HttpClient client;
    // Each entry must fail as invalidURL, including the last two, which have no scheme at all.
    for (const char* url : {"http://127.0.0.1:9/", "file:///etc/passwd", "ftp://127.0.0.1/", "not a url", ""}) {
        EXPECT_EQ(errorKindOf(client, requestTo(url)), HttpError::Kind::invalidURL) << url;
    }
}

TEST(FirebaseHttpClient, refusesAHeaderThatWouldStartAnotherOne) {
    HttpClient client;
    HttpRequest request = requestTo("https://127.0.0.1:9/");
    // The CR LF pair inside the value would end the Authorization line and begin a second header,
    // so send must refuse the request as invalidRequest.
    request.headers = {{"Authorization", "Bearer token\r\nX-Injected: 1"}};
    EXPECT_EQ(errorKindOf(client, request), HttpError::Kind::invalidRequest);
}

TEST(FirebaseHttpClientWithFakeCloud, returnsStatusHeadersAndBodyAndFollowsNoRedirect) {
    FakeCloudTenant cloud;
    const auto client = FakeCloud::shared().client();
    // Route dispatch answers 307 with the body moved. The checks below show that the client
    // returns this reply as it came, Location header included. The tenant records exactly one
    // dispatch request, so no redirect was followed.
    cloud.failRoute("dispatch", 307, "moved");
    const HttpResponse moved = client->send(requestTo(cloud.backendURL() + "/v1/alerts/e/dispatch", "POST"));
    EXPECT_EQ(moved.status, 307);
    EXPECT_EQ(moved.body, "moved");
    const auto location = std::find_if(moved.headers.begin(), moved.headers.end(),
                                       [](const auto& header) { return header.first == "Location"; });
    ASSERT_NE(location, moved.headers.end());
    EXPECT_EQ(cloud.requests("dispatch").size(), 1U);
}

TEST(FirebaseHttpClientWithFakeCloud, boundsTheReplyItReads) {
    FakeCloudTenant cloud;
    // The second argument limits the reply to 1024 bytes, which the 4096-byte body set on the next
    // line exceeds.
    HttpClient small(FakeCloud::shared().caFile(), 1024);
    cloud.failRoute("dispatch", 200, std::string(4096, 'x'));
    EXPECT_EQ(errorKindOf(small, requestTo(cloud.backendURL() + "/v1/alerts/e/dispatch", "POST")),
              HttpError::Kind::responseTooLarge);
}

// A program that quits must not wait for a slow peer: the stop ends a request that waits for its reply at once.
TEST(FirebaseHttpClientWithFakeCloud, endsARequestSoonAfterItsStopIsRequested) {
    FakeCloudTenant cloud;
    cloud.delayRoute("dispatch", 5000);
    const auto client = FakeCloud::shared().client();
    std::stop_source stop;
    std::promise<HttpError::Kind> outcome;
    std::future<HttpError::Kind> ended = outcome.get_future();
    std::jthread caller([&] {
        try {
            client->send(requestTo(cloud.backendURL() + "/v1/alerts/e/dispatch", "POST"), stop.get_token());
            outcome.set_value(HttpError::Kind::other);
        } catch (const HttpError& error) {
            outcome.set_value(error.kind());
        }
    });
    // The stop is requested only after the tenant has recorded the request, so the cancellation
    // reaches a request that is already waiting for its reply.
    ASSERT_TRUE(waitUntil([&] { return cloud.requests("dispatch").size() == 1; }));

    stop.request_stop();
    // The route holds its reply for 5000 ms, so an outcome within one second shows that the stop,
    // and not the reply, ended the call.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "the request went on";
    EXPECT_EQ(ended.get(), HttpError::Kind::cancelled);
}

} // namespace
} // namespace halvorin::testsupport
