/*
 * A bar widget whose drawn value eases towards the target given to setFraction. m_fraction holds
 * the target, and m_shown holds the value being drawn, updated from the animation's valueChanged.
 * The clamping, width and painting helpers are static and take everything as arguments; paintEvent
 * calls them with the widget's state.
 */
#include "design/MetricLine.h"

#include "design/Animations.h"
#include "design/TextStyles.h"

#include <QLinearGradient>
#include <QPainter>

#include <cmath>

namespace halvorin {

MetricLine::MetricLine(QWidget* parent)
    : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The widget's height is the bar height rounded up, so 5.5 gives 6.
    setFixedHeight(int(std::ceil(m_height)));
    m_animation.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_shown = value.toDouble();
        update();
    });
}

void MetricLine::setFraction(double fraction) {
    // An unchanged target restarts nothing, so a running animation keeps easing. NaN never equals
    // itself and always passes.
    if (fraction == m_fraction) {
        return;
    }
    m_fraction = fraction;
    // Stopped first, so the new run starts from wherever the bar is drawn now rather than from the
    // old target.
    m_animation.stop();
    m_animation.setDuration(animationMilliseconds(450));
    // Animates only when durations are on and both ends are finite. Under
    // HALVORIN_NO_ANIMATIONS=1, or with a NaN or infinite value, the bar jumps straight to the
    // target.
    if (m_animation.duration() > 0 && std::isfinite(m_shown) && std::isfinite(fraction)) {
        m_animation.setStartValue(m_shown);
        m_animation.setEndValue(fraction);
        m_animation.start();
    } else {
        m_shown = fraction;
    }
    update();
}

void MetricLine::setTint(const QColor& tint) {
    m_tint = tint;
    update();
}

void MetricLine::setBarHeight(double height) {
    m_height = height;
    setFixedHeight(int(std::ceil(height)));
}

double MetricLine::clampedFraction(double fraction) {
    if (fraction > 1) {
        return 1;
    }
    // NaN fails both comparisons and comes back unchanged; fillWidth then turns it into 0.
    if (fraction <= 0) {
        return 0;
    }
    return fraction;
}

double MetricLine::fillWidth(double fraction, double width) {
    const double clamped = clampedFraction(fraction);
    // 0.5 of a 200 px bar fills 100; 1.7 clamps to 1 and fills 200.
    return std::isnan(clamped) ? 0 : clamped * width;
}

void MetricLine::paint(QPainter& painter, const QRectF& rect, double fraction, const QColor& tint) {
    painter.save();
    painter.setPen(Qt::NoPen);
    // The faint track spans the whole rectangle beneath the fill.
    painter.fillRect(rect, withOpacity(tint, 0.12));
    const double width = fillWidth(fraction, rect.width());
    if (width > 0) {
        // The gradient spans only the filled part, so its full-tint end always sits at the fill's
        // right edge, whatever the fraction.
        QLinearGradient gradient(rect.topLeft(), QPointF(rect.left() + width, rect.top()));
        gradient.setColorAt(0, withOpacity(tint, 0.7));
        gradient.setColorAt(1, tint);
        painter.fillRect(QRectF(rect.left(), rect.top(), width, rect.height()), gradient);
    }
    painter.restore();
}

QSize MetricLine::sizeHint() const {
    return QSize(120, int(std::ceil(m_height)));
}

void MetricLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Drawn from the animated value, not the target, in a rectangle of the bar height from the
    // top.
    paint(painter, QRectF(0, 0, width(), m_height), m_shown, m_tint);
}

} // namespace halvorin
