/*
 * Builds and runs the collapsible editor for one server. The header line holds a disclosure arrow,
 * an accent dot, the name and host, and an enabled switch. Below it sits a hidden block of fields,
 * a connection-test diagnostic and buttons. The constructor builds the header, then fills
 * m_content with the fields, diagnostic and buttons, and finally calls showServer so every widget
 * reflects the given server. Each user change goes through edit, which copies m_server, applies
 * the change and hands the whole copy to onEdit. The row's own state changes only when the owner
 * calls showServer back. AccentSwatch is the small round button used to pick the accent.
 */
#include "views/settings/ServerEditorRow.h"

#include "design/CheckBoxFrame.h"
#include "design/Color.h"
#include "views/settings/SettingsGlyphs.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace halvorin {
namespace {

// Sets a field's text unless the user is typing in it.
void showText(QLineEdit* field, const QString& text) {
    // A focused field is skipped so the user's caret and half-typed text are not replaced by the
    // echo of their own edit. The equality test avoids a needless setText, which would move the
    // cursor. The blocker keeps connected slots from seeing this programmatic change.
    if (!field->hasFocus() && field->text() != text) {
        const QSignalBlocker blocker(field);
        field->setText(text);
    }
}

// Title for the grid's left column, in the secondary tone at the 12 px callout size.
ToneLabel* gridLabel(const QString& text, QWidget* parent) {
    auto* label = new ToneLabel(text, Tone::secondary, parent);
    label->setFont(settingsFont(SettingsTextStyle::callout));
    return label;
}

} // namespace

// Only the pointer is stored, so the string must outlive the swatch; the palette's string literals
// do. The hex text also becomes the accessible name.
AccentSwatch::AccentSwatch(const char* hex, QWidget* parent)
    : QAbstractButton(parent)
    , m_hex(hex) {
    setFixedSize(17, 17);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QString::fromLatin1(hex));
}

// Repaints only when the chosen state actually flips.
void AccentSwatch::setChosen(bool chosen) {
    if (m_chosen != chosen) {
        m_chosen = chosen;
        update();
    }
}

// Fills the whole 17 px circle with the swatch colour. When chosen, it draws a 2 px white ring on
// a rectangle inset by 1 px, so the stroke ends exactly at the widget's edge instead of being
// clipped.
void AccentSwatch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Color::hex(m_hex).qColor());
    const QRectF circle(0, 0, 17, 17);
    painter.drawEllipse(circle);
    if (m_chosen) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Qt::white, 2));
        painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
    }
}

ServerEditorRow::ServerEditorRow(const ServerConfiguration& server, Actions actions, QWidget* parent)
    : QWidget(parent)
    , m_server(server)
    , m_actions(std::move(actions)) {
    // Gives each row a distinct object name built from the server's id.
    setObjectName(QStringLiteral("serverRow-%1").arg(QString::fromStdString(server.id.uuidString())));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(0);
    layout->addWidget(buildHeader());
    m_content = new QWidget(this);
    m_content->setObjectName("serverRowContent");
    auto* content = new QVBoxLayout(m_content);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    content->addWidget(buildFields());
    content->addWidget(buildDiagnostic());
    content->addWidget(buildButtons());
    layout->addWidget(m_content);
    // Rows start collapsed. Only setExpanded shows the content, reached from the disclosure button
    // or a click on the header.
    m_content->setVisible(false);
    // Must run after every build step, because showServer touches widgets from the header, the
    // fields, the diagnostic and the buttons.
    showServer(server, ConnectionTestState::idle());
}

