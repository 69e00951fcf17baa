// The updater against a real HTTPS feed on 127.0.0.1: what it offers, what it downloads, what it refuses, and that a
// package reaches the user only after its signature was verified. Nothing is ever installed.

#include "updates/FeedUpdater.h"
#include "FeedServer.h"
#include "SettingsDomain.h"
#include "UpdateFakes.h"
#include "app/QtWait.h"
#include "platform/Clock.h"
#include "support/CaseName.h"
#include "support/WaitUntil.h"
#include "updates/UpdateService.h"
#include "updates/UpdateTransfers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvorin {
namespace {

using namespace testsupport;
using Kind = UpdateFailure::Kind;

// The package body most tests serve: a 29-byte first line plus 4096 filler bytes, 4125 in all,
// long enough to be cut after 1000 bytes or shortened to 100 and still differ from its announced
// length.
const std::string kPackage = "Halvorin 1.5.0 package bytes\n" + std::string(4096, 'x');

// One feed item whose version is derived from the build, so build "28" gives version "1.28.0"; the
// notes hold non-ASCII text so the feed's UTF-8 is exercised.
Json feedItem(const std::string& build, const std::string& url, std::size_t length, const std::string& signature) {
    return {{"version", "1." + build + ".0"},
            {"build", build},
            {"published", "2026-12-01T09:00:00Z"},
            {"url", url},
            {"length", length},
            {"signature", signature},
            {"notes", "• 새 기능\n• 고친 점"}};
}

// Each test gets its own feed server, temporary folder, signing key and manual clock. Members are
// destroyed in reverse order, so the updater goes before the settings, the folder it caches into
// and the server it talks to.
class FeedUpdaterFixture : public ::testing::Test {
protected:
    // Without a running server every later wait would only time out, so the test stops here with
    // the reason.
    void SetUp() override { ASSERT_TRUE(server.isRunning()) << "the test feed server did not start"; }

    // A test may pass a CA file of its own to make the TLS check fail. The options copy
    // feedTimeout now, so a test must change feedTimeout before this runs, as the feed failure
    // test does before runCheck.
    FeedUpdater& makeUpdater(std::optional<std::string> caFile = std::nullopt) {
        FeedUpdaterOptions options;
        options.feedURL = server.url("/feed.json");
        options.publicKey = key.publicKeyBase64();
        options.runningLabel = "1.4.0 (27)";
        options.runningBuild = "27";
        options.cacheFolder = folder.path() / "cache";
        options.caFile = caFile.value_or(server.caFile());
        options.feedTimeout = feedTimeout;
        options.downloadTimeout = std::chrono::seconds(10);
        // Replacing the pointer destroys any updater made before, which ends whatever it had in
        // flight.
        updater = std::make_unique<FeedUpdater>(options, settings, prompts, executor, clock);
        // Every change of the can-check flag is appended to reports; runCheck and several tests
        // read the sequence.
        updater->observeCanCheckForUpdates([this](bool value) { reports.push_back(value); });
        // The prompts can ask whether a package already lies in the cache; the automatic download
        // test reads the answer through offeredWhileOnDisk.
        prompts->downloadedOnDisk = [this] {
            return !cacheEntries().empty();
        };
        return *updater;
    }

    // A feed with one item served at /feed.json and its package at /Halvorin-1.5.0.tar.gz.
    void serveFeed(const std::string& build, FeedRoute package, std::optional<std::size_t> announced = std::nullopt,
                   std::optional<std::string> signature = std::nullopt) {
        const std::string url = server.url("/Halvorin-1.5.0.tar.gz");
        // The announced length defaults to the body's real size and the signature to the key's
        // signature of the body; passing either one makes the feed disagree with the bytes served.
        const Json feed = {{"items", Json::array({feedItem(build, url, announced.value_or(package.body.size()),
                                                           signature.value_or(key.sign(package.body)))})}};
        server.route("/feed.json", FeedRoute::ok(dumpJson(feed)));
        server.route("/Halvorin-1.5.0.tar.gz", std::move(package));
    }

