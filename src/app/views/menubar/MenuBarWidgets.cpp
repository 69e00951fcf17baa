/*
 * Small widgets for the tray panel. TintedLabel recomputes its colour through a tint function each
 * time applyTint runs, drawing either a symbol pixmap or text in its WindowText colour.
 * secondaryTint and fixedTint build the two kinds of tint the panel uses. ColorDot paints a filled
 * circle. MenuServerRow shows one server, switching between a phase text and the utilisation, bar
 * and detail line depending on whether a snapshot exists.
 */
#include "views/menubar/MenuBarWidgets.h"

#include "design/Color.h"
#include "design/DisplayFormat.h"
#include "design/Icons.h"
#include "design/MetricLine.h"
#include "design/StatusDot.h"
#include "design/TextStyles.h"
#include "views/menubar/MenuBarRules.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace halvorin::menubar {

TintedLabel::TintedLabel(Tint tint, QWidget* parent)
    : QLabel(parent)
    , m_tint(std::move(tint)) {
    // Plain text, so server names and state messages are never interpreted as rich text.
    setTextFormat(Qt::PlainText);
    applyTint();
}

// Only the view is stored, so the characters must outlive the label; the callers here pass
// literals. Once a symbol is set, applyTint draws a pixmap instead of text.
void TintedLabel::setSymbol(std::string_view symbol, int pixels) {
    m_symbol = symbol;
    m_pixels = pixels;
    setFixedSize(pixels, pixels);
    applyTint();
}

void TintedLabel::setTint(Tint tint) {
    m_tint = std::move(tint);
    applyTint();
}

void TintedLabel::applyTint() {
    // The parent's palette is preferred because this method overwrites the label's own palette
    // below. Reading its own palette would feed the previous tint back in.
    const QColor color = m_tint(parentWidget() != nullptr ? parentWidget()->palette() : palette());
    if (!m_symbol.empty()) {
        // devicePixelRatioF sizes the pixmap for the screen's pixel density.
        setPixmap(Icons::pixmap(m_symbol, color, m_pixels, devicePixelRatioF()));
        return;
    }
    // Only WindowText changes; the rest of the label's palette is kept.
    QPalette own = palette();
    own.setColor(QPalette::WindowText, color);
    setPalette(own);
}

QColor secondaryTint(const QPalette& palette) {
    return TextStyles::secondary(palette);
}

// The colour is captured by value and the palette argument is ignored, so it stays the same across
// palette changes.
TintedLabel::Tint fixedTint(QColor color) {
    return [color](const QPalette&) {
        return color;
    };
}

ColorDot::ColorDot(double diameter, QWidget* parent)
    : QWidget(parent)
    , m_diameter(diameter) {
    // A 6.0 diameter gives a 6 by 6 widget. A 6.5 diameter would give 7 by 7, with the circle
    // still drawn at 6.5 from the top-left corner.
    const int side = int(std::ceil(diameter));
    setFixedSize(side, side);
}

void ColorDot::setColor(const QColor& color) {
    // Repaints only when the colour actually changes.
    if (color != m_color) {
        m_color = color;
        update();
    }
}

void ColorDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(QRectF(0, 0, m_diameter, m_diameter));
}

MenuServerRow::MenuServerRow(QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(8);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    m_dot = new StatusDot(this);
    top->addWidget(m_dot);
    m_name = new QLabel(this);
    m_name->setObjectName("serverName");
    m_name->setTextFormat(Qt::PlainText);
    m_name->setFont(TextStyles::font(TextStyle::subheadline, QFont::DemiBold));
    m_name->setWordWrap(true);
    top->addWidget(m_name, 1);
    m_value = new QLabel(this);
    m_value->setObjectName("serverUtilization");
    m_value->setTextFormat(Qt::PlainText);
    QFont bold = TextStyles::font(TextStyle::subheadline, QFont::Bold);
    m_value->setFont(bold);
    top->addWidget(m_value);
    m_phase = new TintedLabel(secondaryTint, this);
    m_phase->setObjectName("serverPhase");
    m_phase->setFont(TextStyles::font(TextStyle::caption));
    top->addWidget(m_phase);
    column->addLayout(top);
    m_bar = new MetricLine(this);
    m_bar->setObjectName("serverBar");
    m_bar->setBarHeight(5);
    column->addWidget(m_bar);
    m_detail = new TintedLabel(secondaryTint, this);
    m_detail->setObjectName("serverDetail");
    m_detail->setFont(TextStyles::font(TextStyle::caption2));
    column->addWidget(m_detail);
}

// Visibility is decided anew on every call, so a row reused across refreshes switches cleanly
// between the phase text and the snapshot parts.
void MenuServerRow::setServer(const ServerConfiguration& server, const ServerRuntime& runtime) {
    m_dot->setPhase(runtime.phase);
    m_name->setText(QString::fromStdString(server.displayName));
    const bool hasSnapshot = runtime.snapshot.has_value();
    m_value->setVisible(hasSnapshot);
    m_phase->setVisible(!hasSnapshot);
    m_bar->setVisible(hasSnapshot);
    m_detail->setVisible(hasSnapshot);
    if (!hasSnapshot) {
        m_phase->setText(phaseText(runtime.phase));
        return;
    }
    const double average = runtime.snapshot->averageUtilization();
    m_value->setText(QString::fromStdString(DisplayFormat::percent(average)));
    m_bar->setTint(Color::hex(server.accentHex).qColor());
    // Utilisation is a percentage and the bar takes a fraction; for example, 42.5 becomes 0.425.
    m_bar->setFraction(average / 100);
    m_detail->setText(snapshotDetailText(*runtime.snapshot));
}

void MenuServerRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor line = palette().color(QPalette::Mid);
    // The Mid colour at 45% of its own alpha, drawn as a 1-pixel line across the bottom edge.
    line.setAlphaF(0.45f * line.alphaF());
    painter.fillRect(QRectF(0, height() - 1, width(), 1), line);
}

} // namespace halvorin::menubar
