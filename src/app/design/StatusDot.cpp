/*
 * Draws a connection dot whose colour and glow fade from the previous phase to the current one.
 * setPhase records the old phase and restarts a 0-to-1 animation whose every step repaints;
 * paintEvent blends the two phases' colours and glow radii by the animation's value, or shows the
 * current phase fully when no fade is running. The static color, glowRadius and paint are public,
 * so the same dot can be drawn elsewhere without the widget.
 */
#include "design/StatusDot.h"

#include "design/Animations.h"
#include "design/AppPalette.h"
#include "design/TextStyles.h"

#include <QPainter>
#include <QRadialGradient>

namespace halvorin {
namespace {

constexpr double kGlowOpacity = 0.65;

// Blends each RGBA channel linearly: t = 0 gives `from`, t = 1 gives `to`, and t = 0.5 the
// midpoint of each channel.
QColor mix(const QColor& from, const QColor& to, double t) {
    const auto lerp = [t](double a, double b) {
        return a + (b - a) * t;
    };
    return QColor::fromRgbF(float(lerp(from.redF(), to.redF())), float(lerp(from.greenF(), to.greenF())),
                            float(lerp(from.blueF(), to.blueF())), float(lerp(from.alphaF(), to.alphaF())));
}

} // namespace

StatusDot::StatusDot(QWidget* parent)
    : QWidget(parent) {
    // The widget is always 16×16, leaving room around the 8-pixel dot for a glow of up to 4.
    setFixedSize(sizeHint());
    m_fade.setStartValue(0.0);
    m_fade.setEndValue(1.0);
    m_fade.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&m_fade, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void StatusDot::setPhase(ConnectionPhase phase) {
    if (phase == m_phase) {
        return;
    }
    // The phase shown before the change becomes the start of the fade.
    m_previous = m_phase;
    m_phase = phase;
    m_fade.stop();
    m_fade.setDuration(animationMilliseconds(250));
    // When the computed duration is not positive, no fade starts and paintEvent shows the new
    // phase at once.
    if (m_fade.duration() > 0) {
        m_fade.start();
    }
    update();
}

QColor StatusDot::color(ConnectionPhase phase, const QPalette& palette) {
    switch (phase) {
    case ConnectionPhase::idle:
        return TextStyles::secondary(palette);
    case ConnectionPhase::connecting:
        return AppPalette::amber.qColor();
    case ConnectionPhase::online:
        return AppPalette::green.qColor();
    case ConnectionPhase::offline:
        return AppPalette::red.qColor();
    }
    // Reached only for a value outside the enumerators.
    return TextStyles::secondary(palette);
}

double StatusDot::glowRadius(ConnectionPhase phase) {
    return phase == ConnectionPhase::online ? 4 : 0;
}

void StatusDot::paint(QPainter& painter, QPointF center, const QColor& color, double glow) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    if (glow > 0) {
        // The gradient is solid at kGlowOpacity out to the dot's edge and then fades to
        // transparent; with glow 4 the radius is 8 and the solid stop sits at 4 / 8 = 0.5.
        const double radius = kDiameter / 2 + glow;
        QRadialGradient gradient(center, radius);
        gradient.setColorAt(0, withOpacity(color, kGlowOpacity));
        gradient.setColorAt(kDiameter / 2 / radius, withOpacity(color, kGlowOpacity));
        gradient.setColorAt(1, withOpacity(color, 0));
        painter.setBrush(gradient);
        painter.drawEllipse(center, radius, radius);
    }
    // The opaque dot is drawn over the glow's centre; save and restore leave the caller's painter
    // as it was.
    painter.setBrush(color);
    painter.drawEllipse(center, kDiameter / 2, kDiameter / 2);
    painter.restore();
}

QSize StatusDot::sizeHint() const {
    return QSize(16, 16);
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Outside a fade t is 1, so only the current phase counts.
    const double t = m_fade.state() == QAbstractAnimation::Running ? m_fade.currentValue().toDouble() : 1.0;
    const QColor shown = mix(color(m_previous, palette()), color(m_phase, palette()), t);
    // Glow is blended like the colour; from online to offline at t = 0.25 it is 4 + (0 − 4) × 0.25
    // = 3.
    const double glow = glowRadius(m_previous) + (glowRadius(m_phase) - glowRadius(m_previous)) * t;
    paint(painter, QRectF(rect()).center(), shown, glow);
}

} // namespace halvorin
