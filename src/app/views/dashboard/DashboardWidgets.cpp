/*
 * Small painted widgets for the dashboard boards: a strip that drags the window, a coloured dot,
 * an icon beside a value, a GPU cell, and a grid of GPU cells. A GPUCell keeps a copy of one
 * GPUDevice and a list of metric kinds from setInputs, and paints each row with miniMetricValue,
 * miniMetricFraction and miniMetricTint. GPUCellGrid keeps one cell per GPU uuid, feeds each cell
 * from every snapshot, and passes a cell's click on as cellClicked with that uuid. Setters compare
 * new inputs with the stored ones and skip the repaint when nothing changed.
 */
#include "DashboardWidgets.h"

#include "DashboardRules.h"
#include "design/DisplayFormat.h"
#include "design/Icons.h"
#include "design/MetricLine.h"
#include "design/TextStyles.h"

#include <QGridLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include <algorithm>

namespace halvorin::dashboard {

WindowDragStrip::WindowDragStrip(QWidget* parent)
    : QWidget(parent) {
    setCursor(Qt::OpenHandCursor);
}

// startSystemMove lets the window system carry out the drag. It is called only when the top-level
// window already has a native handle; the press still goes on to the base class.
void WindowDragStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        if (QWindow* handle = window()->windowHandle()) {
            handle->startSystemMove();
        }
    }
    QWidget::mousePressEvent(event);
}

Dot::Dot(double diameter, QWidget* parent)
    : QWidget(parent)
    , m_diameter(diameter) {
    // One pixel of margin on each side of the rounded-up diameter: a 7.5 diameter gives a 10 × 10
    // widget, with the circle drawn at its centre.
    setFixedSize(int(std::ceil(diameter)) + 2, int(std::ceil(diameter)) + 2);
}

void Dot::setColor(const QColor& color) {
    if (color != m_color) {
        m_color = color;
        update();
    }
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(QRectF(rect()).center(), m_diameter / 2, m_diameter / 2);
}

SymbolValue::SymbolValue(const char* symbol, QWidget* parent)
    : QWidget(parent)
    , m_symbol(symbol) {
    setFont(TextStyles::font(TextStyle::caption));
}

// Returns early on identical inputs. updateGeometry runs only when the character count changes,
// because sizeHint's width depends on the text. A new text of the same length keeps the size hint
// the layout already has.
void SymbolValue::setValue(const QString& value, const QColor& tint, bool tintIsSecondary) {
    if (value == m_value && tint == m_tint && tintIsSecondary == m_tintIsSecondary) {
        return;
    }
    const bool resized = value.size() != m_value.size();
    m_value = value;
    m_tint = tint;
    m_tintIsSecondary = tintIsSecondary;
    if (resized) {
        updateGeometry();
    }
    update();
}

// Width is the 12-pixel icon, a 4-pixel gap, the text's advance and 1 more pixel. For a 20-pixel
// text that gives 37.
QSize SymbolValue::sizeHint() const {
    return {12 + 4 + fontMetrics().horizontalAdvance(m_value) + 1, int(TextStyles::lineHeight(font()))};
}

void SymbolValue::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const double h = height();
    // When tintIsSecondary is set, the stored tint is ignored and the palette's secondary colour
    // is read at paint time, so the icon follows appearance changes.
    const QColor tint = m_tintIsSecondary ? TextStyles::secondary(palette()) : m_tint;
    Icons::paint(painter, QRectF(0, (h - 12) / 2, 12, 12), m_symbol, tint);
    painter.setPen(TextStyles::secondary(palette()));
    // The text starts at x = 16, the icon plus gap that sizeHint counts.
    painter.drawText(QRectF(16, 0, width() - 16, h), Qt::AlignLeft | Qt::AlignVCenter, m_value);
}

GPUCell::GPUCell(Style style, QWidget* parent)
    : QWidget(parent)
    , m_style(style) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setCursor(Qt::PointingHandCursor);
}

