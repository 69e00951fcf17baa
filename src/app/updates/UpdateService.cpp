/*
 * Decides once, from the bundle's feed address and public key, whether updates are configured, and
 * only then builds the updater through the factory, starts it and copies its two automatic
 * preferences. An observer keeps the user-check flag in step with the updater and emits changed().
 * The preference setters write the local copy first and then forward it to the updater.
 * UpdateServiceHolder builds the service on first request, and makeUpdateService supplies a
 * factory that builds a FeedUpdater from the bundle, settings and executor.
 */
#include "updates/UpdateService.h"

#include "SettingsDomain.h"
#include "platform/Clock.h"
#include "updates/FeedUpdater.h"
#include "updates/UpdateDialogs.h"
#include "updates/UpdateTexts.h"

#include <QPointer>

namespace halvorin {

bool UpdateService::isConfiguredBy(const std::optional<std::string>& feedURL,
                                   const std::optional<std::string>& publicKey) {
    return feedURL && feedURL->starts_with("https://") && publicKey && !publicKey->empty();
}

UpdateService::UpdateService(const BundleInfo& bundle, const UpdaterFactory& makeUpdater) {
    const auto feed = bundle.string(BundleInfo::kUpdateFeedURLKey);
    const auto key = bundle.string(BundleInfo::kUpdatePublicKeyKey);
    m_isConfigured = isConfiguredBy(feed, key);
    // An unconfigured service holds no updater, every flag stays false, and statusText() reports
    // the not-configured text.
    if (!m_isConfigured) {
        return;
    }
    m_updater = makeUpdater(UpdaterConfiguration{*feed, *key});
    m_updater->start();
    // Read only after start(), so the copies hold the preferences the updater keeps itself.
    m_automaticallyChecks = m_updater->automaticallyChecksForUpdates();
    m_automaticallyDownloads = m_updater->automaticallyDownloadsUpdates();
    // The guarded pointer makes a report that arrives after the service is gone do nothing.
    // Reports come on a later turn, so m_canCheckForUpdates stays false until the first one.
    m_updater->observeCanCheckForUpdates([self = QPointer<UpdateService>(this)](bool canCheck) {
        if (UpdateService* service = self.data(); service != nullptr) {
            service->m_canCheckForUpdates = canCheck;
            emit service->changed();
        }
    });
}

UpdateService::~UpdateService() = default;

void UpdateService::setAutomaticallyChecksForUpdates(bool enabled) {
    m_automaticallyChecks = enabled;
    emit changed();
    if (m_updater) {
        m_updater->setAutomaticallyChecksForUpdates(m_automaticallyChecks);
    }
}

void UpdateService::setAutomaticallyDownloadsUpdates(bool enabled) {
    m_automaticallyDownloads = enabled;
    emit changed();
    if (m_updater) {
        m_updater->setAutomaticallyDownloadsUpdates(m_automaticallyDownloads);
    }
}

QString UpdateService::notConfiguredText() {
    return "업데이트 피드 주소와 업데이트 공개 키가 아직 설정되지 않았습니다.";
}

QString UpdateService::statusText() const {
    if (!m_isConfigured) {
        return notConfiguredText();
    }
    return m_automaticallyChecks ? "업데이트를 자동으로 확인합니다." : "자동 확인이 꺼져 있습니다.";
}

UpdateService& UpdateServiceHolder::service() {
    if (!m_service) {
        m_service = m_make();
    }
    return *m_service;
}

std::unique_ptr<UpdateService> makeUpdateService(std::shared_ptr<SettingsDomain> settings, Executor& executor) {
    const BundleInfo& bundle = BundleInfo::main();
    auto prompts = std::make_shared<UpdateDialogs>();
    return std::make_unique<UpdateService>(bundle, [&bundle, settings = std::move(settings), prompts,
                                                    &executor](const UpdaterConfiguration& config) {
        FeedUpdaterOptions options;
        options.feedURL = config.feedURL;
        options.publicKey = config.publicKey;
        options.runningLabel = runningVersionLabel(bundle.lookup()).toStdString();
        options.runningBuild = bundle.string(BundleInfo::kBuildKey).value_or("");
        options.cacheFolder = defaultUpdateCacheFolder();
        return std::make_unique<FeedUpdater>(std::move(options), settings, prompts, executor, SystemClock::shared());
    });
}

} // namespace halvorin
