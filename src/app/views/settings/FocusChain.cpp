#include "views/settings/FocusChain.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QChildEvent>
#include <QComboBox>
#include <QFocusEvent>
#include <QGridLayout>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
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

// A control whose value the wheel steps. Scroll bars are left out: they scroll what holds them.
bool takesWheelAsValue(const QObject* object) {
    return qobject_cast<const QComboBox*>(object) || qobject_cast<const QAbstractSpinBox*>(object) ||
           (qobject_cast<const QAbstractSlider*>(object) && !qobject_cast<const QScrollBar*>(object));
}

// QApplication focuses the widget under the pointer whose policy includes the wheel before any event filter sees the
// wheel, so only the policy can keep that focus away. Tab and clicks keep focusing the control.
void dropWheelFocus(QWidget& control) {
    if (takesWheelAsValue(&control) && control.focusPolicy() == Qt::WheelFocus) {
        control.setFocusPolicy(Qt::StrongFocus);
    }
}

void dropWheelFocusWithin(QWidget& widget, const QWidget& content) {
    dropWheelFocus(widget);
    for (QWidget* inner : widget.findChildren<QWidget*>()) {
        // Windows owned by the page's widgets, such as a picker's popup, are not on the page.
        if (content.isAncestorOf(inner)) {
            dropWheelFocus(*inner);
        }
    }
}

// Watches the whole application: the wheel goes first to the widget under the pointer, and controls may join the
// area's content at any depth. QApplication hands a wheel that a filter took but left ignored on to the control's
// parents, as far as the area's viewport, which scrolls the page.
class WheelOnPage final : public QObject {
public:
    explicit WheelOnPage(QScrollArea& area)
        : QObject(&area) {
        if (QWidget* content = area.widget()) {
            dropWheelFocusWithin(*content, *content);
        }
        qApp->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if ((type != QEvent::Wheel && type != QEvent::ChildPolished) || !watched->isWidgetType()) {
            return false;
        }
        // Null while the area is being destroyed.
        auto* area = qobject_cast<QScrollArea*>(parent());
        QWidget* content = area ? area->widget() : nullptr;
        auto* widget = static_cast<QWidget*>(watched);
        if (!content || !content->isAncestorOf(widget)) {
            return false;
        }
        if (type == QEvent::ChildPolished) {
            // Sent for every widget polished inside the area and for a polished one moved into it.
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (child->isWidgetType() && content->isAncestorOf(static_cast<QWidget*>(child))) {
                dropWheelFocusWithin(*static_cast<QWidget*>(child), *content);
            }
            return false;
        }
        if (takesWheelAsValue(widget) && !widget->hasFocus()) {
            event->ignore();
            return true;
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

void keepWheelOnPage(QScrollArea& area) {
    new WheelOnPage(area);
}

} // namespace halvorin
