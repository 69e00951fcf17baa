/*
 * Small building blocks for the detail views: painted widgets (a hairline, a centred tinted
 * symbol, a twelve-tick spinner) and composite rows built from TextLine children (a status pill, a
 * counted heading, a summary tile). The painted widgets look up their colours from the palette
 * inside paintEvent, so a scheme change shows on the next repaint. Setters store their input and
 * either call update() or set child texts. The spinner's timer runs only between show and hide,
 * and only while animationMilliseconds reports a non-zero duration.
 */
#include "views/detail/DetailWidgets.h"

#include "design/Animations.h"
#include "design/Icons.h"
#include "design/StatusDot.h"
#include "design/TextStyles.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace halvorin::detail {

Divider::Divider(double opacity, Qt::Orientation orientation, QWidget* parent)
    : QWidget(parent)
    , m_opacity(opacity) {
    // Fixed at 1 pixel across the line and expanding along it, so the hairline fills whatever
    // length its layout gives it.
    if (orientation == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The whole 1-pixel rect is filled, and the colour is read from the current palette on every
    // paint.
    painter.fillRect(rect(), withOpacity(TextStyles::quaternary(palette()), m_opacity));
}

SymbolView::SymbolView(const char* symbol, double size, Tint tint, QWidget* parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_size(size)
    , m_tint(tint) {
    // Rounding up keeps a fractional size whole: a 15.5-pixel symbol gets a 16-pixel square, so it
    // is never clipped.
    const int side = int(std::ceil(size));
    setFixedSize(side, side);
}

// Only the pointer is stored, so the string must outlive the view; the callers shown here pass
// literals or a RunStatusPresentation's symbol.
void SymbolView::setSymbol(const char* symbol) {
    m_symbol = symbol;
    update();
}

// The accent is kept for tintColor to use at paint time; callers that leave it out store a
// default-constructed QColor.
void SymbolView::setTint(Tint tint, const QColor& accent) {
    m_tint = tint;
    m_accent = accent;
    update();
}

// This changes only the width. The height stays the constructor's side, and paintEvent centres the
// symbol in the wider frame.
void SymbolView::setFrameWidth(double width) {
    setFixedWidth(int(std::ceil(width)));
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Centring example: an 18-pixel symbol in a 24 × 18 frame is drawn at x = 3, y = 0.
    Icons::paint(painter, QRectF((width() - m_size) / 2, (height() - m_size) / 2, m_size, m_size), m_symbol,
                 tintColor(m_tint, palette(), m_accent));
}

StatusPill::StatusPill(QWidget* parent)
    : QWidget(parent)
    , m_dot(new StatusDot(this))
    , m_text(new TextLine(TextStyles::font(TextStyle::caption2, QFont::DemiBold), TextTone::secondary, this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1); // the dot's widget has its glow margin around the 8-pixel dot
    m_dot->setObjectName("statusDot");
    m_text->setObjectName("statusText");
    layout->addWidget(m_dot);
    layout->addWidget(m_text);
}

// The dot and the text take the same phase in one call, so they cannot disagree.
void StatusPill::setPhase(ConnectionPhase phase) {
    m_dot->setPhase(phase);
    m_text->setText(QString::fromUtf8(phaseText(phase)));
}

SectionTitle::SectionTitle(const QString& title, QWidget* parent)
    : QWidget(parent)
    , m_title(new TextLine(TextStyles::font(TextStyle::headline), TextTone::primary, this))
    , m_count(new TextLine(TextStyles::font(TextStyle::caption2, QFont::Bold), TextTone::secondary, this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(7);
    m_title->setText(title);
    m_count->setObjectName("sectionCount");
    layout->addWidget(m_title);
    layout->addWidget(m_count);
    layout->addStretch(1);
}

void SectionTitle::setCount(std::int64_t count) {
    // QString::number writes plain digits with no locale grouping, so 1200 shows as "1200".
    m_count->setText(QString::number(count));
}

MetricTile::MetricTile(QWidget* parent)
    : QWidget(parent)
    , m_icon(new SymbolView("terminal", 18, Tint::teal, this))
    , m_title(new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, this))
    , m_value(new TextLine(TextStyles::font(TextStyle::title3, QFont::Bold), TextTone::primary, this))
    , m_detail(new TextLine(TextStyles::font(TextStyle::caption2), TextTone::tertiary, this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 0, 14, 0);
    layout->setSpacing(13);
    m_icon->setFrameWidth(24);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    m_value->setObjectName("tileValue");
    m_detail->setObjectName("tileDetail");
    column->addWidget(m_title);
    column->addWidget(m_value);
    column->addWidget(m_detail);
    layout->addWidget(m_icon);
    // The stretch factor gives the text column all the spare width, while the icon keeps its
    // 24-pixel frame.
    layout->addLayout(column, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void MetricTile::setModel(const MetricTileModel& model) {
    m_icon->setSymbol(model.icon);
    m_icon->setTint(model.tint);
    // The tint is kept here as well because tint() has no other way to read it back from the
    // SymbolView.
    m_tint = model.tint;
    m_title->setText(QString::fromStdString(model.title));
    m_value->setText(QString::fromStdString(model.value));
    m_detail->setText(QString::fromStdString(model.detail));
}

BusyIndicator::BusyIndicator(double size, QWidget* parent)
    : QWidget(parent) {
    const int side = int(std::ceil(size));
    setFixedSize(side, side);
    // At 80 ms per step, one full cycle of 12 steps takes about 0.96 s.
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % 12;
        update();
    });
}

void BusyIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A zero duration means animations are off. The timer then never starts, and the spinner stays
    // still at its current step.
    if (animationMilliseconds(80) > 0) {
        m_timer.start();
    }
}

void BusyIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Stopping on hide means a spinner that is off screen no longer repaints.
    m_timer.stop();
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The shorter edge sets the scale, so the ticks fit even if the widget is later resized into a
    // non-square shape.
    const double side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    const QColor base = TextStyles::primary(palette());
    for (int i = 0; i < 12; ++i) {
        // Adding 12 before the modulo keeps the operand non-negative. Tick m_step gets age 0 and
        // opacity 0.75, and its neighbour just before it gets age 11 and opacity 0.15. For
        // example, with m_step 3 and i 2, the age is (2 - 3 + 12) % 12 = 11.
        const int age = (i - m_step + 12) % 12;
        painter.setPen(
            QPen(withOpacity(base, 0.15 + 0.6 * (11 - age) / 11.0), side * 0.08, Qt::SolidLine, Qt::RoundCap));
        // Each tick runs from 25 % to 45 % of the side out from the centre. Twelve rotations of
        // 30° add up to 360°, so the painter ends where it started.
        painter.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
        painter.rotate(-30);
    }
}

} // namespace halvorin::detail
