#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include "design/RefreshCoalescer.h"

#include <functional>

class QVBoxLayout;

namespace halvorin {

// The text styles of the settings screens, in pixels as the design gives them in points.
enum class SettingsTextStyle { body, callout, subheadline, headline, caption, caption2, sectionTitle };
QFont settingsFont(SettingsTextStyle style);
// The monospaced sibling of a font, for values whose digits must not jitter and for hosts and codes. Qt 6.4 cannot
// ask for tabular figures, so texts that are mostly Hangul keep the proportional font.
QFont monospacedDigits(QFont font);

// What a text is drawn in: the palette's text colour at full, 0.55 or 0.35 opacity, or a colour of the palette of
// meanings. Read at paint time, so a palette change recolours every label.
enum class Tone { primary, secondary, tertiary, teal, amber, red, green };
QColor toneColor(Tone tone, const QPalette& palette);

// A plain-text label drawn in a tone; wraps when word wrap is on, never elides.
class ToneLabel : public QLabel {
    Q_OBJECT

public:
    explicit ToneLabel(const QString& text = {}, Tone tone = Tone::primary, QWidget* parent = nullptr);
    Tone tone() const { return m_tone; }
    void setTone(Tone tone);
    // Only for tests: the colour the label paints with under its current palette.
    QColor paintedColor() const { return toneColor(m_tone, palette()); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Tone m_tone;
};

// A titled group: the title in small semibold secondary text, then the content, spanning the whole width.
class MinimalSettingsSection : public QWidget {
    Q_OBJECT

public:
    explicit MinimalSettingsSection(const QString& title, QWidget* parent = nullptr);
    // Adds a child below the previous ones, hugging the leading edge.
    void add(QWidget* content);
    QVBoxLayout* contentLayout() const { return m_layout; }

private:
    QVBoxLayout* m_layout;
};

// One line: the title at the leading edge, the control at the trailing edge, at least 22 high.
class MinimalSettingsRow : public QWidget {
    Q_OBJECT

public:
    MinimalSettingsRow(const QString& title, QWidget* control, QWidget* parent = nullptr);
};

// A caption that wraps onto as many lines as it needs.
class MinimalSettingsNote : public ToneLabel {
    Q_OBJECT

public:
    MinimalSettingsNote(const QString& text, Tone tone, QWidget* parent = nullptr);
};

// A filled circle in a fixed colour or tone.
class ColorDot : public QWidget {
    Q_OBJECT

public:
    ColorDot(int diameter, QWidget* parent = nullptr);
    void setColor(QColor color);
    void setTone(Tone tone);
    QColor color() const;
    // A white ring over the circle, for the chosen swatch.
    void setRinged(bool ringed);
    bool isRinged() const { return m_ringed; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_diameter;
    QColor m_color;
    bool m_usesTone = false;
    Tone m_tone = Tone::teal;
    bool m_ringed = false;
};

// A flat button whose text and glyph are drawn in a tone; when disabled, in the disabled tone at an opacity.
class ToneButton : public QToolButton {
    Q_OBJECT

public:
    explicit ToneButton(const QString& text, Tone tone = Tone::secondary, QWidget* parent = nullptr);
    void setTone(Tone tone);
    void setDisabledTone(Tone tone, double opacity = 1.0);
    // The colour the text is painted in now.
    QColor paintedColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Tone m_tone;
    Tone m_disabledTone;
    double m_disabledOpacity = 1.0;
};

// A one-pixel rule in the text colour at 0.18 opacity.
class HairlineRule : public QWidget {
    Q_OBJECT

public:
    explicit HairlineRule(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Where a stepper lands: one increment from `current`, then into the bounds. A value outside the bounds is kept as
// it is until a step moves it.
int steppedValue(int current, int delta, int minimum, int maximum);

// A label with − and + buttons. Shows the value it is given, in or out of range; each button steps by the
// increment, clamps, and hands the result to the step handler. A button is disabled at its end of the range.
class SettingsStepper : public QWidget {
    Q_OBJECT

public:
    SettingsStepper(int minimum, int maximum, int increment, QWidget* parent = nullptr);
    // Shows the value and the label without calling the step handler.
    void setValue(int value, const QString& label);
    int value() const { return m_value; }
    void setStepHandler(std::function<void(int)> handler) { m_onStep = std::move(handler); }
    ToneLabel* label() const { return m_label; }
    QToolButton* decrementButton() const { return m_minus; }
    QToolButton* incrementButton() const { return m_plus; }

private:
    void step(int direction);

    int m_minimum;
    int m_maximum;
    int m_increment;
    int m_value = 0;
    ToneLabel* m_label;
    QToolButton* m_minus;
    QToolButton* m_plus;
    std::function<void(int)> m_onStep;
};

} // namespace halvorin
