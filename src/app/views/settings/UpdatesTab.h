#pragma once

#include "BundleInfo.h"
#include "design/RefreshCoalescer.h"

#include <QPointer>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace halvorin {

class MinimalSettingsNote;
class UpdateService;

// The settings window's updates tab: the running version, the two automatic preferences, a check started by hand and
// whether updates are configured. It shows the update service and keeps no state of its own.
class UpdatesTab final : public QWidget {
    Q_OBJECT

public:
    UpdatesTab(UpdateService& service, BundleInfo::Lookup bundle, QWidget* parent = nullptr);

    // "<short version> (<build>)", with "개발" and "—" for a missing entry.
    static QString versionLabel(const BundleInfo::Lookup& bundle);
    static QString configurationNoteText();

private:
    void scheduleRefresh();
    void refresh();

    QPointer<UpdateService> m_service;
    BundleInfo::Lookup m_bundle;
    QLabel* m_version;
    QCheckBox* m_automaticallyChecks;
    QCheckBox* m_automaticallyDownloads;
    QPushButton* m_checkNow;
    MinimalSettingsNote* m_status;
    MinimalSettingsNote* m_configurationNote;
    RefreshCoalescer m_refreshCoalescer{this, [this] {
                                            refresh();
                                        }};
};

} // namespace halvorin
