#pragma once

#include "DisplayPreferences.h"
#include "core/Model.h"

#include <QColor>
#include <QWidget>

#include <map>
#include <string>
#include <vector>

class QGridLayout;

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

// A cell per GPU of one server in display order, `columns` to a row. Cells are kept by GPU uuid from one snapshot to
// the next, and laid out again only when the order or the number of columns changes.
class GPUCellGrid final : public QWidget {
    Q_OBJECT

public:
    // Cells are made in `style` and named `cellName`.
    GPUCellGrid(GPUCell::Style style, QString cellName, QWidget* parent = nullptr);

    QGridLayout* gridLayout() const { return m_layout; }
    void setGPUs(const HostSnapshot& snapshot, MiniMetricKind primary, MiniMetricKind secondary, int columns);
    GPUCell* cell(const std::string& uuid) const;

signals:
    void cellClicked(const std::string& gpuUUID);

private:
    GPUCell::Style m_style;
    QString m_cellName;
    QGridLayout* m_layout;
    std::map<std::string, GPUCell*> m_cells;
    std::vector<std::string> m_order;
    int m_columns = 0;
};

} // namespace halvorin::dashboard
