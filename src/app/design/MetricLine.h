#pragma once

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

namespace halvorin {

// A thin bar: a track over the full width at 0.12 opacity and a square-cornered fill of the clamped fraction with a
// leading-to-trailing gradient from 0.7 to full opacity. Fraction changes ease in over 0.45 s.
class MetricLine final : public QWidget {
    Q_OBJECT

public:
    explicit MetricLine(QWidget* parent = nullptr);

    void setFraction(double fraction);
    void setTint(const QColor& tint);
    void setBarHeight(double height);
    double fraction() const { return m_fraction; }

    // 1 above 1, 0 at or below 0 and the value otherwise; a value that is not a number passes through.
    static double clampedFraction(double fraction);
    // The drawn fill width; a fraction that is not a number fills nothing.
    static double fillWidth(double fraction, double width);
    static void paint(QPainter& painter, const QRectF& rect, double fraction, const QColor& tint);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_fraction = 0;
    double m_shown = 0;
    double m_height = 6;
    QColor m_tint;
    QVariantAnimation m_animation;
};

} // namespace halvorin