QWidget* ServerEditorRow::buildHeader() {
    auto* header = new QWidget(this);
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    m_disclosure = new QToolButton(header);
    m_disclosure->setObjectName("disclosureButton");
    m_disclosure->setAutoRaise(true);
    m_disclosure->setArrowType(Qt::RightArrow);
    m_disclosure->setFixedSize(16, 16);
    // The tool button accepts its own mouse release, so one click on the arrow is not also seen by
    // the header's event filter and toggled twice.
    connect(m_disclosure, &QToolButton::clicked, this, [this] { setExpanded(!m_expanded); });
    m_accentDot = new ColorDot(9, header);
    m_accentDot->setObjectName("accentDot");
    auto* names = new QWidget(header);
    auto* nameLayout = new QVBoxLayout(names);
    nameLayout->setContentsMargins(0, 0, 0, 0);
    nameLayout->setSpacing(2);
    m_nameLabel = new ToneLabel({}, Tone::primary, names);
    m_nameLabel->setObjectName("nameLabel");
    QFont nameFont = settingsFont(SettingsTextStyle::subheadline);
    nameFont.setWeight(QFont::DemiBold);
    m_nameLabel->setFont(nameFont);
    m_hostLabel = new ToneLabel({}, Tone::secondary, names);
    m_hostLabel->setObjectName("hostLabel");
    m_hostLabel->setFont(monospacedDigits(settingsFont(SettingsTextStyle::caption)));
    nameLayout->addWidget(m_nameLabel);
    nameLayout->addWidget(m_hostLabel);
    m_enabled = new QCheckBox(header);
    m_enabled->setObjectName("enabledToggle");
    useClearCheckBoxFrame(*m_enabled);
    // clicked fires only on user interaction, not on setChecked, so showServer updating the switch
    // never comes back as an edit.
    connect(m_enabled, &QCheckBox::clicked, this,
            [this](bool on) { edit([on](ServerConfiguration& server) { server.isEnabled = on; }); });
    layout->addWidget(m_disclosure);
    layout->addWidget(m_accentDot);
    layout->addWidget(names);
    layout->addStretch(1);
    layout->addWidget(m_enabled);
    // A click anywhere on the label line, but on the switch, opens or closes the row.
    header->installEventFilter(this);
    header->setCursor(Qt::PointingHandCursor);
    return header;
}

