#include "views/settings/FocusChain.h"

#include <QGridLayout>
#include <QLayout>
#include <QScrollArea>
#include <QWidget>

#include <algorithm>
#include <tuple>
#include <vector>

namespace halvorin {
namespace {

void collect(QWidget* widget, std::vector<QWidget*>& controls);

// A grid's items in the order they are shown, row by row, whatever order they were added in.
std::vector<QLayoutItem*> itemsAsShown(QLayout* layout) {
    std::vector<QLayoutItem*> items;
    for (int index = 0; index < layout->count(); ++index) {
        items.push_back(layout->itemAt(index));
    }
    if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
        const auto cell = [grid](QLayoutItem* item) {
            int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
            grid->getItemPosition(grid->indexOf(item), &row, &column, &rowSpan, &columnSpan);
            return std::tuple(row, column);
        };
        std::stable_sort(items.begin(), items.end(), [&](QLayoutItem* a, QLayoutItem* b) { return cell(a) < cell(b); });
    }
    return items;
}

void collect(QLayout* layout, std::vector<QWidget*>& controls) {
    for (QLayoutItem* item : itemsAsShown(layout)) {
        if (QWidget* widget = item->widget()) {
            collect(widget, controls);
        } else if (QLayout* nested = item->layout()) {
            collect(nested, controls);
        }
    }
}

void collect(QWidget* widget, std::vector<QWidget*>& controls) {
    if ((widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus) {
        controls.push_back(widget);
    }
    if (auto* area = qobject_cast<QScrollArea*>(widget); area && area->widget()) {
        collect(area->widget(), controls);
    } else if (QLayout* layout = widget->layout()) {
        collect(layout, controls);
    }
}

} // namespace

void chainFocusAsLaidOut(QWidget& container) {
    std::vector<QWidget*> controls;
    collect(&container, controls);
    for (std::size_t index = 1; index < controls.size(); ++index) {
        QWidget::setTabOrder(controls[index - 1], controls[index]);
    }
}

} // namespace halvorin
