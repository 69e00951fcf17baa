/*
 * Lays items out in equal-width columns whose count follows the available width.
 * arrangeAdaptiveGrid is the pure calculation of columns, column width, item frames and total
 * height. AdaptiveGridLayout measures its items at the column width and feeds the same calculation
 * to heightForWidth and setGeometry, so both agree. The layout owns its items.
 */
#include "design/AdaptiveGridLayout.h"

#include <QWidget>

#include <algorithm>
#include <cmath>

namespace halvorin {

AdaptiveGridArrangement arrangeAdaptiveGrid(double width, const std::vector<double>& itemHeights,
                                            const AdaptiveGridMetrics& metrics) {
    AdaptiveGridArrangement result;
    const double spacing = metrics.horizontalSpacing;
    // Example: width 1000, minimum 300, spacing 20: floor(1020 / 320) = 3 columns, each (1000 −
    // 40) / 3 = 320 wide unless the maximum is smaller.
    const double fitting = std::floor((width + spacing) / (metrics.minimumColumnWidth + spacing));
    // A non-finite count, as from a zero divisor, gives one column; the cap keeps the int
    // conversion in range, and a too-narrow width still gets one column.
    result.columns = std::isfinite(fitting) ? std::max(1, int(std::min(fitting, 1000.0))) : 1;
    const double available = (width - (result.columns - 1) * spacing) / result.columns;
    result.columnWidth = std::max(0.0, std::min(metrics.maximumColumnWidth, available));
    const double used = result.columns * result.columnWidth + (result.columns - 1) * spacing;
    // Leftover width when the maximum bites is split on both sides: maximum 280 above uses 880, so
    // left = 60.
    const double left = std::max(0.0, (width - used) / 2);
    double y = 0;
    for (std::size_t start = 0; start < itemHeights.size(); start += std::size_t(result.columns)) {
        const std::size_t end = std::min(itemHeights.size(), start + std::size_t(result.columns));
        // Each row is as tall as its tallest item; items keep their own heights, top-aligned.
        const double rowHeight = *std::max_element(itemHeights.begin() + long(start), itemHeights.begin() + long(end));
        for (std::size_t i = start; i < end; ++i) {
            const double x = left + double(i - start) * (result.columnWidth + spacing);
            result.frames.emplace_back(x, y, result.columnWidth, itemHeights[i]);
        }
        y += rowHeight + metrics.verticalSpacing;
    }
    // Drops the spacing added after the last row; no items gives height 0.
    result.height = itemHeights.empty() ? 0 : y - metrics.verticalSpacing;
    return result;
}

AdaptiveGridLayout::AdaptiveGridLayout(QWidget* parent)
    : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
}

AdaptiveGridLayout::~AdaptiveGridLayout() {
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void AdaptiveGridLayout::setMetrics(const AdaptiveGridMetrics& metrics) {
    // Equal metrics skip invalidate, so no relayout is triggered.
    if (metrics == m_metrics) {
        return;
    }
    m_metrics = metrics;
    invalidate();
}

void AdaptiveGridLayout::moveItem(int from, int to) {
    if (from == to || from < 0 || to < 0 || from >= m_items.size() || to >= m_items.size()) {
        return;
    }
    m_items.move(from, to);
    invalidate();
}

void AdaptiveGridLayout::addItem(QLayoutItem* item) {
    m_items.append(item);
}
QLayoutItem* AdaptiveGridLayout::itemAt(int index) const {
    // QList::value returns nullptr out of range, as QLayout expects.
    return m_items.value(index);
}
QLayoutItem* AdaptiveGridLayout::takeAt(int index) {
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}
int AdaptiveGridLayout::count() const {
    return int(m_items.size());
}

AdaptiveGridArrangement AdaptiveGridLayout::arrangement(double width) const {
    // The column width depends only on width and metrics, so one zero-height item finds it; it is
    // floored to match the width setGeometry gives.
    const auto probe = arrangeAdaptiveGrid(width, {0.0}, m_metrics);
    const int columnWidth = int(std::floor(probe.columnWidth));
    std::vector<double> heights;
    heights.reserve(std::size_t(m_items.size()));
    for (QLayoutItem* item : m_items) {
        heights.push_back(item->hasHeightForWidth() ? item->heightForWidth(columnWidth) : item->sizeHint().height());
    }
    return arrangeAdaptiveGrid(width, heights, m_metrics);
}

QSize AdaptiveGridLayout::sizeHint() const {
    // Prefers room for two full-width columns with one spacing between them.
    const int width = int(std::ceil(m_metrics.maximumColumnWidth * 2 + m_metrics.horizontalSpacing));
    return {width, heightForWidth(width)};
}

QSize AdaptiveGridLayout::minimumSize() const {
    return {int(std::ceil(m_metrics.minimumColumnWidth)), 0};
}

int AdaptiveGridLayout::heightForWidth(int width) const {
    return int(std::ceil(arrangement(width).height));
}

void AdaptiveGridLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const auto placed = arrangement(rect.width());
    for (int i = 0; i < m_items.size(); ++i) {
        const QRectF frame = placed.frames[std::size_t(i)].translated(rect.topLeft());
        // Width is floored so columns never overrun their spacing; height is ceiled so content is
        // not cut.
        m_items[i]->setGeometry(QRect(int(std::lround(frame.x())), int(std::lround(frame.y())),
                                      int(std::floor(frame.width())), int(std::ceil(frame.height()))));
    }
}

} // namespace halvorin
