/*
 * Checks an update feed and downloads packages on a worker thread, then returns each result to the
 * executor to prompt the user through UpdatePrompts. A check runs beginCheck, then finishFeed,
 * then either offer and answer or beginDownload and finishDownload, and each path ends in
 * finishCheck. While a check is in flight canCheck is false and the single-shot timer is stopped;
 * finishCheck enables checking again and schedules the next automatic check from the stored
 * last-check time. Every posted callback holds a weak pointer to m_alive, so none runs once the
 * updater is destroyed.
 */
#include "updates/FeedUpdater.h"

#include "SettingsDomain.h"
#include "platform/AppPaths.h"
#include "platform/Clock.h"
#include "platform/Executor.h"
#include "updates/UpdateTransfers.h"

#include <cstdlib>

namespace halvorin {

// Local result types that derive from the fetch results, so runInBackground can build them with
// brace initialisation from what the work returns.
struct FeedUpdater::FeedResult : FeedFetch {};
struct FeedUpdater::DownloadResult : PackageFetch {};

FeedUpdater::FeedUpdater(FeedUpdaterOptions options, std::shared_ptr<SettingsDomain> settings,
                         std::shared_ptr<UpdatePrompts> prompts, Executor& executor, const Clock& clock)
    : m_options(std::move(options))
    , m_settings(std::move(settings))
    , m_prompts(std::move(prompts))
    , m_executor(executor)
    , m_clock(clock) {
    m_timer.setSingleShot(true);
    // The timer itself is the connection's context, so the connection ends with the updater; a
    // check is still refused while one is in progress.
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
        if (m_canCheck) {
            beginCheck(Origin::automatic);
        }
    });
}

