/*
 * Provides the form's building blocks. A section is a titled column; a row puts a plain-text title
 * at the leading edge and its control at the trailing edge; a note is a word-wrapped caption
 * label. A note's colour is either fixed or the application's text colour at an opacity, and only
 * the latter follows palette changes.
 */
#include "views/settings/MinimalSettingsForm.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace halvorin {

namespace {

// The sizes are in pixels, so the form's text keeps its size whatever point size the base font
// has.
constexpr int kSectionTitlePixels = 11;
constexpr int kCalloutPixels = 12;
constexpr int kCaptionPixels = 11;

QFont sizedFont(const QFont& base, int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// Wide as its surroundings, as tall as its wrapped lines need: the height-for-width flag that word wrapping sets
// must survive the policy.
QSizePolicy notePolicy() {
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    return policy;
}

// Sets both WindowText and Text, so the colour holds whichever of the two roles the style uses to
// draw the label's text.
void setForeground(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

} // namespace

MinimalSettingsSection::MinimalSettingsSection(const QString& title, QWidget* parent)
    : QWidget(parent)
    , m_layout(new QVBoxLayout(this)) {
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(14);
    // An empty title adds no title label, leaving the column to its content.
    if (!title.isEmpty()) {
        auto* label = new MinimalSettingsNote(title, SettingsTextOpacity::secondary, this);
        label->setObjectName("sectionTitle");
        label->setFont(sizedFont(font(), kSectionTitlePixels, QFont::DemiBold));
        m_layout->addWidget(label);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void MinimalSettingsSection::addContent(QWidget* content) {
    content->setParent(this);
    // A widget that expands horizontally fills the column's width; any other is left-aligned at
    // its own width instead of centred.
    const bool fills = content->sizePolicy().horizontalPolicy() & QSizePolicy::ExpandFlag;
    m_layout->addWidget(content, 0, fills ? Qt::Alignment() : Qt::AlignLeft);
}

MinimalSettingsRow::MinimalSettingsRow(const QString& title, QWidget* control, QWidget* parent)
    : QWidget(parent) {
    auto* label = new QLabel(title, this);
    label->setObjectName("rowTitle");
    label->setTextFormat(Qt::PlainText);
    label->setFont(sizedFont(label->font(), kCalloutPixels));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(label, 0, Qt::AlignVCenter);
    // Title, 20 pixels, stretch, 20 pixels, control: the control sits at the trailing edge with at
    // least 40 pixels between it and the title.
    layout->addSpacing(20);
    layout->addStretch(1);
    layout->addSpacing(20);
    control->setParent(this);
    layout->addWidget(control, 0, Qt::AlignVCenter);
    setMinimumHeight(22);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

MinimalSettingsNote::MinimalSettingsNote(const QString& text, const QColor& color, QWidget* parent)
    : QLabel(text, parent)
    , m_color(color) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(sizedFont(font(), kCaptionPixels));
    setSizePolicy(notePolicy());
    applyColor();
}

MinimalSettingsNote::MinimalSettingsNote(const QString& text, double textOpacity, QWidget* parent)
    : QLabel(text, parent)
    , m_textOpacity(textOpacity) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(sizedFont(font(), kCaptionPixels));
    setSizePolicy(notePolicy());
    applyColor();
}

void MinimalSettingsNote::setColor(const QColor& color) {
    m_color = color;
    applyColor();
}

void MinimalSettingsNote::setTextOpacity(double textOpacity) {
    // Clearing the fixed colour hands the note back to the application palette, so later palette
    // changes reach it.
    m_color.reset();
    m_textOpacity = textOpacity;
    applyColor();
}

void MinimalSettingsNote::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A fixed colour ignores palette changes; an opacity colour is worked out again from the new
    // application palette.
    if (event->type() == QEvent::ApplicationPaletteChange && !m_color) {
        applyColor();
    }
}

void MinimalSettingsNote::applyColor() {
    if (m_color) {
        setForeground(this, *m_color);
        return;
    }
    // The application's text colour, not this label's own palette, which carries the last colour set.
    QColor color = QApplication::palette(this).color(QPalette::WindowText);
    // With an opacity of 0.5, an opaque text colour becomes half transparent.
    color.setAlphaF(float(m_textOpacity));
    setForeground(this, color);
}

} // namespace halvorin