    // Starts the updater and waits for a whole check: its can-check flag goes false and comes back.
    void runCheck(bool byUser) {
        // Reuses an updater the test already made (for example with another CA file), else makes
        // one with the defaults.
        FeedUpdater& made = updater ? *updater : makeUpdater();
        made.start();
        if (byUser) {
            made.checkForUpdates();
        }
        // Waits for a true, then a false after it, then a true after that. With reports {false,
        // true, false, true} the first true is at index 1, the false at 2 and the next true at 3,
        // so the wait ends; a leading false from start-up is skipped.
        ASSERT_TRUE(processEventsUntil([&] {
            const auto on = std::find(reports.begin(), reports.end(), true);
            const auto off = std::find(on, reports.end(), false);
            return off != reports.end() && std::find(off, reports.end(), true) != reports.end();
        })) << "the check did not end";
    }

    // The error_code form turns a missing cache folder into an empty list instead of an exception.
    std::vector<std::string> cacheEntries() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "cache", ignored)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    FeedServer server;
    TemporaryFolder folder{"halvorin-updater-test"};
    SigningKey key;
    LockedGuiExecutor executor;
    // The wall clock moves only when a test calls advance(), so stored check times can be compared
    // exactly.
    ManualClock clock{1'800'000'000};
    std::chrono::milliseconds feedTimeout = std::chrono::seconds(10);
    std::shared_ptr<InMemorySettingsDomain> settings = std::make_shared<InMemorySettingsDomain>();
    std::shared_ptr<RecordingPrompts> prompts = std::make_shared<RecordingPrompts>();
    std::unique_ptr<FeedUpdater> updater;
    std::vector<bool> reports;
};

// A check started by the user, answered with "다운로드" when something is offered.
struct UserCheckCase {
    const char* name;
    // Compared with the running build to decide between an offer and up to date.
    const char* build; // of the feed's one item; the running build is 27
    FeedRoute package;
    std::optional<std::size_t> announcedLength;
    // When true, the feed carries a valid signature of other bytes than the package.
    bool signOtherBytes;
    // The exact sequence of prompts the updater showed, in order.
    std::vector<std::string> shown;
    // The kind of the first failure shown, if any.
    std::optional<Kind> failure;
};

class UserCheck : public FeedUpdaterFixture, public ::testing::WithParamInterface<UserCheckCase> {};

TEST_P(UserCheck, showsTheOutcomeAndKeepsOnlyAVerifiedPackage) {
    const UserCheckCase& c = GetParam();
    // The tampered signature is made by the right key over the wrong bytes, so only the byte
    // comparison can catch it.
    serveFeed(c.build, c.package, c.announcedLength,
              c.signOtherBytes ? std::optional(key.sign(kPackage + "tampered")) : std::nullopt);
    runCheck(true);

    EXPECT_EQ(prompts->shown, c.shown);
    // Only the first failure's kind is compared; no failure maps to nullopt.
    EXPECT_EQ(prompts->failures.empty() ? std::nullopt : std::optional(prompts->failures.front().kind), c.failure);
    // The cache is checked in full only when the check ended with this build downloaded; every
    // other outcome must leave the folder empty.
    if (c.shown.back() == "downloaded:" + std::string(c.build)) {
        ASSERT_EQ(cacheEntries(), std::vector<std::string>{"Halvorin-1.5.0.tar.gz"});
        EXPECT_EQ(prompts->packages.front(), folder.path() / "cache" / "Halvorin-1.5.0.tar.gz");
        EXPECT_EQ(readFile(prompts->packages.front()), kPackage);
        struct stat status {};
        ASSERT_EQ(stat(prompts->packages.front().c_str(), &status), 0);
        // Only the permission bits are compared, so a file type bit in st_mode does not matter.
        EXPECT_EQ(status.st_mode & 0777, 0600u) << "saved for the user to install, never made executable";
    } else {
        EXPECT_TRUE(cacheEntries().empty()) << "nothing unverified is left in the cache folder";
    }
}

// A plain 200 answer with the package, or with a shortened body for the length cases.
FeedRoute package(std::string body = kPackage) {
    return FeedRoute::ok(std::move(body));
}

// The redirect points at port 1 on the loopback address, where nothing answers, and the case
// expects a redirect failure before any attempt to follow it. In the fewer-bytes case 100 bytes
// arrive against 4125 announced; in the more-bytes case 4125 arrive against 100.
INSTANTIATE_TEST_SUITE_P(
    Feeds, UserCheck,
    ::testing::Values(
        UserCheckCase{"newerBuildIsOfferedThenDownloadedAndVerified",
                      "28",
                      package(),
                      std::nullopt,
                      false,
                      {"offer:28 over 1.4.0 (27)", "downloaded:28"},
                      std::nullopt},
        UserCheckCase{
            "equalBuildIsUpToDate", "27", package(), std::nullopt, false, {"upToDate:1.4.0 (27)"}, std::nullopt},
        UserCheckCase{
            "olderBuildIsUpToDate", "26", package(), std::nullopt, false, {"upToDate:1.4.0 (27)"}, std::nullopt},
        UserCheckCase{"badSignatureDeletesTheFileAndSaysSo",
                      "28",
                      package(),
                      std::nullopt,
                      true,
                      {"offer:28 over 1.4.0 (27)", "failure"},
                      Kind::signatureMismatch},
        UserCheckCase{"truncatedTransferKeepsNothing",
                      "28",
                      FeedRoute::cut(kPackage, 1000),
                      std::nullopt,
                      false,
                      {"offer:28 over 1.4.0 (27)", "failure"},
                      Kind::downloadFailed},
        UserCheckCase{"fewerBytesThanAnnouncedKeepsNothing",
                      "28",
                      package(kPackage.substr(0, 100)),
                      kPackage.size(),
                      false,
                      {"offer:28 over 1.4.0 (27)", "failure"},
                      Kind::downloadIncomplete},
        UserCheckCase{"moreBytesThanAnnouncedKeepsNothing",
                      "28",
                      package(),
                      std::size_t(100),
                      false,
                      {"offer:28 over 1.4.0 (27)", "failure"},
                      Kind::downloadIncomplete},
        UserCheckCase{"packageRedirectIsRefused",
                      "28",
                      FeedRoute::redirect("https://127.0.0.1:1/elsewhere"),
                      kPackage.size(),
                      false,
                      {"offer:28 over 1.4.0 (27)", "failure"},
                      Kind::downloadRedirected}),
    CaseName());

struct FeedFailureCase {
    const char* name;
    FeedRoute feed;
    // The only failure kind expected; exactly one failure must be shown.
    Kind failure;
};

class FeedFailure : public FeedUpdaterFixture, public ::testing::WithParamInterface<FeedFailureCase> {};

TEST_P(FeedFailure, isShownToTheUserAndEndsTheCheck) {
    const FeedFailureCase& c = GetParam();
    // The feed route varies by case; the package route is never set, so only the feed is ever
    // asked for.
    server.route("/feed.json", c.feed);
    // Served so that a followed redirect would succeed and show up in requests(), which the last
    // check forbids.
    server.route("/other-feed.json", FeedRoute::ok(R"({"items": []})"));
    // A short timeout lets the held case fail in 300 ms; it has to be set before runCheck, which
    // makes the updater.
    feedTimeout = std::chrono::milliseconds(300);
    runCheck(true);

    EXPECT_EQ(prompts->shown, std::vector<std::string>{"failure"});
    ASSERT_EQ(prompts->failures.size(), 1u);
    EXPECT_EQ(prompts->failures.front().kind, c.failure);
    // Exactly one request, so neither a redirect nor a retry reached the server.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/feed.json"}) << "a redirect is never followed";
}

// The held feed is never released, so the updater's own timeout ends the check; the server answers
// it only when it stops.
INSTANTIATE_TEST_SUITE_P(
    Feeds, FeedFailure,
    ::testing::Values(FeedFailureCase{"notJson", FeedRoute::ok("<rss><channel/></rss>"), Kind::feedUnreadable},
                      FeedFailureCase{"redirectIsRefused", FeedRoute::redirect("/other-feed.json"),
                                      Kind::feedRedirected},
                      FeedFailureCase{"serverError", FeedRoute::reply(503, "busy"), Kind::feedStatus},
                      FeedFailureCase{"timeOut", FeedRoute::held(R"({"items": []})"), Kind::feedTimedOut}),
    CaseName());

// The CA file does not exist, so no certificate can be verified and the feed is reported
// unreachable.
TEST_F(FeedUpdaterFixture, refusesAServerItsCertificateAuthorityDoesNotVouchFor) {
    serveFeed("28", package());
    // Made before runCheck so that runCheck reuses this updater with the missing CA file.
    makeUpdater(folder.path().string() + "/no-such-ca.pem");
    runCheck(true);
    ASSERT_EQ(prompts->failures.size(), 1u);
    EXPECT_EQ(prompts->failures.front().kind, Kind::feedUnreachable);
}

TEST_F(FeedUpdaterFixture, canCheckIsFalseDuringACheckAndTrueAfterEachReportOnALaterTurn) {
    serveFeed("28", package());
    // Replaces the feed route serveFeed set with a held one, so the check hangs on the feed until
    // release().
    server.route("/feed.json", FeedRoute::held(R"({"items": []})"));
    FeedUpdater& made = makeUpdater();
    // Before start the flag is false.
    EXPECT_FALSE(made.canCheckForUpdates()) << "not started";
    made.start();
    // start() changes the flag at once, but the report waits for the event loop.
    EXPECT_TRUE(made.canCheckForUpdates());
    EXPECT_TRUE(reports.empty()) << "reported on a later turn, never inside the change";
    // The first report is false, then true once started.
    ASSERT_TRUE(processEventsUntil([&] { return reports == std::vector<bool>{false, true}; }));

    // The flag reads false right away, while the third report arrives only on a later turn.
    made.checkForUpdates();
    EXPECT_FALSE(made.canCheckForUpdates());
    EXPECT_EQ(reports.size(), 2u);
    ASSERT_TRUE(processEventsUntil([&] { return reports.size() == 3; }));
    EXPECT_FALSE(reports.back());
    // A second request would show up in the server's list; the next lines prove it never comes.
    made.checkForUpdates(); // ignored while a check runs
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    // Runs the event loop a while so that a second check, if one were started, could reach the
    // server.
    processEventsFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(made.canCheckForUpdates());

    // Lets the held feed answer; the empty item list ends the check as up to date.
    server.release();
    ASSERT_TRUE(processEventsUntil([&] { return reports.size() == 4; }));
    EXPECT_TRUE(reports.back());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(prompts->shown, std::vector<std::string>{"upToDate:1.4.0 (27)"});
}

TEST_F(FeedUpdaterFixture, theServiceSeesTheFlagOfTheRealUpdaterOnALaterTurn) {
    server.route("/feed.json", FeedRoute::held(R"({"items": []})"));
    // The feed URL and the public key "a" are all the bundle gives; the factory below ignores the
    // configuration anyway.
    const BundleInfo bundle = BundleInfo::fromJsonText(
        dumpJson(Json{{"HalvorinUpdateFeedURL", server.url("/feed.json")}, {"HalvorinUpdatePublicKey", "a"}}));
    // The factory makes the fixture's updater and hands it to the service, leaving the fixture's
    // pointer empty; the service then owns the updater and reports go through the service.
    UpdateService service(bundle, [&](const UpdaterConfiguration&) {
        makeUpdater();
        return std::unique_ptr<Updater>(std::move(updater));
    });
    // The service reports false until the updater's first report reaches it.
    EXPECT_FALSE(service.canCheckForUpdates());
    ASSERT_TRUE(processEventsUntil([&] { return service.canCheckForUpdates(); }));
    service.updaterController()->checkForUpdates();
    // The service still holds the last report it got, so the flag stays true until the updater's
    // false arrives.
    EXPECT_TRUE(service.canCheckForUpdates()) << "until the report arrives";
    ASSERT_TRUE(processEventsUntil([&] { return !service.canCheckForUpdates(); }));
    server.release();
    ASSERT_TRUE(processEventsUntil([&] { return service.canCheckForUpdates(); }));
}

TEST_F(FeedUpdaterFixture, anAutomaticDownloadIsOfferedOnlyOnceItsSignatureIsVerified) {
    settings->setBool(UpdaterSettingsKey::automaticallyChecks, true);
    settings->setBool(UpdaterSettingsKey::automaticallyDownloads, true);
    serveFeed("28", package());
    // No user request: start() alone runs the check because automatic checks are on.
    runCheck(false);
    // The package was fetched without the user being asked first.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/feed.json", "/Halvorin-1.5.0.tar.gz"}));
    EXPECT_EQ(prompts->shown, (std::vector<std::string>{"offer:28 over 1.4.0 (27)", "downloaded:28"}));
    EXPECT_TRUE(prompts->offeredWhileOnDisk) << "downloaded and verified before the offer";
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{"Halvorin-1.5.0.tar.gz"});
}

