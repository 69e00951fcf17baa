#pragma once

#include "DisplayPreferences.h"
#include "core/Model.h"

#include <QColor>
#include <QWidget>

#include <string>
#include <vector>

namespace halvorin::dashboard {

// A strip that moves its window when pressed, with the open-hand cursor.
class WindowDragStrip : public QWidget {
    Q_OBJECT

public:
    explicit WindowDragStrip(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// A small filled circle.
class Dot final : public QWidget {
    Q_OBJECT

public:
    Dot(double diameter, QWidget* parent = nullptr);
    void setColor(const QColor& color);
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_diameter;
    QColor m_color;
};

// An icon tinted in its colour beside a value in the secondary colour: one summary item of a mini block's header.
class SymbolValue final : public QWidget {
    Q_OBJECT

public:
    SymbolValue(const char* symbol, QWidget* parent = nullptr);
    void setValue(const QString& value, const QColor& tint, bool tintIsSecondary = false);
    QString value() const { return m_value; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const char* m_symbol;
    QString m_value;
    QColor m_tint;
    bool m_tintIsSecondary = false;
};

// One GPU of a mini or micro board: its metric rows, painted; a click asks for its jobs.
class GPUCell final : public QWidget {
    Q_OBJECT

public:
    enum class Style { mini, micro };
    GPUCell(Style style, QWidget* parent = nullptr);

    void setInputs(const GPUDevice& gpu, std::vector<MiniMetricKind> metrics, int processCount);
    const GPUDevice& gpu() const { return m_gpu; }
    // The value texts of the rows, in order.
    QStringList rowTexts() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void paintMini(QPainter& painter);
    void paintMicro(QPainter& painter);

    Style m_style;
    GPUDevice m_gpu;
    std::vector<MiniMetricKind> m_metrics;
};

} // namespace halvorin::dashboard
