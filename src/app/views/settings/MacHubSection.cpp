/*
 * Builds the hub block of the general settings page and keeps it in step with the store: the login
 * and sleep toggles, the mobile sync status line, the pairing-code row, and the sync and
 * test-alert commands. User actions call DashboardStore setters or commands directly. refresh
 * reads the store and the monitoring state back into the widgets, with the toggles' signals
 * blocked. Store changes reach refresh through m_refresh. The pairing field reformats itself on
 * each edit, and the connect button is enabled only when the normalised code has
 * kMobilePairingCodeLength characters.
 */
#include "views/settings/MacHubSection.h"
#include "design/CheckBoxFrame.h"

#include "DashboardStore.h"
#include "views/settings/MobilePairingCode.h"
#include "views/settings/SettingsGlyphs.h"

#include "views/menubar/MenuBarRules.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace halvorin {
namespace {

// Shows a note with the message while there is one.
void showNote(MinimalSettingsNote* note, const std::optional<std::string>& message) {
    // Visibility follows the optional itself: an engaged but empty message still shows the note,
    // and a missing one hides it and clears its text.
    note->setVisible(message.has_value());
    note->setText(message ? QString::fromStdString(*message) : QString());
}

// Installs a zero-margin horizontal layout with the given spacing on row; the caller adds the
// widgets.
QHBoxLayout* horizontalRow(QWidget* row, int spacing) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

} // namespace

// The build methods run in the order their parts appear down the section, since each adds its
// widgets to the section's column as it goes.
MacHubSection::MacHubSection(DashboardStore& store, QWidget* parent)
    : MinimalSettingsSection(QStringLiteral("Mac 허브"), parent)
    , m_store(store)
    , m_refresh(this, [this] { refresh(); }) {
    setObjectName("macHubSection");
    buildToggles();
    buildStatusLine();
    auto* hint =
        new ToneLabel(QStringLiteral("iPhone·Android 앱에서 ‘Mac 연결 시작’을 누른 뒤 복사된 코드를 붙여넣으세요."),
                      Tone::secondary, this);
    hint->setFont(settingsFont(SettingsTextStyle::caption));
    add(hint);
    buildPairingRow();
    buildCommandRow();
    // The diagnostic note starts empty; refresh sets its text, visibility and tone.
    m_diagnosticNote = new MinimalSettingsNote({}, Tone::teal, this);
    m_diagnosticNote->setObjectName("cloudDiagnosticNote");
    add(m_diagnosticNote);
    add(new MinimalSettingsNote(QStringLiteral("창을 닫아도 메뉴 막대 앱이 실행 중이면 수집을 계속합니다."),
                                Tone::secondary, this));
    // The first refresh runs only after every widget exists, because it touches all of them.
    connect(&store, &DashboardStore::changed, this, [this] { m_refresh.request(); });
    refresh();
}

void MacHubSection::buildToggles() {
    m_launchAtLogin = new QCheckBox(this);
    m_launchAtLogin->setObjectName("launchAtLoginToggle");
    useClearCheckBoxFrame(*m_launchAtLogin);
    // The switch follows what the system answers, not the click: the store sets the value from the outcome.
    connect(m_launchAtLogin, &QCheckBox::clicked, this, [this](bool checked) { m_store.setLaunchAtLogin(checked); });
    add(new MinimalSettingsRow(QStringLiteral("로그인할 때 Halvorin 시작"), m_launchAtLogin, this));

    // Like the login toggle, this one only calls its setter on click; refresh sets its checked
    // state from the store.
    m_preventSleep = new QCheckBox(this);
    m_preventSleep->setObjectName("preventSleepToggle");
    useClearCheckBoxFrame(*m_preventSleep);
    connect(m_preventSleep, &QCheckBox::clicked, this,
            [this](bool checked) { m_store.setPreventSleepWhileActive(checked); });
    add(new MinimalSettingsRow(QStringLiteral("활성 실험 중 잠자기 방지"), m_preventSleep, this));

    // The notice row, a moon icon and teal text followed by a stretch, is shown only while the
    // monitoring state says sleep is being prevented.
    m_sleepNotice = new QWidget(this);
    m_sleepNotice->setObjectName("preventingSleepNotice");
    auto* notice = horizontalRow(m_sleepNotice, 5);
    auto* moon = new QLabel(m_sleepNotice);
    moon->setPixmap(settingsIcon(SettingsGlyph::moon, Tone::teal).pixmap(11, 11));
    auto* noticeText =
        new ToneLabel(QStringLiteral("활성 작업을 위해 잠자기를 방지하고 있습니다."), Tone::teal, m_sleepNotice);
    noticeText->setFont(settingsFont(SettingsTextStyle::caption));
    notice->addWidget(moon);
    notice->addWidget(noticeText);
    notice->addStretch(1);
    add(m_sleepNotice);

    // The login-item and storage notes start empty; refresh shows each one only while the store or
    // the state has a message for it.
    m_loginItemNote = new MinimalSettingsNote({}, Tone::amber, this);
    m_loginItemNote->setObjectName("loginItemNote");
    add(m_loginItemNote);
    m_storageNote = new MinimalSettingsNote({}, Tone::amber, this);
    m_storageNote->setObjectName("storageNote");
    add(m_storageNote);
}

