#include "FirebaseFakeCloud.h"

#include "platform/HttpClient.h"

#include <gtest/gtest.h>

namespace halvorin::testsupport {
namespace {

HttpRequest requestTo(std::string url, std::string method = "GET") {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    return request;
}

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
    for (const char* url : {"http://127.0.0.1:9/", "file:///etc/passwd", "ftp://127.0.0.1/", "not a url", ""}) {
        EXPECT_EQ(errorKindOf(client, requestTo(url)), HttpError::Kind::invalidURL) << url;
    }
}

TEST(FirebaseHttpClient, refusesAHeaderThatWouldStartAnotherOne) {
    HttpClient client;
    HttpRequest request = requestTo("https://127.0.0.1:9/");
    request.headers = {{"Authorization", "Bearer token\r\nX-Injected: 1"}};
    EXPECT_EQ(errorKindOf(client, request), HttpError::Kind::invalidRequest);
}

TEST(FirebaseHttpClientWithFakeCloud, returnsStatusHeadersAndBodyAndFollowsNoRedirect) {
    FakeCloudTenant cloud;
    const auto client = FakeCloud::shared().client();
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
    HttpClient small(FakeCloud::shared().caFile(), 1024);
    cloud.failRoute("dispatch", 200, std::string(4096, 'x'));
    EXPECT_EQ(errorKindOf(small, requestTo(cloud.backendURL() + "/v1/alerts/e/dispatch", "POST")),
              HttpError::Kind::responseTooLarge);
}

} // namespace
} // namespace halvorin::testsupport
