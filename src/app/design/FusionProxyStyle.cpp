/*
 * Builds the Fusion base that proxy styles draw over, and blends two colours channel by channel
 * into an opaque result.
 */
#include "design/FusionProxyStyle.h"

#include <QStyleFactory>

namespace halvorin {

FusionProxyStyle::FusionProxyStyle()
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

QColor mixedColor(const QColor& from, const QColor& to, float share) {
    const auto mix = [share](float a, float b) {
        // Linear interpolation: a share of 0 gives `from`, 1 gives `to` and 0.25 gives a quarter
        // of the way.
        return a + (b - a) * share;
    };
    return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()),
                            mix(from.blueF(), to.blueF()));
}

} // namespace halvorin