void MacHubSection::buildStatusLine() {
    auto* line = new QWidget(this);
    auto* layout = horizontalRow(line, 8);
    // The dot, title and sync state sit at the leading edge; the stretch pushes the pending count
    // to the trailing edge.
    m_syncDot = new ColorDot(6, line);
    m_syncDot->setObjectName("syncDot");
    auto* title = new ToneLabel(QStringLiteral("모바일 동기화"), Tone::primary, line);
    QFont titleFont = settingsFont(SettingsTextStyle::subheadline);
    titleFont.setWeight(QFont::Medium);
    title->setFont(titleFont);
    m_syncStateText = new ToneLabel({}, Tone::secondary, line);
    m_syncStateText->setObjectName("syncStateText");
    m_syncStateText->setFont(settingsFont(SettingsTextStyle::caption));
    m_pendingText = new ToneLabel({}, Tone::secondary, line);
    m_pendingText->setObjectName("pendingCountText");
    m_pendingText->setFont(settingsFont(SettingsTextStyle::caption));
    layout->addWidget(m_syncDot);
    layout->addWidget(title);
    layout->addWidget(m_syncStateText);
    layout->addStretch(1);
    layout->addWidget(m_pendingText);
    add(line);

    // Shown only while the sync state is unavailable, and then it carries that state's message.
    m_unavailableNote = new MinimalSettingsNote({}, Tone::amber, this);
    m_unavailableNote->setObjectName("syncUnavailableNote");
    add(m_unavailableNote);
}

void MacHubSection::buildPairingRow() {
    auto* row = new QWidget(this);
    auto* layout = horizontalRow(row, 16);

    // The field and the hairline under it share a zero-spacing column 180 pixels wide, so the rule
    // is drawn directly under the text.
    auto* fieldBox = new QWidget(row);
    auto* fieldLayout = new QVBoxLayout(fieldBox);
    fieldLayout->setContentsMargins(0, 0, 0, 0);
    fieldLayout->setSpacing(0);
    m_pairingField = new QLineEdit(fieldBox);
    m_pairingField->setObjectName("pairingCodeField");
    m_pairingField->setAccessibleName(QStringLiteral("연결 코드"));
    m_pairingField->setPlaceholderText(QStringLiteral("ABCD-EFGH-JKLM"));
    m_pairingField->setFrame(false);
    // 5 pixels above and below the text, 2 of which Fusion keeps around every line edit for a frame.
    m_pairingField->setTextMargins(0, 3, 0, 3);
    QFont fieldFont = monospacedDigits(settingsFont(SettingsTextStyle::body));
    fieldFont.setWeight(QFont::Medium);
    m_pairingField->setFont(fieldFont);
    // No field box of its own, only the rule below it: the base is clear, and every other colour stays the palette's,
    // so that a change of theme reaches the field as it reaches every other one.
    QPalette clearBase;
    clearBase.setColor(QPalette::Base, Qt::transparent);
    m_pairingField->setPalette(clearBase);
    fieldLayout->addWidget(m_pairingField);
    fieldLayout->addWidget(new HairlineRule(fieldBox));
    fieldBox->setFixedWidth(180);
    // textEdited fires only for the user's typing, not for setText, so reformatting the text
    // inside its own handler does not set it off again.
    connect(m_pairingField, &QLineEdit::textEdited, this, [this] { reformatPairingField(); });
    // Return in the field and the connect button both go to connectMobile, which checks the length
    // again itself.
    connect(m_pairingField, &QLineEdit::returnPressed, this, [this] { connectMobile(); });

    auto* paste = new ToneButton(QStringLiteral("붙여넣기"), Tone::secondary, row);
    paste->setObjectName("pasteButton");
    paste->setIcon(settingsIcon(SettingsGlyph::clipboard));
    paste->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(paste, &QToolButton::clicked, this, [this] { pasteMobilePairingCode(); });

    m_connectButton = new ToneButton(QStringLiteral("연결"), Tone::teal, row);
    m_connectButton->setObjectName("connectButton");
    m_connectButton->setDisabledTone(Tone::secondary);
    QFont connectFont = m_connectButton->font();
    connectFont.setWeight(QFont::DemiBold);
    m_connectButton->setFont(connectFont);
    connect(m_connectButton, &QToolButton::clicked, this, [this] { connectMobile(); });

    auto* unpair = new ToneButton(QStringLiteral("해제"), Tone::secondary, row);
    unpair->setObjectName("unpairButton");
    // Unpair leaves the field as it is and calls the store directly.
    connect(unpair, &QToolButton::clicked, this, [this] { m_store.unpairMobile(); });

    layout->addWidget(fieldBox);
    layout->addWidget(paste);
    layout->addWidget(m_connectButton);
    layout->addWidget(unpair);
    layout->addStretch(1);
    add(row);
    // Sets the connect button's first state from the empty field.
    updateConnectButton();
}

