#pragma once

#include "core/ServerRuntime.h"

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

namespace halvorin {

// A server's connection dot: 8 pixels, coloured by phase; only an online server's dot glows. Phase changes fade in
// 0.25 s.
class StatusDot final : public QWidget {
    Q_OBJECT

public:
    static constexpr double kDiameter = 8;

    explicit StatusDot(QWidget* parent = nullptr);

    ConnectionPhase phase() const { return m_phase; }
    void setPhase(ConnectionPhase phase);

    // idle: the secondary grey of `palette`; connecting amber, online green, offline red.
    static QColor color(ConnectionPhase phase, const QPalette& palette);
    // 4 when online, else 0.
    static double glowRadius(ConnectionPhase phase);
    // Draws a dot centred at `center`; `glow` is the shadow radius.
    static void paint(QPainter& painter, QPointF center, const QColor& color, double glow);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ConnectionPhase m_phase = ConnectionPhase::idle;
    ConnectionPhase m_previous = ConnectionPhase::idle;
    QVariantAnimation m_fade;
};

} // namespace halvorin
