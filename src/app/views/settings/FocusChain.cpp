#include "views/settings/FocusChain.h"

#include <QApplication>
#include <QFocusEvent>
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

// Watches every focus change of the application, since the focus may enter the area from anywhere in the window.
class FocusInView final : public QObject {
public:
    explicit FocusInView(QScrollArea& area)
        : QObject(&area) {
        qApp->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::FocusIn || !watched->isWidgetType()) {
            return false;
        }
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason == Qt::MouseFocusReason || reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) {
            return false;
        }
        // Null while the area is being destroyed, when its content may still pass the focus on.
        auto* area = qobject_cast<QScrollArea*>(parent());
        auto* focused = static_cast<QWidget*>(watched);
        if (area && area->widget() && area->widget()->isAncestorOf(focused)) {
            area->ensureWidgetVisible(focused);
        }
        return false;
    }
};

} // namespace

void chainFocusAsLaidOut(QWidget& container) {
    std::vector<QWidget*> controls;
    collect(&container, controls);
    for (std::size_t index = 1; index < controls.size(); ++index) {
        QWidget::setTabOrder(controls[index - 1], controls[index]);
    }
}

void keepFocusInView(QScrollArea& area) {
    new FocusInView(area);
}

} // namespace halvorin