TEST_F(FeedUpdaterFixture, anAutomaticDownloadWithABadSignatureIsNeverOfferedAndIsReported) {
    settings->setBool(UpdaterSettingsKey::automaticallyChecks, true);
    settings->setBool(UpdaterSettingsKey::automaticallyDownloads, true);
    // The signature fits other bytes, so verification of the downloaded file must fail.
    serveFeed("28", package(), std::nullopt, key.sign("other bytes"));
    runCheck(false);
    // The offer never appears, only the failure.
    EXPECT_EQ(prompts->shown, std::vector<std::string>{"failure"});
    EXPECT_EQ(prompts->failures.front().kind, Kind::signatureMismatch);
    EXPECT_TRUE(cacheEntries().empty());
}

TEST_F(FeedUpdaterFixture, anAutomaticCheckIsQuietAboutNetworkTroubleAndWaitsADay) {
    settings->setBool(UpdaterSettingsKey::automaticallyChecks, true);
    // A server error during an automatic check must not be shown to the user.
    server.route("/feed.json", FeedRoute::reply(500, ""));
    runCheck(false);
    EXPECT_TRUE(prompts->shown.empty());
    // The check time is stored even though the check failed; the manual clock has not moved, so
    // the values match exactly.
    EXPECT_EQ(settings->doubleValue(UpdaterSettingsKey::lastCheck), clock.wallSeconds());
    ASSERT_TRUE(updater->automaticCheckDelay());
    // The next automatic check is about a day away.
    EXPECT_GT(*updater->automaticCheckDelay(), std::chrono::hours(23));
}

