#include "design/CheckBoxFrame.h"

#include <QApplication>
#include <QCheckBox>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

namespace halvorin {
namespace {

// A quarter of the way from the window colour to the text colour, opaque: on the light palette about the shade
// Fusion itself draws, on the dark one as far from the window.
QColor frameColor(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window);
    const QColor text = palette.color(QPalette::WindowText);
    auto mix = [](float from, float to) {
        return from + (to - from) * 0.25f;
    };
    return QColor::fromRgbF(mix(window.redF(), text.redF()), mix(window.greenF(), text.greenF()),
                            mix(window.blueF(), text.blueF()));
}

// Fusion with the check box's frame drawn again over Fusion's own, on the same half-pixel rectangle.
class ClearCheckBoxFrameStyle final : public QProxyStyle {
public:
    ClearCheckBoxFrameStyle()
        : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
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
    // One style for every such box, owned by the application; widgets never own their style.
    static QPointer<ClearCheckBoxFrameStyle> style;
    if (style.isNull()) {
        style = new ClearCheckBoxFrameStyle;
        style->setParent(qApp);
    }
    box.setStyle(style);
}

} // namespace halvorin
