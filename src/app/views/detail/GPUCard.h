#pragma once

#include "core/Model.h"
#include "views/detail/DetailRules.h"

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

#include <vector>

namespace halvorin::detail {

// One GPU as a scalable card: index, state and name with the utilisation, its history chart in the server's accent,
// the VRAM and POWER bars, and the temperature with the uuid tail. Painted in one pass; every size follows the card
// scale. A click anywhere on it emits clicked(); the screen opens the jobs popover.
class GPUCard final : public QWidget {
    Q_OBJECT

public:
    explicit GPUCard(QWidget* parent = nullptr);

    void setInputs(const GPUDevice& gpu, std::vector<GPUHistoryPoint> history, const QColor& accent, double scale,
                   std::size_t processCount);
    const GPUDevice& gpu() const { return m_gpu; }
    const GPUCardTexts& texts() const { return m_texts; }
    const GPUCardMetrics& metrics() const { return m_metrics; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    struct Fonts;
    Fonts fonts() const;
    double headerHeight(const Fonts& fonts) const;
    double metricRowHeight(const Fonts& fonts) const;
    double contentHeight() const;
    void paintHeader(QPainter& painter, const Fonts& fonts, double left, double right, double top) const;
    double paintMetricRow(QPainter& painter, const Fonts& fonts, const QRectF& row, const char* title,
                          const std::string& value, double fraction, const QColor& tint) const;
    void paintFooter(QPainter& painter, const Fonts& fonts, double left, double right, double top) const;

    // The bars ease from the fractions shown to the new ones.
    void animateBars(double memory, double power);

    GPUDevice m_gpu;
    std::vector<GPUHistoryPoint> m_history;
    QColor m_accent;
    double m_scale = 1;
    GPUCardMetrics m_metrics = GPUCardMetrics::at(1);
    GPUCardTexts m_texts = GPUCardTexts::of(GPUDevice{}, 0);
    bool m_pressed = false;
    bool m_hasBars = false;
    double m_memoryFrom = 0, m_memoryShown = 0;
    double m_powerFrom = 0, m_powerShown = 0;
    QVariantAnimation m_bars;
};

} // namespace halvorin::detail
