#include "design/CheckBoxFrame.h"

#include "design/FusionProxyStyle.h"

#include <QCheckBox>
#include <QPainter>
#include <QStyleOption>

namespace halvorin {
namespace {

// A quarter of the way from the window colour to the text colour, opaque: on the light palette about the shade
// Fusion itself draws, on the dark one as far from the window.
QColor frameColor(const QPalette& palette) {
    return mixedColor(palette.color(QPalette::Window), palette.color(QPalette::WindowText), 0.25f);
}

// Fusion with the check box's frame drawn again over Fusion's own, on the same half-pixel rectangle.
class ClearCheckBoxFrameStyle final : public FusionProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        FusionProxyStyle::drawPrimitive(element, option, painter, widget);
        const bool focusRing =
            option->state.testFlag(State_HasFocus) && option->state.testFlag(State_KeyboardFocusChange);
        if (element != PE_IndicatorCheckBox || focusRing) {
            return;
        }
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->translate(0.5, 0.5);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(frameColor(option->palette), 1));
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }
};

} // namespace

void useClearCheckBoxFrame(QCheckBox& box) {
    box.setStyle(sharedStyle<ClearCheckBoxFrameStyle>());
}

} // namespace halvorin