// The tooltip is built before the equality check because the process count appears only in the
// tooltip. A change in process count alone therefore still updates the cell.
void GPUCell::setInputs(const GPUDevice& gpu, std::vector<MiniMetricKind> metrics, int processCount) {
    const QString tip = m_style == Style::mini ? QStringLiteral("%1개 작업 · 클릭하여 보기").arg(processCount)
                                               : QStringLiteral("GPU %1 · %2개 작업").arg(gpu.index).arg(processCount);
    const QString accessible = QStringLiteral("GPU %1, %2, %3개 작업")
                                   .arg(gpu.index)
                                   .arg(QString::fromStdString(DisplayFormat::percent(gpu.utilization)))
                                   .arg(processCount);
    if (gpu == m_gpu && metrics == m_metrics && tip == toolTip()) {
        return;
    }
    m_gpu = gpu;
    m_metrics = std::move(metrics);
    setToolTip(tip);
    setAccessibleName(accessible);
    setAccessibleDescription(QStringLiteral("클릭하면 실행 중인 작업 목록을 표시합니다."));
    update();
}

QStringList GPUCell::rowTexts() const {
    QStringList texts;
    for (const auto metric : m_metrics) {
        texts << miniMetricValue(metric, m_gpu);
    }
    return texts;
}

QSize GPUCell::sizeHint() const {
    // Mini: the title row (11) and per metric a 12-pixel line over a 2-pixel bar; micro: a 10-pixel line over 1.5.
    if (m_style == Style::mini) {
        // Each mini metric takes 6 gap + 12 text + 2 gap + 2 bar = 22 pixels under the 11-pixel
        // title row. Two metrics give 11 + 44 = 55, the y at which paintMini finishes.
        return {64, 11 + int(m_metrics.size()) * (6 + 12 + 2 + 2)};
    }
    // Micro rows are counted at 10 + 1 + 2 pixels each, plus 3, so two metrics give 29.
    return {54, int(m_metrics.size()) * (10 + 1 + 2) + 3};
}

// Both styles may shrink to 54 pixels wide but never below their preferred height.
QSize GPUCell::minimumSizeHint() const {
    return {54, sizeHint().height()};
}

void GPUCell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_style == Style::mini) {
        paintMini(painter);
    } else {
        paintMicro(painter);
    }
}

// Draws the state dot at the top left and "GPU n" in the 11-pixel title row. For each metric it
// draws a 7-pixel icon at 80 % of the tint, the value right-aligned, and a 2-pixel bar filled to
// the metric's fraction. With two metrics, the rows' text starts at y = 17 and 39 and the bars at
// 31 and 53.
void GPUCell::paintMini(QPainter& painter) {
    const QPalette& pal = palette();
    painter.setPen(Qt::NoPen);
    painter.setBrush(gpuStateColor(m_gpu.state()).qColor());
    painter.drawEllipse(QPointF(2.5, 5.5), 2.5, 2.5);
    painter.setFont(TextStyles::monospaced(9, QFont::DemiBold));
    painter.setPen(TextStyles::secondary(pal));
    painter.drawText(QRectF(10, 0, width() - 10, 11), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("GPU %1").arg(m_gpu.index));
    double y = 11;
    const QFont value = TextStyles::sized(9, QFont::DemiBold);
    for (const auto metric : m_metrics) {
        y += 6;
        const QColor tint = miniMetricTint(metric, m_gpu).qColor();
        QColor symbolTint = tint;
        symbolTint.setAlphaF(0.8f);
        Icons::paint(painter, QRectF(0, y + 2.5, 7, 7), symbolName(metric), symbolTint);
        painter.setFont(value);
        painter.setPen(TextStyles::secondary(pal));
        painter.drawText(QRectF(11, y, width() - 11, 12), Qt::AlignRight | Qt::AlignVCenter,
                         miniMetricValue(metric, m_gpu));
        y += 12 + 2;
        MetricLine::paint(painter, QRectF(0, y, width(), 2), miniMetricFraction(metric, m_gpu), tint);
        y += 2;
    }
}

