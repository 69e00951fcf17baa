/*
 * Paints GPU utilisation history as a filled line chart, through a free function that any widget
 * can call with its own plot rectangle and through a small widget that stores one history and
 * paints it. chartPosition maps each point by time and percent, and dotDiameter turns an area into
 * a diameter. paintUtilizationChart uses both to build the line path, the filled area under it and
 * the dot on the last point.
 */
#include "views/detail/UtilizationChart.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

namespace halvorin::detail {

// Example: a plot 100 wide and 50 high at the origin, a 60 s span and a point 30 s in at 40 % give
// (50, 30). A span of zero or less puts every point on the left edge, and utilisation outside 0 to
// 100 is not clamped.
QPointF chartPosition(const QRectF& plot, const GPUHistoryPoint& point, Date first, Date last) {
    const double span = last.secondsSince(first);
    const double x = span > 0 ? point.date.secondsSince(first) / span : 0;
    return {plot.left() + x * plot.width(), plot.bottom() - point.utilization / 100 * plot.height()};
}

// Treats the area as a circle's: d = 2·sqrt(A/π), so an area of 22 gives about 5.29. A negative
// area counts as 0.
double dotDiameter(double symbolArea) {
    return 2 * std::sqrt(std::max(0.0, symbolArea) / std::numbers::pi);
}

void paintUtilizationChart(QPainter& painter, const QRectF& plot, const std::vector<GPUHistoryPoint>& history,
                           const QColor& accent, double lineWidth, double dotArea) {
    if (history.empty()) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(accent, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // A single point has no time span, so it is drawn as a flat rule with no fill and no dot.
    if (history.size() == 1) {
        const double y = plot.bottom() - history.front().utilization / 100 * plot.height();
        painter.setPen(pen);
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        painter.restore();
        return;
    }
    const Date first = history.front().date;
    const Date last = history.back().date;
    QPainterPath line;
    for (const auto& point : history) {
        const QPointF at = chartPosition(plot, point, first, last);
        if (line.elementCount() == 0) {
            line.moveTo(at);
        } else {
            line.lineTo(at);
        }
    }
    // The area copies the line and closes it down to the bottom edge, first below the last x and
    // then below the first.
    QPainterPath area = line;
    area.lineTo(line.currentPosition().x(), plot.bottom());
    area.lineTo(line.elementAt(0).x, plot.bottom());
    area.closeSubpath();
    QLinearGradient gradient(plot.topLeft(), plot.bottomLeft());
    QColor top = accent;
    top.setAlphaF(0.28f);
    QColor bottom = accent;
    bottom.setAlphaF(0.01f);
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    painter.fillPath(area, gradient);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(line);
    // currentPosition is the last point added, so the dot marks the newest sample.
    const double radius = dotDiameter(dotArea) / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(accent);
    painter.drawEllipse(line.currentPosition(), radius, radius);
    painter.restore();
}

UtilizationChart::UtilizationChart(QWidget* parent)
    : QWidget(parent) {}

void UtilizationChart::setHistory(std::vector<GPUHistoryPoint> history, const QColor& accent, double lineWidth,
                                  double dotArea) {
    // update only schedules a repaint, so several calls in a row paint once.
    m_history = std::move(history);
    m_accent = accent;
    m_lineWidth = lineWidth;
    m_dotArea = dotArea;
    update();
}

void UtilizationChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Room for the last point's dot at the edges, so that it is never cut.
    const double inset = dotDiameter(m_dotArea) / 2;
    // Only the right, top and bottom are inset: the first point sits flush left, while the last
    // point's dot keeps its room.
    paintUtilizationChart(painter, QRectF(rect()).adjusted(0, inset, -inset, -inset), m_history, m_accent, m_lineWidth,
                          m_dotArea);
}

} // namespace halvorin::detail