TEST_F(FeedUpdaterFixture, anAutomaticCheckIsNotMadeBeforeItIsDue) {
    settings->setBool(UpdaterSettingsKey::automaticallyChecks, true);
    // The last check was an hour ago, so the next one is due in about 23 hours.
    settings->setDouble(UpdaterSettingsKey::lastCheck, clock.wallSeconds() - 3600);
    serveFeed("28", package());
    makeUpdater().start();
    ASSERT_TRUE(updater->automaticCheckDelay());
    EXPECT_GT(*updater->automaticCheckDelay(), std::chrono::hours(22));
    // The upper bound leaves a minute of slack over 23 hours.
    EXPECT_LE(*updater->automaticCheckDelay(), std::chrono::hours(23) + std::chrono::minutes(1)); // timers are coarse
    // Turning automatic checks off cancels the pending delay.
    updater->setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(updater->automaticCheckDelay());
    processEventsFor(std::chrono::milliseconds(50));
    // Nothing was asked of the server, so start did not check early.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(FeedUpdaterFixture, aSkippedVersionIsHiddenFromAutomaticChecksButNotFromTheUser) {
    settings->setBool(UpdaterSettingsKey::automaticallyChecks, true);
    serveFeed("28", package());
    // The prompts answer the offer with skip, which records build 28 as skipped.
    prompts->choice = UpdateChoice::skip;
    runCheck(false);
    EXPECT_EQ(prompts->shown, std::vector<std::string>{"offer:28 over 1.4.0 (27)"});
    EXPECT_EQ(settings->stringValue(UpdaterSettingsKey::skippedBuild), "28");

    // Cleared so the waits below see only the reports of the next check.
    reports.clear();
    // Two days later the next automatic check is overdue.
    clock.advance(2 * 86400);
    updater->setAutomaticallyChecksForUpdates(true); // due again: checks at once
    // The second feed request shows the automatic check ran; the updater must also be able to
    // check again.
    ASSERT_TRUE(processEventsUntil([&] { return server.requests().size() == 2 && updater->canCheckForUpdates(); }));
    ASSERT_TRUE(processEventsUntil([&] { return !reports.empty() && reports.back(); }));
    // Still only the one offer from before: the automatic check hid the skipped build.
    EXPECT_EQ(prompts->shown.size(), 1u) << "the skipped version is not offered again";

    // A user check shows the skipped build again; answering later must not start a download.
    prompts->choice = UpdateChoice::later;
    updater->checkForUpdates();
    ASSERT_TRUE(processEventsUntil([&] { return prompts->shown.size() == 2; }));
    EXPECT_EQ(prompts->shown.back(), "offer:28 over 1.4.0 (27)");
    EXPECT_TRUE(cacheEntries().empty()) << "nothing is downloaded without the user's word";
}

