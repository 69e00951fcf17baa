#pragma once

#include <QDir>
#include <QImage>
#include <QString>
#include <gtest/gtest.h>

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

// Compares `shot` with the golden picture `file` of `folder`: at most `shareTolerance` of its pixels may differ in some
// channel by more than `channelTolerance`. A shot that differs more is saved in the working folder for a look. With
// HALVORIN_UPDATE_GOLDENS=1 the shot is written as the new golden instead.
inline void expectMatchesGolden(const QImage& shot, const QString& folder, const QString& file, double shareTolerance,
                                int channelTolerance) {
    const QString golden = folder + "/" + file;
    if (qEnvironmentVariable("HALVORIN_UPDATE_GOLDENS") == QLatin1String("1")) {
        QDir().mkpath(folder);
        ASSERT_TRUE(shot.save(golden)) << golden.toStdString();
        return;
    }
    const QImage expected(golden);
    ASSERT_FALSE(expected.isNull()) << "no golden " << golden.toStdString();
    const double share = differingShare(shot, expected, channelTolerance);
    if (share > shareTolerance) {
        shot.save(QDir::current().filePath(file));
    }
    EXPECT_LE(share, shareTolerance) << file.toStdString() << " differs from its golden; the picture is at "
                                     << QDir::current().filePath(file).toStdString();
}

} // namespace halvorin::testsupport
