#pragma once

#include "updates/UpdateFeed.h"
#include "updates/UpdatePrompts.h"
#include "updates/Updater.h"

#include <QTimer>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace halvorin {

class Clock;
class Executor;
class SettingsDomain;

// The settings keys under which the updater keeps its preferences and its memory.
namespace UpdaterSettingsKey {
inline constexpr const char* automaticallyChecks = "updater.automaticallyChecksForUpdates";
inline constexpr const char* automaticallyDownloads = "updater.automaticallyDownloadsUpdates";
inline constexpr const char* lastCheck = "updater.lastCheckTime"; // seconds since 1970
inline constexpr const char* skippedBuild = "updater.skippedBuild";
} // namespace UpdaterSettingsKey

struct FeedUpdaterOptions {
    std::string feedURL;
    std::string publicKey;             // base64 Ed25519
    std::string runningLabel;          // the running version as people see it, "1.4.0 (27)"
    std::string runningBuild;          // compared with the feed's builds
    std::filesystem::path cacheFolder; // where packages are saved
    std::optional<std::string> caFile; // replaces the system's trusted certificates; only tests pass one
    std::chrono::milliseconds feedTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds downloadTimeout = std::chrono::minutes(10);
    std::size_t maxFeedBytes = 1024 * 1024;
    std::uint64_t maxPackageBytes = 1024ull * 1024 * 1024;
    std::chrono::seconds checkInterval = std::chrono::hours(24);
};

// The program's own updater: reads a JSON feed over HTTPS, offers the newest build greater than the running one,
// downloads the package into the cache folder and verifies its Ed25519 signature with the program's public key
// before showing it to the user. It never installs anything. The network runs on a thread of its own; everything
// else, the prompts included, on the thread of the user interface, which `executor` runs.
class FeedUpdater final : public Updater {
public:
    FeedUpdater(FeedUpdaterOptions options, std::shared_ptr<SettingsDomain> settings,
                std::shared_ptr<UpdatePrompts> prompts, Executor& executor, const Clock& clock);
    // Cancels a transfer in flight and waits for it to end, which takes no longer than a wake of its thread.
    ~FeedUpdater() override;

    void start() override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool enabled) override;
    bool automaticallyDownloadsUpdates() const override;
    void setAutomaticallyDownloadsUpdates(bool enabled) override;
    bool canCheckForUpdates() const override { return m_canCheck; }
    void observeCanCheckForUpdates(std::function<void(bool)> observer) override;
    void checkForUpdates() override;

    // When the next automatic check is due, as armed now; none while automatic checks are off or not started.
    std::optional<std::chrono::milliseconds> automaticCheckDelay() const;

private:
    enum class Origin { user, automatic };
    struct FeedResult;
    struct DownloadResult;

    void beginCheck(Origin origin);
    void finishFeed(Origin origin, const FeedResult& result);
    void offer(Origin origin, const UpdateItem& item, std::optional<std::filesystem::path> downloaded);
    void answer(Origin origin, const UpdateItem& item, const std::optional<std::filesystem::path>& downloaded,
                UpdateChoice choice);
    void beginDownload(Origin origin, const UpdateItem& item, bool offerAfterwards);
    void finishDownload(Origin origin, const UpdateItem& item, bool offerAfterwards, const DownloadResult& result);
    void finishCheck();
    void setCanCheck(bool value);
    void scheduleAutomaticCheck();
    // Runs `work` on the worker thread, then `done` with its result on the thread of the user interface, unless the
    // updater is gone by then.
    template <typename Result, typename Work, typename Done> void runInBackground(Work work, Done done);

    FeedUpdaterOptions m_options;
    std::shared_ptr<SettingsDomain> m_settings;
    std::shared_ptr<UpdatePrompts> m_prompts;
    Executor& m_executor;
    const Clock& m_clock;
    bool m_started = false;
    bool m_canCheck = false;
    std::function<void(bool)> m_observer;
    QTimer m_timer;
    std::thread m_worker;
    std::stop_source m_stop;                                 // requested when the updater goes, with the program
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // posted work runs only while this lives
};

// $XDG_CACHE_HOME/Halvorin/Updates, with ~/.cache for an unset, empty or relative $XDG_CACHE_HOME; the temporary
// folder's Halvorin/Updates when neither can be formed.
std::filesystem::path defaultUpdateCacheFolder();

} // namespace halvorin