// Quitting the program ends the updater: a download in flight stops at once instead of running to its end, and its
// partial file goes with it.
TEST_F(FeedUpdaterFixture, goingAwayDuringADownloadEndsItAtOnceAndLeavesNoPartialFile) {
    // The server sends 1000 bytes and holds the rest until release or until it stops, so the
    // download cannot end by itself.
    serveFeed("28", FeedRoute::stalled(kPackage, 1000));
    FeedUpdater& made = makeUpdater();
    made.start();
    made.checkForUpdates();
    // The partial file the download writes into before it becomes the package.
    const auto part = folder.path() / "cache" / "Halvorin-1.5.0.tar.gz.part";
    ASSERT_TRUE(processEventsUntil([&] {
        std::error_code missing;
        // file_size reports the largest unsigned value on error, which is at least 1000, so the
        // missing check is needed.
        return std::filesystem::file_size(part, missing) >= 1000 && !missing;
    })) << "the download did not begin to arrive";

    const auto before = std::chrono::steady_clock::now();
    // Destroying the updater must stop the stalled transfer rather than wait for the server.
    updater.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    // The .part file was removed along with the download.
    EXPECT_TRUE(cacheEntries().empty());
}

// What the probe program answered about one download in a fresh process: by how many KiB its peak memory grew, or
// why it could not reset the peak before the download.
struct ProbeAnswer {
    // Set only when the probe exited with 0 and printed a non-negative number.
    std::optional<long> growthKiB;
    // The probe's printed reason when it exited with the peak-not-reset status.
    std::optional<std::string> peakNotReset;
};

