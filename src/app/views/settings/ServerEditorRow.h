#pragma once

#include "ConnectionTest.h"
#include "core/Model.h"
#include "views/settings/SettingsForm.h"

#include <QAbstractButton>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

class QCheckBox;
class QLineEdit;
class QProgressBar;

namespace halvorin {

// The accents a server can take, in the order the editor offers them.
inline constexpr std::array<const char*, 5> kServerAccentPalette = {"62D4C5", "8AA4FF", "A78BFA", "FFB347", "FF6B6B"};

// One accent swatch: a filled circle, ringed in white while it is the server's accent.
class AccentSwatch final : public QAbstractButton {
    Q_OBJECT

public:
    AccentSwatch(const char* hex, QWidget* parent = nullptr);
    const char* hex() const { return m_hex; }
    void setChosen(bool chosen);
    bool isChosen() const { return m_chosen; }
    QSize sizeHint() const override { return QSize(17, 17); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const char* m_hex;
    bool m_chosen = false;
};

// The collapsible editor of one server, keyed by its id. It shows what it is given and hands every user edit to
// `onEdit` as the whole edited server; a focused field is never overwritten.
class ServerEditorRow final : public QWidget {
    Q_OBJECT

public:
    struct Actions {
        std::function<void(const ServerConfiguration&)> onEdit;
        std::function<void()> onTest;
        std::function<void()> onDelete;
    };

    ServerEditorRow(const ServerConfiguration& server, Actions actions, QWidget* parent = nullptr);

    void showServer(const ServerConfiguration& server, const ConnectionTestState& diagnostic);
    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildFields();
    QWidget* buildDiagnostic();
    QWidget* buildButtons();
    void showDiagnostic(const ConnectionTestState& diagnostic);
    void edit(const std::function<void(ServerConfiguration&)>& change);
    void commitPort();

    ServerConfiguration m_server;
    Actions m_actions;
    bool m_expanded = false;
    QToolButton* m_disclosure = nullptr;
    ColorDot* m_accentDot = nullptr;
    ToneLabel* m_nameLabel = nullptr;
    ToneLabel* m_hostLabel = nullptr;
    QCheckBox* m_enabled = nullptr;
    QWidget* m_content = nullptr;
    QLineEdit* m_nameField = nullptr;
    QLineEdit* m_hostField = nullptr;
    QLineEdit* m_portField = nullptr;
    std::optional<std::int64_t> m_shownPort; // the stored port the field last showed
    std::vector<AccentSwatch*> m_swatches;
    QWidget* m_diagnostic = nullptr;
    QLabel* m_diagnosticIcon = nullptr;
    ToneLabel* m_diagnosticTitle = nullptr;
    ToneLabel* m_diagnosticDetail = nullptr;
    ToneLabel* m_diagnosticSuggestion = nullptr;
    ToneButton* m_testButton = nullptr;
    QProgressBar* m_testing = nullptr;
};

} // namespace halvorin