// Only the first row carries the GPU's index, in the tertiary colour at the left. Every row has
// its value at the right and a 1.5-pixel bar 11 pixels below it, and the next row starts 16 pixels
// down.
void GPUCell::paintMicro(QPainter& painter) {
    const QPalette& pal = palette();
    const QFont font = TextStyles::monospaced(8, QFont::DemiBold);
    double y = 0;
    for (std::size_t k = 0; k < m_metrics.size(); ++k) {
        const auto metric = m_metrics[k];
        painter.setFont(font);
        if (k == 0) {
            painter.setPen(TextStyles::tertiary(pal));
            painter.drawText(QRectF(0, y, width(), 10), Qt::AlignLeft | Qt::AlignVCenter, QString::number(m_gpu.index));
        }
        painter.setPen(TextStyles::secondary(pal));
        painter.drawText(QRectF(0, y, width(), 10), Qt::AlignRight | Qt::AlignVCenter, miniMetricValue(metric, m_gpu));
        y += 11;
        MetricLine::paint(painter, QRectF(0, y, width(), 1.5), miniMetricFraction(metric, m_gpu),
                          miniMetricTint(metric, m_gpu).qColor());
        y += 2 + 3;
    }
}

// Accepting the press makes this widget receive the matching release. It also keeps the press from
// reaching a parent such as a drag strip.
void GPUCell::mousePressEvent(QMouseEvent* event) {
    event->accept();
}

void GPUCell::mouseReleaseEvent(QMouseEvent* event) {
    // The click counts only if the left button is released inside the cell, so dragging off the
    // cell cancels it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit clicked();
    }
    QWidget::mouseReleaseEvent(event);
}

GPUCellGrid::GPUCellGrid(GPUCell::Style style, QString cellName, QWidget* parent)
    : QWidget(parent)
    , m_style(style)
    , m_cellName(std::move(cellName))
    , m_layout(new QGridLayout(this)) {
    m_layout->setContentsMargins(0, 0, 0, 0);
}

// First drops the cells whose uuid is no longer in the snapshot, then creates cells for new uuids
// and gives every cell its inputs. It lays the cells out again only when the uuid order or the
// column count differs from last time. `columns` must be positive, because it divides the index
// when placing cells.
void GPUCellGrid::setGPUs(const HostSnapshot& snapshot, MiniMetricKind primary, MiniMetricKind secondary, int columns) {
    std::vector<std::string> order;
    for (const auto& gpu : snapshot.gpus()) {
        order.push_back(gpu.uuid);
    }
    for (auto it = m_cells.begin(); it != m_cells.end();) {
        if (std::find(order.begin(), order.end(), it->first) == order.end()) {
            delete it->second;
            it = m_cells.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& gpu : snapshot.gpus()) {
        auto& cell = m_cells[gpu.uuid];
        if (!cell) {
            cell = new GPUCell(m_style, this);
            cell->setObjectName(m_cellName);
            const std::string uuid = gpu.uuid;
            // The uuid is copied into the lambda, so the signal still carries the right uuid after
            // the cell map changes.
            connect(cell, &GPUCell::clicked, this, [this, uuid] { emit cellClicked(uuid); });
        }
        cell->setInputs(gpu, {primary, secondary}, int(processesOnGPU(snapshot, gpu).size()));
    }
    if (order == m_order && columns == m_columns) {
        return;
    }
    // Runs up to the larger of the old and new column counts, so columns no longer used lose their
    // stretch. Going from 4 columns to 2 sets columns 0–1 to 1 and columns 2–3 to 0.
    for (int column = 0; column < std::max(columns, m_columns); ++column) {
        m_layout->setColumnStretch(column, column < columns ? 1 : 0);
    }
    m_order = std::move(order);
    m_columns = columns;
    for (std::size_t i = 0; i < m_order.size(); ++i) {
        // Fills rows left to right. With 3 columns, the fifth GPU (i = 4) goes to row 1, column 1.
        m_layout->addWidget(m_cells[m_order[i]], int(i) / columns, int(i) % columns);
    }
}

// Returns nullptr for a uuid with no cell.
GPUCell* GPUCellGrid::cell(const std::string& uuid) const {
    const auto found = m_cells.find(uuid);
    return found == m_cells.end() ? nullptr : found->second;
}

} // namespace halvorin::dashboard