// Starts the probe, which measures itself (`peakResetFile` stands in for its /proc/self/clear_refs when given); no
// figure when the download failed or did not end in a minute. A fork of this process would not do: it runs the
// feed server's threads, and a lock one of them held at the fork would stay held in the child.
ProbeAnswer probeDownload(const UpdateItem& item, const FeedUpdaterOptions& options,
                          const std::optional<std::string>& peakResetFile = std::nullopt) {
    // O_CLOEXEC keeps the read end out of the child; the dup2 below gives the child a stdout
    // without the flag.
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        return {};
    }
    // The order must match the probe's argv[1] to argv[6]; a missing CA file becomes an empty
    // argument. The executable's path is also argv[0].
    std::vector<std::string> arguments = {HALVORIN_PACKAGE_MEMORY_PROBE,
                                          item.packageURL,
                                          std::to_string(item.length),
                                          item.signature,
                                          options.publicKey,
                                          options.cacheFolder.string(),
                                          options.caFile.value_or("")};
    if (peakResetFile) {
        arguments.push_back(*peakResetFile);
    }
    // The pointers point into the strings of arguments, which must outlive the spawn.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
    pid_t child = 0;
    // posix_spawn does not search PATH, so the first argument must be a path to the probe; the
    // environment is passed on.
    const bool started = posix_spawn(&child, argv.front(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(channel[1]);

    // Its answer is one line, then the end of the pipe when it exits.
    std::string answer;
    // One deadline for the whole answer; each poll waits only for the time left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (started) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{channel[0], POLLIN, 0};
        // A timeout or a poll error ends the reading with whatever arrived.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
            break;
        }
        char buffer[64];
        const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
        // Zero means the child closed its stdout, normally by exiting.
        if (got <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    // Stays -1 when nothing was started, which none of the exit checks below accept.
    int status = -1;
    if (started) {
        ::kill(child, SIGKILL); // gone already when it answered
        ::waitpid(child, &status, 0);
    }
    // Must equal the probe's own kPeakNotReset.
    constexpr int kPeakNotReset = 3;
    if (started && WIFEXITED(status) && WEXITSTATUS(status) == kPeakNotReset) {
        // The answer then holds the probe's reason, which names the file it tried.
        return {std::nullopt, answer};
    }
    const bool succeeded = started && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    char* end = nullptr;
    // The answer must be digits followed by a newline: "1234\n" gives 1234 KiB, while an empty
    // answer leaves end at the start and gives no figure.
    const long growth = std::strtol(answer.c_str(), &end, 10);
    if (succeeded && end != answer.c_str() && *end == '\n' && growth >= 0) {
        return {growth, std::nullopt};
    }
    return {};
}

// A package is saved as it arrives and verified from the saved file in place, so its bytes are held once: a second
// copy in memory would let a package near the size bound exhaust a small machine.
TEST_F(FeedUpdaterFixture, aLargePackageIsHeldInMemoryOnce) {
    // 48 MiB of one repeated byte, signed as a whole.
    constexpr std::size_t kSize = 48 * 1024 * 1024;
    std::string bytes(kSize, 'p');
    UpdateItem item;
    item.build = "28";
    item.packageURL = server.url("/Halvorin-1.5.0.tar.gz");
    item.length = kSize;
    item.signature = key.sign(bytes);
    server.route("/Halvorin-1.5.0.tar.gz", FeedRoute::ok(std::move(bytes)));
    // Only what the download needs; the feed URL plays no part here.
    FeedUpdaterOptions options;
    options.publicKey = key.publicKeyBase64();
    options.cacheFolder = folder.path() / "cache";
    options.caFile = server.caFile();

    const ProbeAnswer answer = probeDownload(item, options);
    // A kernel that cannot reset the peak skips the test rather than fail it with a wrong figure.
    if (answer.peakNotReset) {
        GTEST_SKIP() << "the kernel keeps the peak from start-up, which would hide the download's: "
                     << *answer.peakNotReset;
    }
    ASSERT_TRUE(answer.growthKiB) << "the download failed";
    // The bound is 1.5 times the package: 49152 KiB of package allows less than 73728 KiB of
    // growth, so a second whole copy in memory would fail.
    EXPECT_LT(*answer.growthKiB * 1024, static_cast<long>(kSize + kSize / 2))
        << "peak memory grew by " << *answer.growthKiB << " KiB";
    // The verified package stays in the cache under its final name.
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{"Halvorin-1.5.0.tar.gz"});
}

