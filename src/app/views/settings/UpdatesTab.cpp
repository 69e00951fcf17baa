/*
 * Lays out the updates tab as two sections and keeps it a view of an UpdateService. The toggles
 * and the button write straight to the service, and the service's changed signal reaches refresh
 * only through the tab's RefreshCoalescer. The service is held through a QPointer, so every
 * handler and refresh first checks that it still exists and does nothing once it is gone.
 */
#include "views/settings/UpdatesTab.h"
#include "design/CheckBoxFrame.h"

#include "updates/UpdateService.h"
#include "updates/UpdateTexts.h"
#include "views/settings/SettingsForm.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace halvorin {

namespace {

// Builds a named checkbox with the shared frame treatment; the name is what lets tests find it.
QCheckBox* toggle(const char* name) {
    auto* box = new QCheckBox;
    box->setObjectName(name);
    useClearCheckBoxFrame(*box);
    return box;
}

} // namespace

UpdatesTab::UpdatesTab(UpdateService& service, BundleInfo::Lookup bundle, QWidget* parent)
    : QWidget(parent)
    , m_service(&service)
    , m_bundle(std::move(bundle))
    , m_version(new QLabel)
    , m_automaticallyChecks(toggle("automaticallyChecks"))
    , m_automaticallyDownloads(toggle("automaticallyDownloads"))
    , m_checkNow(new QPushButton(QString::fromUtf8("지금 업데이트 확인")))
    , m_status(new MinimalSettingsNote(QString(), Tone::secondary))
    , m_configurationNote(new MinimalSettingsNote(configurationNoteText(), Tone::tertiary)) {
    setObjectName("updatesTab");
    m_version->setObjectName("currentVersion");
    m_version->setTextFormat(Qt::PlainText);
    m_checkNow->setObjectName("checkNow");
    m_status->setObjectName("updateStatus");
    m_configurationNote->setObjectName("configurationNote");

    auto* updates = new MinimalSettingsSection(QString::fromUtf8("Halvorin 업데이트"), this);
    updates->add(new MinimalSettingsRow(QString::fromUtf8("현재 버전"), m_version));
    updates->add(new MinimalSettingsRow(QString::fromUtf8("자동으로 업데이트 확인"), m_automaticallyChecks));
    updates->add(new MinimalSettingsRow(QString::fromUtf8("업데이트 자동 다운로드"), m_automaticallyDownloads));
    updates->add(m_checkNow);
    // An untitled section for the status and the configuration note, spaced 30 below the
    // preferences.
    auto* status = new MinimalSettingsSection(QString(), this);
    status->add(m_status);
    status->add(m_configurationNote);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 12, 8, 12);
    layout->setSpacing(30);
    layout->addWidget(updates);
    layout->addWidget(status);
    layout->addStretch(1);

    // clicked fires only on user action, never on setChecked, so refresh pushing values in does
    // not write them back to the service.
    connect(m_automaticallyChecks, &QCheckBox::clicked, this, [this](bool on) {
        if (UpdateService* target = m_service.data(); target != nullptr) {
            target->setAutomaticallyChecksForUpdates(on);
        }
    });
    connect(m_automaticallyDownloads, &QCheckBox::clicked, this, [this](bool on) {
        if (UpdateService* target = m_service.data(); target != nullptr) {
            target->setAutomaticallyDownloadsUpdates(on);
        }
    });
    // A check by hand needs an updater controller; without one the click does nothing.
    connect(m_checkNow, &QPushButton::clicked, this, [this] {
        const UpdateService* target = m_service.data();
        if (Updater* updater = target != nullptr ? target->updaterController() : nullptr) {
            updater->checkForUpdates();
        }
    });
    // With this tab as the context object, the connection ends when the tab is destroyed.
    connect(&service, &UpdateService::changed, this, &UpdatesTab::scheduleRefresh);
    // Fills every control once at construction, instead of waiting for the first changed signal.
    refresh();
}

QString UpdatesTab::versionLabel(const BundleInfo::Lookup& bundle) {
    return runningVersionLabel(bundle);
}

QString UpdatesTab::configurationNoteText() {
    return QString::fromUtf8("릴리스 빌드에 업데이트 피드 주소(HALVORIN_INFO_UPDATE_FEED_URL)와 공개 "
                             "키(HALVORIN_INFO_UPDATE_PUBLIC_KEY)를 넣으면 업데이트가 저절로 켜집니다.");
}

void UpdatesTab::scheduleRefresh() {
    m_refreshCoalescer.request();
}

void UpdatesTab::refresh() {
    const UpdateService* current = m_service.data();
    if (current == nullptr) {
        return;
    }
    const UpdateService& service = *current;
    // Keeps the checkboxes silent while the service's values are pushed into them.
    const QSignalBlocker blockChecks(m_automaticallyChecks);
    const QSignalBlocker blockDownloads(m_automaticallyDownloads);
    m_version->setText(versionLabel(m_bundle));
    m_automaticallyChecks->setChecked(service.automaticallyChecksForUpdates());
    m_automaticallyChecks->setEnabled(service.isConfigured());
    m_automaticallyDownloads->setChecked(service.automaticallyDownloadsUpdates());
    // The downloads toggle is usable only when updates are configured and automatic checks are on.
    // For example, configured with checks off gives a disabled toggle.
    m_automaticallyDownloads->setEnabled(service.isConfigured() && service.automaticallyChecksForUpdates());
    m_checkNow->setEnabled(service.canCheckForUpdates());
    m_status->setText(service.statusText());
    // Unconfigured updates show the status in amber together with the configuration note;
    // configured updates show it in secondary with the note hidden.
    if (service.isConfigured()) {
        m_status->setTone(Tone::secondary);
    } else {
        m_status->setTone(Tone::amber);
    }
    m_configurationNote->setVisible(!service.isConfigured());
}

} // namespace halvorin
