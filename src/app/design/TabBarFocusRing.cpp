#include "design/TabBarFocusRing.h"

#include "design/FusionProxyStyle.h"

#include <QPainter>
#include <QStyleOption>
#include <QTabBar>

namespace halvorin {
namespace {

// The highlight colour a third of the way toward the text colour: darker on a light window, lighter on a dark one, so
// that the ring stands out from the tab on either by at least 3:1.
QColor ringColor(const QPalette& palette) {
    return mixedColor(palette.color(QPalette::Highlight), palette.color(QPalette::WindowText), 1.0f / 3);
}

// Fusion with the focused tab ringed instead of tinted.
class ClearTabBarFocusStyle final : public FusionProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        // The ring below takes the place of the focus frame Fusion draws inside the tab.
        if (element == PE_FrameFocusRect) {
            return;
        }
        FusionProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        FusionProxyStyle::drawControl(element, option, painter, widget);
        const bool keyboardFocus =
            option->state.testFlag(State_HasFocus) && option->state.testFlag(State_KeyboardFocusChange);
        if (element != CE_TabBarTab || !keyboardFocus) {
            return;
        }
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(ringColor(option->palette), 2));
        painter->drawRoundedRect(QRectF(option->rect).adjusted(3, 3, -3, -3), 4, 4);
        painter->restore();
    }
};

} // namespace

void useClearTabBarFocusRing(QTabBar& bar) {
    bar.setStyle(sharedStyle<ClearTabBarFocusStyle>());
}

} // namespace halvorin