void MacHubSection::buildCommandRow() {
    auto* row = new QWidget(this);
    auto* layout = horizontalRow(row, 22);
    // Each command becomes a caption-font button with an 11-pixel icon beside its text, added from
    // left to right; action is generic so each lambda keeps its own type.
    const auto addCommand = [&](const char* name, const QString& text, SettingsGlyph glyph, auto action) {
        auto* button = new ToneButton(text, Tone::secondary, row);
        button->setObjectName(name);
        button->setFont(settingsFont(SettingsTextStyle::caption));
        button->setIcon(settingsIcon(glyph));
        button->setIconSize(QSize(11, 11));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        connect(button, &QToolButton::clicked, this, action);
        layout->addWidget(button);
    };
    addCommand("syncNowButton", QStringLiteral("지금 동기화"), SettingsGlyph::circleArrows,
               [this] { m_store.syncCloudNow(); });
    addCommand("testAlertButton", QStringLiteral("테스트 알림"), SettingsGlyph::bellBadge,
               [this] { m_store.sendTestIPhoneAlert(); });
    layout->addStretch(1);
    add(row);
}

void MacHubSection::refresh() {
    // The state is read once, and every field used below comes from that one result.
    const auto state = m_store.monitoring().state();
    {
        const QSignalBlocker blockLogin(m_launchAtLogin);
        const QSignalBlocker blockSleep(m_preventSleep);
        m_launchAtLogin->setChecked(m_store.launchAtLogin());
        m_preventSleep->setChecked(m_store.preventSleepWhileActive());
    }
    m_sleepNotice->setVisible(state->isPreventingSleep);
    showNote(m_loginItemNote, m_store.loginItemErrorMessage());
    showNote(m_storageNote, state->storageErrorMessage);

    // Unavailable sync turns the dot, the state text and the diagnostic note amber; any other kind
    // keeps them teal and secondary.
    const bool unavailable = state->cloudSyncState.kind() == CloudSyncState::Kind::unavailable;
    m_syncDot->setTone(unavailable ? Tone::amber : Tone::teal);
    m_syncStateText->setText(menubar::syncStateText(state->cloudSyncState));
    m_syncStateText->setTone(unavailable ? Tone::amber : Tone::secondary);
    // The pending count shows only for one or more items; zero hides it, though its text is still
    // set.
    m_pendingText->setVisible(state->cloudPendingItemCount >= 1);
    m_pendingText->setText(QStringLiteral("전송 대기 %1").arg(state->cloudPendingItemCount));
    // The unavailable note gets the sync state's message only for the unavailable kind; otherwise
    // nullopt hides it.
    showNote(m_unavailableNote, unavailable ? std::optional(state->cloudSyncState.message()) : std::nullopt);
    showNote(m_diagnosticNote, state->cloudDiagnosticMessage);
    m_diagnosticNote->setTone(unavailable ? Tone::amber : Tone::teal);
}

// Replaces the text with its formatted form and keeps the cursor after the same code character.
void MacHubSection::reformatPairingField() {
    const QString text = m_pairingField->text();
    const QString formatted = formattedMobilePairingCode(text);
    if (formatted != text) {
        // The cursor stays after the same code character it followed.
        const qsizetype kept = normalizedMobilePairingCode(text.left(m_pairingField->cursorPosition())).size();
        m_pairingField->setText(formatted);
        // The position adds one separator for each full group of four before the cursor: kept 4
        // gives 4, just before the first separator; kept 5 gives 5 + 1 = 6; kept 9 gives 9 + 2 =
        // 11.
        m_pairingField->setCursorPosition(int(kept == 0 ? 0 : kept + (kept - 1) / 4));
    }
    // The button follows the text whether or not reformatting changed it.
    updateConnectButton();
}

void MacHubSection::updateConnectButton() {
    // Enabled exactly when the normalised field text has the full code length.
    m_connectButton->setEnabled(normalizedMobilePairingCode(m_pairingField->text()).size() == kMobilePairingCodeLength);
}

void MacHubSection::connectMobile() {
    const QString code = m_pairingField->text();
    // A code that is too short or too long does nothing, which covers Return pressed in an
    // incomplete field.
    if (normalizedMobilePairingCode(code).size() != kMobilePairingCodeLength) {
        return;
    }
    // The grouped form goes as typed; the transport normalises it again.
    m_store.monitoring().pairMobile(code.toStdString(), [field = QPointer<QLineEdit>(m_pairingField), this](bool ok) {
        // The QPointer guard skips the clearing when the field was destroyed before the pairing
        // answered; a failure leaves the typed code in place for the user to correct.
        if (ok && field) {
            field->clear();
            updateConnectButton();
        }
    });
}

void MacHubSection::pasteMobilePairingCode() {
    // The clipboard text is normalised before the length check, and text of the wrong length
    // leaves the field as it was.
    const QString code = normalizedMobilePairingCode(QGuiApplication::clipboard()->text());
    if (code.size() != kMobilePairingCodeLength) {
        return;
    }
    // setText does not emit textEdited, so the connect button is updated explicitly below.
    m_pairingField->setText(formattedMobilePairingCode(code));
    updateConnectButton();
}

} // namespace halvorin
