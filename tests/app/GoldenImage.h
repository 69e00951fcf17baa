#pragma once

#include <QImage>

#include <algorithm>
#include <cstdlib>

namespace halvorin::testsupport {

// The share of pixels in which some channel (red, green, blue or alpha) differs by more than `tolerance`, for
// comparing a screenshot with its golden picture; 1 when the sizes differ.
inline double differingShare(const QImage& a, const QImage& b, int tolerance) {
    if (a.size() != b.size()) {
        return 1;
    }
    const QImage left = a.convertToFormat(QImage::Format_ARGB32);
    const QImage right = b.convertToFormat(QImage::Format_ARGB32);
    qint64 differing = 0;
    for (int y = 0; y < left.height(); ++y) {
        const auto* l = reinterpret_cast<const QRgb*>(left.constScanLine(y));
        const auto* r = reinterpret_cast<const QRgb*>(right.constScanLine(y));
        for (int x = 0; x < left.width(); ++x) {
            const int d = std::max({std::abs(qRed(l[x]) - qRed(r[x])), std::abs(qGreen(l[x]) - qGreen(r[x])),
                                    std::abs(qBlue(l[x]) - qBlue(r[x])), std::abs(qAlpha(l[x]) - qAlpha(r[x]))});
            differing += d > tolerance ? 1 : 0;
        }
    }
    return double(differing) / (double(left.width()) * left.height());
}

} // namespace halvorin::testsupport
