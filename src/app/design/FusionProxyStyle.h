#pragma once

#include <QApplication>
#include <QColor>
#include <QPointer>
#include <QProxyStyle>

namespace halvorin {

// Fusion, the application's style, for a style that draws a part of it again.
class FusionProxyStyle : public QProxyStyle {
public:
    FusionProxyStyle();
};

// The colour `share` of the way from `from` to `to`, opaque.
QColor mixedColor(const QColor& from, const QColor& to, float share);

// One style of its kind for every widget that takes it, owned by the application: widgets never own their style.
template <typename Style> Style* sharedStyle() {
    static QPointer<Style> style;
    if (style.isNull()) {
        style = new Style;
        style->setParent(qApp);
    }
    return style;
}

} // namespace halvorin
