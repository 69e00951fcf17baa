#pragma once

#include <QWidget>

namespace halvorin {

// The logo mark: a heartbeat line with a teal-to-blue gradient and a small teal dot at its upper right.
class HalvorinMark final : public QWidget {
    Q_OBJECT

public:
    explicit HalvorinMark(double size, QWidget* parent = nullptr);

    static void paint(QPainter& painter, const QRectF& square);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace halvorin
