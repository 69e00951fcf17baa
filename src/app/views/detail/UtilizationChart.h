#pragma once

#include "core/Model.h"

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <vector>

class QPainter;

namespace halvorin::detail {

// Where a point of utilisation history lands in the plot: x over the span from the first to the last date, y over a
// fixed 0 to 100 (100 at the top edge, 0 at the bottom).
QPointF chartPosition(const QRectF& plot, const GPUHistoryPoint& point, Date first, Date last);
// The last-point dot's diameter for a symbol size given as an area in square pixels.
double dotDiameter(double symbolArea);

// None: nothing. One point: a horizontal rule across the plot at its utilisation. More: an area with a vertical
// accent gradient (0.28 at the top to 0.01 at the bottom), a line with round caps and joins, and one dot on the
// newest point.
void paintUtilizationChart(QPainter& painter, const QRectF& plot, const std::vector<GPUHistoryPoint>& history,
                           const QColor& accent, double lineWidth, double dotArea);

// The chart on its own, for places that show only the chart.
class UtilizationChart final : public QWidget {
    Q_OBJECT

public:
    explicit UtilizationChart(QWidget* parent = nullptr);
    void setHistory(std::vector<GPUHistoryPoint> history, const QColor& accent, double lineWidth, double dotArea);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<GPUHistoryPoint> m_history;
    QColor m_accent;
    double m_lineWidth = 2;
    double m_dotArea = 22;
};

} // namespace halvorin::detail