FeedUpdater::~FeedUpdater() {
    // Clearing m_alive first makes callbacks the worker has already posted do nothing.
    m_alive.reset();
    m_stop.request_stop(); // a transfer in flight ends at once and leaves no partial file
    // The destructor waits for the worker to finish, because the thread captured the executor by
    // reference.
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void FeedUpdater::start() {
    // A second call does nothing.
    if (m_started) {
        return;
    }
    m_started = true;
    setCanCheck(true);
    scheduleAutomaticCheck();
}

bool FeedUpdater::automaticallyChecksForUpdates() const {
    return m_settings->boolValue(UpdaterSettingsKey::automaticallyChecks).value_or(false);
}

void FeedUpdater::setAutomaticallyChecksForUpdates(bool enabled) {
    m_settings->setBool(UpdaterSettingsKey::automaticallyChecks, enabled);
    // Rescheduling also stops the timer when automatic checks are turned off.
    scheduleAutomaticCheck();
}

bool FeedUpdater::automaticallyDownloadsUpdates() const {
    return m_settings->boolValue(UpdaterSettingsKey::automaticallyDownloads).value_or(false);
}

void FeedUpdater::setAutomaticallyDownloadsUpdates(bool enabled) {
    // Nothing is rescheduled here, because this setting is read only when a feed result arrives.
    m_settings->setBool(UpdaterSettingsKey::automaticallyDownloads, enabled);
}

void FeedUpdater::observeCanCheckForUpdates(std::function<void(bool)> observer) {
    m_observer = std::move(observer);
    // Reports the current state at once, through the executor like every later report.
    setCanCheck(m_canCheck); // the first report
}

void FeedUpdater::setCanCheck(bool value) {
    m_canCheck = value;
    if (!m_observer) {
        return;
    }
    // The observer is called on a later executor turn, and not at all once the updater is gone.
    m_executor.post([alive = std::weak_ptr<int>(m_alive), observer = m_observer, value] {
        if (alive.lock()) {
            observer(value);
        }
    });
}

void FeedUpdater::checkForUpdates() {
    if (m_canCheck) {
        beginCheck(Origin::user);
    }
}

std::optional<std::chrono::milliseconds> FeedUpdater::automaticCheckDelay() const {
    if (!m_timer.isActive()) {
        return std::nullopt;
    }
    // The time left before the pending automatic check, or nullopt when none is scheduled.
    return std::chrono::milliseconds(m_timer.remainingTime());
}

void FeedUpdater::scheduleAutomaticCheck() {
    m_timer.stop();
    // No automatic check is scheduled before start(), during a check, or while automatic checks
    // are off.
    if (!m_started || !m_canCheck || !automaticallyChecksForUpdates()) {
        return;
    }
    const auto delay = nextAutomaticCheckDelay(m_settings->doubleValue(UpdaterSettingsKey::lastCheck),
                                               m_clock.wallSeconds(), m_options.checkInterval);
    m_timer.start(delay);
}

template <typename Result, typename Work, typename Done> void FeedUpdater::runInBackground(Work work, Done done) {
    if (m_worker.joinable()) {
        m_worker.join(); // the previous transfer has posted its result already
    }
    m_worker = std::thread([work = std::move(work), done = std::move(done), alive = std::weak_ptr<int>(m_alive),
                            &executor = m_executor]() mutable {
        // work() runs on the worker thread; only the result is handed to the executor, where done
        // runs.
        Result result{work()};
        executor.post([done = std::move(done), alive, result = std::move(result)]() mutable {
            if (alive.lock()) {
                done(result);
            }
        });
    });
}

void FeedUpdater::beginCheck(Origin origin) {
    // Checking stays disabled until finishCheck, including while an offer waits for the user's
    // answer.
    setCanCheck(false);
    m_timer.stop();
    // The check time is stored when the check starts, whether or not it succeeds, and the next
    // automatic delay is measured from it.
    m_settings->setDouble(UpdaterSettingsKey::lastCheck, m_clock.wallSeconds());
    runInBackground<FeedResult>(
        [options = m_options, stop = m_stop.get_token()] { return fetchUpdateFeed(options, stop); },
        [this, origin](const FeedResult& result) { finishFeed(origin, result); });
}

void FeedUpdater::finishFeed(Origin origin, const FeedResult& result) {
    // A cancelled fetch is always silent, and an automatic check never shows a failure.
    if (result.failure || result.cancelled) {
        if (origin == Origin::user && result.failure) {
            m_prompts->showFailure(*result.failure);
        }
        finishCheck();
        return;
    }
    // A version the user chose to skip is not offered again by an automatic check; asking by hand shows it.
    const auto skipped =
        origin == Origin::automatic ? m_settings->stringValue(UpdaterSettingsKey::skippedBuild) : std::nullopt;
    const auto item = newestUpdate(result.items, m_options.runningBuild, skipped);
    if (!item) {
        if (origin == Origin::user) {
            m_prompts->showUpToDate(m_options.runningLabel);
        }
        finishCheck();
        return;
    }
    // An automatic check with automatic downloads fetches the package quietly first and offers it
    // once it is on disk.
    if (origin == Origin::automatic && automaticallyDownloadsUpdates()) {
        beginDownload(origin, *item, true);
        return;
    }
    offer(origin, *item, std::nullopt);
}

void FeedUpdater::offer(Origin origin, const UpdateItem& item, std::optional<std::filesystem::path> downloaded) {
    m_prompts->offer(item, m_options.runningLabel,
                     [this, alive = std::weak_ptr<int>(m_alive), origin, item, downloaded](UpdateChoice choice) {
                         if (alive.lock()) {
                             answer(origin, item, downloaded, choice);
                         }
                     });
}

void FeedUpdater::answer(Origin origin, const UpdateItem& item, const std::optional<std::filesystem::path>& downloaded,
                         UpdateChoice choice) {
    switch (choice) {
    case UpdateChoice::download:
        // When the package is already downloaded, choosing to download only shows the file;
        // otherwise the download starts, and its result is shown rather than offered again.
        if (downloaded) {
            m_prompts->showDownloaded(item, *downloaded);
            finishCheck();
        } else {
            beginDownload(origin, item, false);
        }
        return;
    case UpdateChoice::skip:
        // The skipped build is stored, and newestUpdate leaves it out of later automatic checks.
        m_settings->setString(UpdaterSettingsKey::skippedBuild, item.build);
        finishCheck();
        return;
    case UpdateChoice::later:
        finishCheck();
        return;
    }
}

void FeedUpdater::beginDownload(Origin origin, const UpdateItem& item, bool offerAfterwards) {
    runInBackground<DownloadResult>(
        [item, options = m_options, stop = m_stop.get_token()] { return downloadUpdatePackage(item, options, stop); },
        [this, origin, item, offerAfterwards](const DownloadResult& result) {
            finishDownload(origin, item, offerAfterwards, result);
        });
}

void FeedUpdater::finishDownload(Origin origin, const UpdateItem& item, bool offerAfterwards,
                                 const DownloadResult& result) {
    // A cancellation, which the destructor's stop request causes, ends the check silently.
    if (result.cancelled) {
        finishCheck();
        return;
    }
    if (result.failure) {
        // A download the user asked for reports every failure; one made in the background reports only a package
        // that is not ours, and stays quiet about the network.
        if (!offerAfterwards || result.failure->kind == UpdateFailure::Kind::signatureMismatch) {
            m_prompts->showFailure(*result.failure);
        }
        finishCheck();
        return;
    }
    // A background download leads to an offer that already has the file, so answering download
    // just shows it.
    if (offerAfterwards) {
        offer(origin, item, result.file);
        return;
    }
    m_prompts->showDownloaded(item, *result.file);
    finishCheck();
}

void FeedUpdater::finishCheck() {
    setCanCheck(true);
    scheduleAutomaticCheck();
}

std::filesystem::path defaultUpdateCacheFolder() {
    const auto variable = [](const char* name) -> std::optional<std::filesystem::path> {
        const char* value = std::getenv(name);
        // Only a non-empty absolute path counts; a relative or empty value falls through to the
        // next choice.
        if (value == nullptr || *value == '\0' || value[0] != '/') {
            return std::nullopt;
        }
        return std::filesystem::path(value);
    };
    // XDG_CACHE_HOME wins, then HOME with ".cache" added, then the temporary folder; with only
    // HOME=/h set the result is /h/.cache/, then the folder name, then Updates.
    std::filesystem::path base;
    if (const auto cache = variable("XDG_CACHE_HOME")) {
        base = *cache;
    } else if (const auto home = variable("HOME")) {
        base = *home / ".cache";
    } else {
        base = AppPaths::fromProcessEnvironment().temporaryFolder();
    }
    return base / AppPaths::kFolderName / "Updates";
}

} // namespace halvorin