struct PeakResetCase {
    const char* name;
    // A relative path is joined under the test's folder; an absolute one replaces it.
    const char* file; // beside the test's folder unless absolute
};

class PeakNotReset : public FeedUpdaterFixture, public ::testing::WithParamInterface<PeakResetCase> {};

// Without a reset peak the figure would be start-up's peak, large enough to pass or fail the memory test by itself:
// the probe measures nothing and says why, and the memory test is skipped with that reason.
TEST_P(PeakNotReset, probeReportsWhyAndDownloadsNothing) {
    UpdateItem item;
    item.build = "28";
    item.packageURL = server.url("/Halvorin-1.5.0.tar.gz");
    item.length = kPackage.size();
    item.signature = key.sign(kPackage);
    server.route("/Halvorin-1.5.0.tar.gz", FeedRoute::ok(kPackage));
    FeedUpdaterOptions options;
    options.publicKey = key.publicKeyBase64();
    options.cacheFolder = folder.path() / "cache";
    options.caFile = server.caFile();
    // A relative file points to a folder that does not exist, so opening fails; /dev/full opens
    // but refuses the write.
    const std::filesystem::path file = GetParam().file;

    const ProbeAnswer answer = probeDownload(item, options, (folder.path() / file).string());
    EXPECT_FALSE(answer.growthKiB);
    ASSERT_TRUE(answer.peakNotReset) << "the probe measured without resetting the peak";
    // The reason names the file, as the probe puts the path into every failure message.
    EXPECT_NE(answer.peakNotReset->find(file.string()), std::string::npos) << *answer.peakNotReset;
    // The probe stopped before downloading, so the cache stays empty.
    EXPECT_TRUE(cacheEntries().empty());
}

// Each case is named after its name field.
INSTANTIATE_TEST_SUITE_P(Probe, PeakNotReset,
                         ::testing::Values(PeakResetCase{"noSuchFile", "absent/clear_refs"},
                                           PeakResetCase{"writeRefused", "/dev/full"}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace halvorin