// Lays out a two-column grid: titles in column 0, and controls left-aligned in column 1, which
// takes all extra width. Name and host send an edit on every keystroke; the port is sent only when
// editing finishes.
QWidget* ServerEditorRow::buildFields() {
    auto* fields = new QWidget(m_content);
    auto* grid = new QGridLayout(fields);
    grid->setContentsMargins(0, 10, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    const auto makeField = [&](const char* name, const QString& prompt) {
        auto* field = new QLineEdit(fields);
        field->setObjectName(name);
        field->setPlaceholderText(prompt);
        field->setFont(settingsFont(SettingsTextStyle::callout));
        return field;
    };
    m_nameField = makeField("displayNameField", QStringLiteral("NVIDIA RTX A6000"));
    m_hostField = makeField("sshHostField", QStringLiteral("user@hostname 또는 SSH 별칭"));
    m_portField = makeField("portField", QStringLiteral("22"));
    m_portField->setFixedWidth(90);
    // textEdited is emitted for typing but not for setText, so showText never triggers an edit.
    // Each keystroke sends a whole edited server through onEdit.
    connect(m_nameField, &QLineEdit::textEdited, this, [this](const QString& text) {
        edit([&](ServerConfiguration& server) { server.displayName = text.toStdString(); });
    });
    connect(m_hostField, &QLineEdit::textEdited, this, [this](const QString& text) {
        edit([&](ServerConfiguration& server) { server.sshHost = text.toStdString(); });
    });
    // Parsed only on Return or focus loss, so intermediate text is never stored as a port.
    connect(m_portField, &QLineEdit::editingFinished, this, [this] { commitPort(); });

    auto* swatches = new QWidget(fields);
    auto* swatchLayout = new QHBoxLayout(swatches);
    swatchLayout->setContentsMargins(0, 0, 0, 0);
    swatchLayout->setSpacing(8);
    // One swatch per palette entry, in palette order. The lambda captures the pointer to the
    // palette literal, and that literal becomes the server's accent.
    for (const char* hex : kServerAccentPalette) {
        auto* swatch = new AccentSwatch(hex, swatches);
        swatch->setObjectName(QStringLiteral("swatch-%1").arg(QLatin1String(hex)));
        connect(swatch, &QAbstractButton::clicked, this,
                [this, hex] { edit([hex](ServerConfiguration& server) { server.accentHex = hex; }); });
        m_swatches.push_back(swatch);
        swatchLayout->addWidget(swatch);
    }
    swatchLayout->addStretch(1);

    // Rows 0 to 3 in this order: name, host, port, accent swatches.
    int row = 0;
    for (const auto& [label, control] :
         std::initializer_list<std::pair<QString, QWidget*>>{{QStringLiteral("표시 이름"), m_nameField},
                                                             {QStringLiteral("SSH 호스트"), m_hostField},
                                                             {QStringLiteral("포트"), m_portField},
                                                             {QStringLiteral("강조 색상"), swatches}}) {
        grid->addWidget(gridLabel(label, fields), row, 0);
        grid->addWidget(control, row, 1, Qt::AlignLeft);
        ++row;
    }
    // Column 1 takes all spare width; the 300 px minimums below keep the name and host fields wide
    // even in a narrow window.
    grid->setColumnStretch(1, 1);
    m_nameField->setMinimumWidth(300);
    m_hostField->setMinimumWidth(300);
    return fields;
}

// An icon at the top left sits beside a stretching column of title, detail and suggestion, all
// word-wrapped. showDiagnostic fills the block and decides whether it is visible.
QWidget* ServerEditorRow::buildDiagnostic() {
    m_diagnostic = new QWidget(m_content);
    m_diagnostic->setObjectName("diagnostic");
    auto* layout = new QHBoxLayout(m_diagnostic);
    layout->setContentsMargins(0, 10, 0, 0);
    layout->setSpacing(8);
    m_diagnosticIcon = new QLabel(m_diagnostic);
    m_diagnosticIcon->setObjectName("diagnosticIcon");
    auto* texts = new QWidget(m_diagnostic);
    auto* textLayout = new QVBoxLayout(texts);
    textLayout->setContentsMargins(0, 0, 0, 0);
    textLayout->setSpacing(3);
    m_diagnosticTitle = new ToneLabel({}, Tone::primary, texts);
    m_diagnosticTitle->setObjectName("diagnosticTitle");
    QFont titleFont = settingsFont(SettingsTextStyle::caption);
    titleFont.setWeight(QFont::DemiBold);
    m_diagnosticTitle->setFont(titleFont);
    m_diagnosticDetail = new ToneLabel({}, Tone::secondary, texts);
    m_diagnosticDetail->setObjectName("diagnosticDetail");
    m_diagnosticDetail->setFont(monospacedDigits(settingsFont(SettingsTextStyle::caption2)));
    m_diagnosticSuggestion = new ToneLabel({}, Tone::tertiary, texts);
    m_diagnosticSuggestion->setObjectName("diagnosticSuggestion");
    m_diagnosticSuggestion->setFont(settingsFont(SettingsTextStyle::caption2));
    for (ToneLabel* label : {m_diagnosticTitle, m_diagnosticDetail, m_diagnosticSuggestion}) {
        label->setWordWrap(true);
        textLayout->addWidget(label);
    }
    layout->addWidget(m_diagnosticIcon, 0, Qt::AlignTop);
    layout->addWidget(texts, 1);
    return m_diagnostic;
}

QWidget* ServerEditorRow::buildButtons() {
    auto* buttons = new QWidget(m_content);
    auto* layout = new QHBoxLayout(buttons);
    layout->setContentsMargins(0, 8, 0, 0);
    m_testButton = new ToneButton(QStringLiteral("연결 테스트"), Tone::primary, buttons);
    m_testButton->setObjectName("testButton");
    m_testButton->setDisabledTone(Tone::tertiary);
    m_testButton->setIcon(settingsIcon(SettingsGlyph::network, Tone::primary));
    m_testButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(m_testButton, &QToolButton::clicked, this, [this] {
        if (m_actions.onTest) {
            m_actions.onTest();
        }
    });
    m_testing = new QProgressBar(buttons);
    m_testing->setObjectName("testingIndicator");
    // A 0..0 range makes the bar indeterminate, showing a busy animation rather than a percentage.
    // showDiagnostic shows it only while a test runs.
    m_testing->setRange(0, 0);
    m_testing->setTextVisible(false);
    m_testing->setFixedSize(60, 6);
    auto* remove = new ToneButton(QStringLiteral("서버 삭제"), Tone::red, buttons);
    remove->setObjectName("deleteServerButton");
    connect(remove, &QToolButton::clicked, this, [this] {
        if (m_actions.onDelete) {
            m_actions.onDelete();
        }
    });
    layout->addWidget(m_testButton);
    layout->addWidget(m_testing);
    layout->addStretch(1);
    layout->addWidget(remove);
    return buttons;
}

// m_server is stored first because showDiagnostic reads its sshHost to enable the test button, and
// every later edit starts from this copy.
void ServerEditorRow::showServer(const ServerConfiguration& server, const ConnectionTestState& diagnostic) {
    m_server = server;
    m_accentDot->setColor(Color::hex(server.accentHex).qColor());
    m_nameLabel->setText(QString::fromStdString(server.displayName));
    m_hostLabel->setText(QString::fromStdString(server.sshHost));
    {
        // Blocked so that no listener of the switch treats this update as a change.
        const QSignalBlocker blocker(m_enabled);
        m_enabled->setChecked(server.isEnabled);
    }
    showText(m_nameField, QString::fromStdString(server.displayName));
    showText(m_hostField, QString::fromStdString(server.sshHost));
    // Text that did not parse stays in the field until the stored port itself changes.
    if (!m_shownPort || *m_shownPort != server.port) {
        // Formatted in the default locale, so 2222 may appear with a group separator, such as
        // "2,222". commitPort parses with the same locale, so the text reads back to the same
        // number.
        showText(m_portField, QLocale().toString(qlonglong(server.port)));
        if (!m_portField->hasFocus()) {
            // Recorded only once the field really shows the value. If the port changes while the
            // user is typing, the next showServer after focus leaves writes it again.
            m_shownPort = server.port;
        }
    }
    // A swatch is ringed when the server's accentHex equals its hex; an accent outside the palette
    // rings none.
    for (AccentSwatch* swatch : m_swatches) {
        swatch->setChosen(server.accentHex == swatch->hex());
    }
    showDiagnostic(diagnostic);
}

// While a test runs, the test button is hidden and the progress bar is shown. Otherwise the button
// is enabled only when the host is non-empty. The diagnostic block appears only when the state
// carries a result. It then shows a green check or an amber warning, the title and detail, and a
// suggestion line only when one exists.
void ServerEditorRow::showDiagnostic(const ConnectionTestState& state) {
    const bool testing = state.kind() == ConnectionTestState::Kind::testing;
    m_testing->setVisible(testing);
    m_testButton->setText(testing ? QString() : QStringLiteral("연결 테스트"));
    m_testButton->setToolButtonStyle(testing ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    m_testButton->setVisible(!testing);
    m_testButton->setEnabled(!testing && !m_server.sshHost.empty());
    const auto& result = state.diagnostic();
    m_diagnostic->setVisible(result.has_value());
    if (!result) {
        return;
    }
    m_diagnosticIcon->setPixmap(
        settingsIcon(result->isSuccess ? SettingsGlyph::checkmarkCircle : SettingsGlyph::warningTriangle,
                     result->isSuccess ? Tone::green : Tone::amber)
            .pixmap(14, 14));
    m_diagnosticTitle->setText(QString::fromStdString(result->title));
    m_diagnosticDetail->setText(QString::fromStdString(result->detail));
    m_diagnosticSuggestion->setVisible(result->suggestion.has_value());
    // value_or clears the text left over from an earlier result that had a suggestion.
    m_diagnosticSuggestion->setText(QString::fromStdString(result->suggestion.value_or("")));
}

// Installed only on the header. A left-button release toggles the row and is consumed; every other
// event continues to the default handling.
bool ServerEditorRow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        setExpanded(!m_expanded);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ServerEditorRow::setExpanded(bool expanded) {
    m_expanded = expanded;
    m_disclosure->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    m_content->setVisible(expanded);
}

// Works on a copy: m_server stays as last shown until the owner calls showServer. With no onEdit
// set, an edit has no effect at all.
void ServerEditorRow::edit(const std::function<void(ServerConfiguration&)>& change) {
    ServerConfiguration edited = m_server;
    change(edited);
    if (m_actions.onEdit) {
        m_actions.onEdit(edited);
    }
}

void ServerEditorRow::commitPort() {
    bool parsed = false;
    // Example: "2,222" in an English locale parses to 2222 and is sent. "abc" fails to parse. The
    // port already stored sends nothing.
    const qlonglong port = QLocale().toLongLong(m_portField->text(), &parsed);
    // Text that is not an integer leaves the stored port as it is.
    if (parsed && port != m_server.port) {
        edit([port](ServerConfiguration& server) { server.port = port; });
    }
}

// Paints only a 1 px rule along the bottom edge, in the text colour at alpha 0.45 × 0.25 ≈ 0.11.
// The row draws no background of its own.
void ServerEditorRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor rule = palette().color(QPalette::WindowText);
    rule.setAlphaF(0.45f * 0.25f);
    painter.fillRect(QRect(0, height() - 1, width(), 1), rule);
}

} // namespace halvorin
