/*
 * Implements the shared pieces of the settings views: a font scale keyed by text style, tone
 * colours derived from the palette, labels and tool buttons that paint in a tone, round dots,
 * hairline rules, a stepper, and the section and row layouts. Tone colours are resolved from the
 * widget's current palette at paint time, so a palette change repaints in new colours without
 * resetting any tone. The stepper never changes its own value. step reports the clamped next value
 * through m_onStep, and the shown value changes only when the owner calls setValue.
 */
#include "views/settings/SettingsForm.h"

#include "design/AppPalette.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace halvorin {

// Starts from the application font so the family follows the system, then sets pixel sizes. Body
// and headline are 13, callout 12, subheadline and section title 11, and both captions 10. Only
// headline and section title are semibold.
QFont settingsFont(SettingsTextStyle style) {
    QFont font = QApplication::font();
    font.setWeight(QFont::Normal);
    switch (style) {
    case SettingsTextStyle::body:
        font.setPixelSize(13);
        break;
    case SettingsTextStyle::callout:
        font.setPixelSize(12);
        break;
    case SettingsTextStyle::subheadline:
        font.setPixelSize(11);
        break;
    case SettingsTextStyle::headline:
        font.setPixelSize(13);
        font.setWeight(QFont::DemiBold);
        break;
    case SettingsTextStyle::caption:
    case SettingsTextStyle::caption2:
        font.setPixelSize(10);
        break;
    case SettingsTextStyle::sectionTitle:
        font.setPixelSize(11);
        font.setWeight(QFont::DemiBold);
        break;
    }
    return font;
}

QFont monospacedDigits(QFont font) {
    // Qt 6.4 cannot ask a font for tabular figures, so digits that must not jitter use the monospaced sibling.
    font.setFamilies({QStringLiteral("Noto Sans Mono CJK KR"), QStringLiteral("DejaVu Sans Mono")});
    // The families are tried in order, and the Monospace hint lets font matching fall back to
    // another monospaced font when neither is available.
    font.setStyleHint(QFont::Monospace);
    return font;
}

// Secondary and tertiary are the window text colour with alpha set to 0.55 and 0.35. The new alpha
// replaces the colour's own rather than multiplying it. The final return covers values outside the
// enum.
QColor toneColor(Tone tone, const QPalette& palette) {
    QColor text = palette.color(QPalette::WindowText);
    switch (tone) {
    case Tone::primary:
        return text;
    case Tone::secondary:
        text.setAlphaF(0.55f);
        return text;
    case Tone::tertiary:
        text.setAlphaF(0.35f);
        return text;
    case Tone::teal:
        return AppPalette::teal.qColor();
    case Tone::amber:
        return AppPalette::amber.qColor();
    case Tone::red:
        return AppPalette::red.qColor();
    case Tone::green:
        return AppPalette::green.qColor();
    }
    return text;
}

ToneLabel::ToneLabel(const QString& text, Tone tone, QWidget* parent)
    : QLabel(text, parent)
    , m_tone(tone) {
    // Plain text, so markup characters in a server name appear literally.
    setTextFormat(Qt::PlainText);
}

void ToneLabel::setTone(Tone tone) {
    if (m_tone != tone) {
        m_tone = tone;
        update();
    }
}

// Replaces QLabel's painting with one drawItemText in the tone colour. It honours alignment
// (mirrored for right-to-left layouts) and word wrap. The enabled flag lets the style dim the
// text.
void ToneLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QPalette tinted = palette();
    tinted.setColor(QPalette::WindowText, toneColor(m_tone, palette()));
    int flags = int(QStyle::visualAlignment(layoutDirection(), alignment()));
    if (wordWrap()) {
        flags |= Qt::TextWordWrap;
    }
    style()->drawItemText(&painter, contentsRect(), flags, tinted, isEnabled(), text(), QPalette::WindowText);
}

MinimalSettingsSection::MinimalSettingsSection(const QString& title, QWidget* parent)
    : QWidget(parent)
    , m_layout(new QVBoxLayout(this)) {
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(14);
    auto* heading = new ToneLabel(title, Tone::secondary, this);
    heading->setObjectName("sectionTitle");
    heading->setFont(settingsFont(SettingsTextStyle::sectionTitle));
    m_layout->addWidget(heading);
}

void MinimalSettingsSection::add(QWidget* content) {
    m_layout->addWidget(content);
}

MinimalSettingsRow::MinimalSettingsRow(const QString& title, QWidget* control, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);
    auto* label = new ToneLabel(title, Tone::primary, this);
    label->setObjectName("rowTitle");
    label->setFont(settingsFont(SettingsTextStyle::callout));
    layout->addWidget(label);
    layout->addStretch(1);
    layout->addWidget(control);
    // The control shows no label of its own; assistive tools read the row's title for it.
    if (control->accessibleName().isEmpty()) {
        // Only fills an empty accessible name, so a name the caller already set is kept.
        control->setAccessibleName(title);
    }
    setMinimumHeight(22);
}

