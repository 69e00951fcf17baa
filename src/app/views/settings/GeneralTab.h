#pragma once

#include "views/settings/SettingsForm.h"

#include <QScrollArea>

#include <functional>

class QCheckBox;
class QComboBox;
class QSlider;

namespace halvorin {

class DashboardStore;
class MacHubSection;

// Asks the user whether to delete all monitoring data; true to go ahead.
using ConfirmDataDeletion = std::function<bool(QWidget* parent)>;
// The application's confirmation: a message box with the destructive action and a cancel button.
bool confirmDataDeletionWithMessageBox(QWidget* parent);

// Display, monitoring, hub, mini metrics, card size, SSH and privacy settings. Every control writes the store only
// when the user acts on it and shows the store's value otherwise.
class GeneralTab final : public QScrollArea {
    Q_OBJECT

public:
    GeneralTab(DashboardStore& store, ConfirmDataDeletion confirm, QWidget* parent = nullptr);

    void refresh();
    MacHubSection* macHubSection() const { return m_macHub; }

private:
    QWidget* buildDisplaySection();
    QWidget* buildMonitoringSection();
    QWidget* buildMiniMetricSection();
    QWidget* buildCardSection();
    QWidget* buildSSHSection();
    QWidget* buildPrivacySection();
    void confirmDeletion();

    DashboardStore& m_store;
    ConfirmDataDeletion m_confirm;
    RefreshCoalescer m_refresh;
    QComboBox* m_appearance = nullptr;
    QCheckBox* m_alwaysOnTop = nullptr;
    QComboBox* m_layoutMode = nullptr;
    QCheckBox* m_automaticLayout = nullptr;
    QSlider* m_pollInterval = nullptr;
    ToneLabel* m_pollIntervalText = nullptr;
    MacHubSection* m_macHub = nullptr;
    QComboBox* m_primaryMetric = nullptr;
    QComboBox* m_secondaryMetric = nullptr;
    QSlider* m_cardScale = nullptr;
    ToneLabel* m_cardScaleText = nullptr;
    ToneButton* m_resetCardScale = nullptr;
};

} // namespace halvorin
