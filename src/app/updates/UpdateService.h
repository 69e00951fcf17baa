#pragma once

#include "BundleInfo.h"
#include "updates/Updater.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halvorin {

class Executor;
class SettingsDomain;

// What the updater is made from: the bundle's feed address and public key.
struct UpdaterConfiguration {
    std::string feedURL;
    std::string publicKey;
};

// The program's one contact with its updater. It decides once, from the bundle, whether updates are configured, and
// only then makes the updater and starts it; it mirrors whether a check started by the user can begin now, and
// carries the updater's two automatic preferences. Lives on the thread of the user interface.
class UpdateService final : public QObject {
    Q_OBJECT

public:
    using UpdaterFactory = std::function<std::unique_ptr<Updater>(const UpdaterConfiguration&)>;

    // A feed address that starts with "https://" (exactly, untrimmed) and a key of at least one character.
    static bool isConfiguredBy(const std::optional<std::string>& feedURL, const std::optional<std::string>& publicKey);

    UpdateService(const BundleInfo& bundle, const UpdaterFactory& makeUpdater);
    ~UpdateService() override;

    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    bool isConfigured() const { return m_isConfigured; }
    bool automaticallyChecksForUpdates() const { return m_automaticallyChecks; }
    // Every assignment is handed to the updater, also one that keeps the value.
    void setAutomaticallyChecksForUpdates(bool enabled);
    bool automaticallyDownloadsUpdates() const { return m_automaticallyDownloads; }
    void setAutomaticallyDownloadsUpdates(bool enabled);
    // Present only when configured; a check started by the user goes through it.
    Updater* updaterController() const { return m_updater.get(); }
    QString statusText() const;

    static QString notConfiguredText();

signals:
    // After any of the values above changed.
    void changed();

private:
    bool m_canCheckForUpdates = false;
    bool m_isConfigured = false;
    bool m_automaticallyChecks = false;
    bool m_automaticallyDownloads = false;
    std::unique_ptr<Updater> m_updater;
};

// Makes the service the first time it is needed and keeps it; every later call returns the same one.
class UpdateServiceHolder {
public:
    explicit UpdateServiceHolder(std::function<std::unique_ptr<UpdateService>()> make)
        : m_make(std::move(make)) {}

    UpdateService& service();
    bool hasService() const { return m_service != nullptr; }

private:
    std::function<std::unique_ptr<UpdateService>()> m_make;
    std::unique_ptr<UpdateService> m_service;
};

// The program's service: its updater reads the feed named in the program's own bundle, keeps its preferences in
// `settings`, saves packages in the cache folder and shows its dialogs as windows of their own.
std::unique_ptr<UpdateService> makeUpdateService(std::shared_ptr<SettingsDomain> settings, Executor& executor);

} // namespace halvorin
