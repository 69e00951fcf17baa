/*
 * Arranges widgets in a flow by delegating placement to microFlowArrangement and applying the
 * rectangles it returns. Each geometry or height query reads every widget's "columnSpan" property
 * and asks each item for its height at the width it is offered. Its height depends on width, so
 * parents use heightForWidth. moveWidget reorders an item without taking its widget out of the
 * layout. The layout owns its items and deletes them when destroyed.
 */
#include "MicroFlowLayout.h"

#include "DashboardRules.h"

#include <QWidget>

#include <algorithm>
#include <cmath>

namespace halvorin::dashboard {

namespace {

// Width is floored to whole pixels before asking, so 97.6 asks for 97; items without
// height-for-width just give their hinted height.
double itemHeight(const QLayoutItem* item, double width) {
    const int w = int(std::floor(width));
    return item->hasHeightForWidth() ? item->heightForWidth(w) : item->sizeHint().height();
}

} // namespace

MicroFlowLayout::MicroFlowLayout(double horizontalSpacing, double verticalSpacing, QWidget* parent)
    : QLayout(parent)
    , m_horizontalSpacing(horizontalSpacing)
    , m_verticalSpacing(verticalSpacing) {}

// Only the layout items are deleted here; the widgets they wrap belong to the parent widget.
MicroFlowLayout::~MicroFlowLayout() {
    for (QLayoutItem* item : m_items) {
        delete item;
    }
}

void MicroFlowLayout::addItem(QLayoutItem* item) {
    m_items.push_back(item);
}

QLayoutItem* MicroFlowLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? m_items[std::size_t(index)] : nullptr;
}

QLayoutItem* MicroFlowLayout::takeAt(int index) {
    // Out of range gives null; otherwise the item leaves the vector and the caller owns it.
    if (index < 0 || index >= count()) {
        return nullptr;
    }
    QLayoutItem* item = m_items[std::size_t(index)];
    m_items.erase(m_items.begin() + index);
    return item;
}

void MicroFlowLayout::moveWidget(QWidget* widget, int index) {
    const auto found =
        std::find_if(m_items.begin(), m_items.end(), [widget](QLayoutItem* item) { return item->widget() == widget; });
    // Nothing happens when the widget is not in the layout, the index is out of range, or it is
    // already there. Since the item is erased before inserting, the index is its final position:
    // moving b to 3 in a,b,c,d gives a,c,d,b.
    if (found == m_items.end() || index < 0 || index >= count() || found - m_items.begin() == index) {
        return;
    }
    QLayoutItem* item = *found;
    m_items.erase(found);
    m_items.insert(m_items.begin() + index, item);
    invalidate();
}

std::vector<int> MicroFlowLayout::spans() const {
    std::vector<int> result;
    for (const QLayoutItem* item : m_items) {
        const QWidget* widget = item->widget();
        // An item with no widget counts as one column.
        result.push_back(widget ? widget->property("columnSpan").toInt() : 1);
    }
    return result;
}

QSize MicroFlowLayout::sizeHint() const {
    const QMargins margins = contentsMargins();
    // The preferred width is a fixed 400 pixels of content plus margins, and the height is
    // whatever that width needs.
    return {400 + margins.left() + margins.right(), heightForWidth(400 + margins.left() + margins.right())};
}

QSize MicroFlowLayout::minimumSize() const {
    const QMargins margins = contentsMargins();
    // The minimum is one pixel of content width and zero height, so a parent can shrink the board
    // freely.
    return {margins.left() + margins.right() + 1, 0};
}

int MicroFlowLayout::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    const auto arrangement =
        microFlowArrangement(width - margins.left() - margins.right(), m_horizontalSpacing, m_verticalSpacing, spans(),
                             [this](int index, double w) { return itemHeight(m_items[std::size_t(index)], w); });
    // The arrangement's fractional height is rounded up before margins are added, so 212.3 becomes
    // 213.
    return int(std::ceil(arrangement.size.height())) + margins.top() + margins.bottom();
}

void MicroFlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    const auto arrangement =
        microFlowArrangement(inner.width(), m_horizontalSpacing, m_verticalSpacing, spans(),
                             [this](int index, double w) { return itemHeight(m_items[std::size_t(index)], w); });
    for (const auto& placement : arrangement.placements) {
        const QRectF r = placement.rect.translated(inner.topLeft());
        // Position is rounded to the nearest pixel, width floored and height ceiled, so a rect at
        // x 10.5 with width 97.6 lands at x 11 with width 97.
        m_items[std::size_t(placement.index)]->setGeometry(
            QRect(QPoint(int(std::lround(r.x())), int(std::lround(r.y()))),
                  QSize(int(std::floor(r.width())), int(std::ceil(r.height())))));
    }
}

} // namespace halvorin::dashboard
