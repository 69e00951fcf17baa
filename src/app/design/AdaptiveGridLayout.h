#pragma once

#include <QLayout>
#include <QRectF>

#include <vector>

namespace halvorin {

struct AdaptiveGridMetrics {
    double minimumColumnWidth = 290;
    double maximumColumnWidth = 430;
    double horizontalSpacing = 26;
    double verticalSpacing = 18;

    friend bool operator==(const AdaptiveGridMetrics&, const AdaptiveGridMetrics&) = default;
};

struct AdaptiveGridArrangement {
    int columns = 1;
    double columnWidth = 0;
    std::vector<QRectF> frames; // one per item, in item order
    double height = 0;
};

// As many columns of at least the minimum width as fit, max(1, ⌊(W + spacing) / (min + spacing)⌋); each column
// min(max, (W − (columns − 1) × spacing) / columns) wide; the columns centred in the width; items row by row, each
// row as tall as its tallest item.
AdaptiveGridArrangement arrangeAdaptiveGrid(double width, const std::vector<double>& itemHeights,
                                            const AdaptiveGridMetrics& metrics);

// Cards in adaptive columns; the arrangement above, with each item's height for the column width.
class AdaptiveGridLayout final : public QLayout {
public:
    explicit AdaptiveGridLayout(QWidget* parent = nullptr);
    ~AdaptiveGridLayout() override;

    void setMetrics(const AdaptiveGridMetrics& metrics);
    const AdaptiveGridMetrics& metrics() const { return m_metrics; }
    // Moves an item to another position, for reordering without recreating widgets.
    void moveItem(int from, int to);

    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

private:
    AdaptiveGridArrangement arrangement(double width) const;

    AdaptiveGridMetrics m_metrics;
    QList<QLayoutItem*> m_items;
};

} // namespace halvorin
