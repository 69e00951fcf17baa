#pragma once

#include <QLayout>

#include <vector>

namespace halvorin::dashboard {

// Packs its widgets into four columns, left to right; each widget spans the number of columns in its "columnSpan"
// property (1 to 4). The arrangement is microFlowArrangement's.
class MicroFlowLayout final : public QLayout {
public:
    MicroFlowLayout(double horizontalSpacing, double verticalSpacing, QWidget* parent = nullptr);
    ~MicroFlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    // Moves the item of `widget` to `index`, keeping the widget.
    void moveWidget(QWidget* widget, int index);

    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<int> spans() const;

    double m_horizontalSpacing;
    double m_verticalSpacing;
    std::vector<QLayoutItem*> m_items;
};

} // namespace halvorin::dashboard