MinimalSettingsNote::MinimalSettingsNote(const QString& text, Tone tone, QWidget* parent)
    : ToneLabel(text, tone, parent) {
    setFont(settingsFont(SettingsTextStyle::caption));
    setWordWrap(true);
    // As tall as its wrapped text needs at the width it gets.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

ColorDot::ColorDot(int diameter, QWidget* parent)
    : QWidget(parent)
    , m_diameter(diameter) {
    setFixedSize(diameter, diameter);
}

// setColor and setTone switch the dot between a fixed colour and a tone looked up at paint time;
// the last call wins.
void ColorDot::setColor(QColor color) {
    m_usesTone = false;
    m_color = color;
    update();
}

void ColorDot::setTone(Tone tone) {
    m_usesTone = true;
    m_tone = tone;
    update();
}

QColor ColorDot::color() const {
    return m_usesTone ? toneColor(m_tone, palette()) : m_color;
}

void ColorDot::setRinged(bool ringed) {
    if (m_ringed != ringed) {
        m_ringed = ringed;
        update();
    }
}

// Same drawing as the accent swatch, scaled to m_diameter: a filled circle, plus a 2 px white ring
// inset by 1 px when ringed.
void ColorDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color());
    const QRectF circle(0, 0, m_diameter, m_diameter);
    painter.drawEllipse(circle);
    if (m_ringed) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Qt::white, 2));
        painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
    }
}

ToneButton::ToneButton(const QString& text, Tone tone, QWidget* parent)
    : QToolButton(parent)
    , m_tone(tone)
    , m_disabledTone(tone) {
    setText(text);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
}

void ToneButton::setTone(Tone tone) {
    m_tone = tone;
    update();
}

// Example: the secondary tone (alpha 0.55) at opacity 0.5 paints at alpha 0.275 while the button
// is disabled.
void ToneButton::setDisabledTone(Tone tone, double opacity) {
    m_disabledTone = tone;
    m_disabledOpacity = opacity;
    update();
}

QColor ToneButton::paintedColor() const {
    if (isEnabled()) {
        return toneColor(m_tone, palette());
    }
    QColor color = toneColor(m_disabledTone, palette());
    color.setAlphaF(float(color.alphaF() * m_disabledOpacity));
    return color;
}

// Sets the colour in all three palette groups because the style picks the group from the button's
// state. The colour from paintedColor therefore wins whether the button is active, inactive or
// disabled.
void ToneButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    const QColor color = paintedColor();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        option.palette.setColor(group, QPalette::ButtonText, color);
        option.palette.setColor(group, QPalette::WindowText, color);
    }
    painter.drawComplexControl(QStyle::CC_ToolButton, option);
}

HairlineRule::HairlineRule(QWidget* parent)
    : QWidget(parent) {
    setFixedHeight(1);
}

// Fills its 1 px height with the text colour at 18% alpha.
void HairlineRule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor color = palette().color(QPalette::WindowText);
    color.setAlphaF(0.18f);
    painter.fillRect(rect(), color);
}

// Adds in 64 bits so that, for example, INT_MAX + 1 clamps to maximum instead of overflowing.
// Another example: 95 + 10 in 0..100 gives 100. std::clamp requires minimum ≤ maximum.
int steppedValue(int current, int delta, int minimum, int maximum) {
    const long long moved = static_cast<long long>(current) + delta;
    return int(std::clamp<long long>(moved, minimum, maximum));
}

SettingsStepper::SettingsStepper(int minimum, int maximum, int increment, QWidget* parent)
    : QWidget(parent)
    , m_minimum(minimum)
    , m_maximum(maximum)
    , m_increment(increment)
    , m_label(new ToneLabel({}, Tone::primary, this))
    , m_minus(new QToolButton(this))
    , m_plus(new QToolButton(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    m_label->setObjectName("stepperLabel");
    m_minus->setObjectName("decrement");
    m_plus->setObjectName("increment");
    m_minus->setText(QStringLiteral("−"));
    m_plus->setText(QStringLiteral("+"));
    for (QToolButton* button : {m_minus, m_plus}) {
        button->setFixedSize(22, 20);
        // A click keeps focus in the row, so the row holds its place while the user steps.
        button->setFocusPolicy(Qt::StrongFocus);
    }
    layout->addWidget(m_label);
    layout->addStretch(1);
    layout->addWidget(m_minus);
    layout->addWidget(m_plus);
    QObject::connect(m_minus, &QToolButton::clicked, this, [this] { step(-1); });
    QObject::connect(m_plus, &QToolButton::clicked, this, [this] { step(1); });
}

// The caller supplies both the value and its label. Each button is disabled once the value reaches
// its bound.
void SettingsStepper::setValue(int value, const QString& label) {
    m_value = value;
    m_label->setText(label);
    m_minus->setEnabled(value > m_minimum);
    m_plus->setEnabled(value < m_maximum);
}

// Example: value 10, increment 5, range 0..12; plus reports 12 and minus reports 5. m_value itself
// is left unchanged until setValue is called.
void SettingsStepper::step(int direction) {
    const int next = steppedValue(m_value, direction * m_increment, m_minimum, m_maximum);
    if (m_onStep) {
        m_onStep(next);
    }
}

} // namespace halvorin
