#pragma once

#include <QColor>
#include <QLabel>
#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace halvorin {

// The small form pieces of the settings window: a titled section, a row with its title on the left and its control
// on the right, and a note that wraps.

// A column with the title (11 px, semibold, secondary colour) above its content, 14 px apart, spanning the whole
// width with the content at the left edge. An empty title shows no title line.
class MinimalSettingsSection final : public QWidget {
    Q_OBJECT

public:
    explicit MinimalSettingsSection(const QString& title, QWidget* parent = nullptr);

    // Adds a row, a note or any widget under the ones already there, at the left edge unless it fills the width.
    void addContent(QWidget* content);

private:
    QVBoxLayout* m_layout;
};

// The title in the callout size at the left, the control at the right, at least 20 px apart; at least 22 px high.
// The control brings no label of its own.
class MinimalSettingsRow final : public QWidget {
    Q_OBJECT

public:
    MinimalSettingsRow(const QString& title, QWidget* control, QWidget* parent = nullptr);
};

// Plain text in the caption size that wraps onto as many lines as it needs and is never cut short.
class MinimalSettingsNote final : public QLabel {
    Q_OBJECT

public:
    // In a colour of its own.
    MinimalSettingsNote(const QString& text, const QColor& color, QWidget* parent = nullptr);
    // In the palette's text colour at `textOpacity` (0.55 secondary, 0.35 tertiary), following palette changes.
    MinimalSettingsNote(const QString& text, double textOpacity, QWidget* parent = nullptr);

    void setColor(const QColor& color);
    void setTextOpacity(double textOpacity);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColor();

    std::optional<QColor> m_color;
    double m_textOpacity = 0.55;
};

namespace SettingsTextOpacity {
inline constexpr double secondary = 0.55;
inline constexpr double tertiary = 0.35;
} // namespace SettingsTextOpacity

} // namespace halvorin
