#pragma once

#include "views/settings/SettingsForm.h"

class QCheckBox;
class QLineEdit;

namespace halvorin {

class DashboardStore;

// The hub's own settings inside the general tab: the login item, sleep prevention, the state of the mobile sync,
// pairing by code, and the sync and test-alert commands. The typed pairing code lives in the field as long as the
// settings window does.
class MacHubSection final : public MinimalSettingsSection {
    Q_OBJECT

public:
    MacHubSection(DashboardStore& store, QWidget* parent = nullptr);

    // Reads every value anew from the store and the coordinator's published state.
    void refresh();

    // Pairs with the code in the field when it holds 12 valid characters; a success empties the field.
    void connectMobile();
    // Fills the field from the clipboard's text when that yields 12 valid characters; never connects.
    void pasteMobilePairingCode();

private:
    void buildToggles();
    void buildStatusLine();
    void buildPairingRow();
    void buildCommandRow();
    void reformatPairingField();
    void updateConnectButton();

    DashboardStore& m_store;
    RefreshCoalescer m_refresh;
    QCheckBox* m_launchAtLogin = nullptr;
    QCheckBox* m_preventSleep = nullptr;
    QWidget* m_sleepNotice = nullptr;
    MinimalSettingsNote* m_loginItemNote = nullptr;
    MinimalSettingsNote* m_storageNote = nullptr;
    ColorDot* m_syncDot = nullptr;
    ToneLabel* m_syncStateText = nullptr;
    ToneLabel* m_pendingText = nullptr;
    MinimalSettingsNote* m_unavailableNote = nullptr;
    QLineEdit* m_pairingField = nullptr;
    ToneButton* m_connectButton = nullptr;
    MinimalSettingsNote* m_diagnosticNote = nullptr;
};

} // namespace halvorin
