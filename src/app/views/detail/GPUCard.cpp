/*
 * A clickable card for one GPU, drawn entirely in paintEvent: a header with a symbol, index,
 * state, utilization and an optional name, then a history chart, then VRAM and POWER rows with
 * bars, then a footer with the temperature and an optional UUID tail. setInputs stores the device,
 * the history, the sizes for the given scale (GPUCardMetrics) and the derived texts
 * (GPUCardTexts), and retargets the bar animation. Every size and paint function reads those
 * stored members, so contentHeight and paintEvent must add the same pieces in the same order. The
 * height depends only on the fonts and sizes. clicked is emitted only for a left press and release
 * inside the card.
 */
#include "views/detail/GPUCard.h"

#include "design/Animations.h"
#include "design/AppPalette.h"
#include "design/Icons.h"
#include "design/MetricLine.h"
#include "design/TextStyles.h"
#include "views/detail/UtilizationChart.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace halvorin::detail {
namespace {

constexpr double kHeaderSpacing = 8; // the default spacing of a row

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

// Fonts are rebuilt from m_metrics on each call, so a scale change takes effect on the next layout
// and paint without separate invalidation.
struct GPUCard::Fonts {
    QFont index, state, name, utilization, metricTitle, metricValue, footer, uuid;
};

GPUCard::GPUCard(QWidget* parent)
    : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // With heightForWidth set, layouts ask heightForWidth for this card's height instead of using
    // the size hint alone.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setCursor(Qt::PointingHandCursor);
    // The animation runs from 0 to 1 and serves only as the progress t; the bar values themselves
    // are interpolated by hand.
    m_bars.setStartValue(0.0);
    m_bars.setEndValue(1.0);
    m_bars.setEasingCurve(QEasingCurve::OutCubic);
    // Each animation step triggers a repaint, and paintEvent reads currentValue to place the bars.
    connect(&m_bars, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void GPUCard::animateBars(double memory, double power) {
    // If an animation is running, the bars currently sit part of the way along; t finds that
    // point. For example, going from 0.2 to 0.6 at t = 0.5, the bar is at 0.4, and 0.4 becomes the
    // new start, so the bar does not jump.
    const double t = m_bars.state() == QAbstractAnimation::Running ? m_bars.currentValue().toDouble() : 1.0;
    m_memoryFrom = m_memoryFrom + (m_memoryShown - m_memoryFrom) * t;
    m_powerFrom = m_powerFrom + (m_powerShown - m_powerFrom) * t;
    m_memoryShown = memory;
    m_powerShown = power;
    // The animation is stopped before its duration changes. The duration is re-read each time, so
    // the animation setting applies from the next update.
    m_bars.stop();
    m_bars.setDuration(animationMilliseconds(450));
    // On the first call, or when animations are off, the bars jump straight to the new values.
    if (!m_hasBars || m_bars.duration() == 0) {
        m_memoryFrom = memory;
        m_powerFrom = power;
        m_hasBars = true;
        return;
    }
    m_bars.start();
}

void GPUCard::setInputs(const GPUDevice& gpu, std::vector<GPUHistoryPoint> history, const QColor& accent, double scale,
                        std::size_t processCount) {
    // The old scale is compared before it is overwritten.
    const bool resized = scale != m_scale;
    m_gpu = gpu;
    m_history = std::move(history);
    m_accent = accent;
    m_scale = scale;
    m_metrics = GPUCardMetrics::at(scale);
    m_texts = GPUCardTexts::of(gpu, processCount);
    animateBars(m_texts.memoryFraction, m_texts.powerFraction);
    setToolTip(qs(m_texts.tooltip));
    setAccessibleName(qs(m_texts.accessibleLabel));
    setAccessibleDescription(QStringLiteral("클릭하면 실행 중인 작업 목록을 표시합니다."));
    // The height depends only on the sizes for the scale, so geometry is invalidated only when the
    // scale changes.
    if (resized) {
        updateGeometry();
    }
    update();
}

GPUCard::Fonts GPUCard::fonts() const {
    const auto& m = m_metrics;
    return Fonts{TextStyles::sized(m.indexFont, QFont::DemiBold),
                 TextStyles::sized(m.stateFont, QFont::Bold),
                 TextStyles::sized(m.nameFont),
                 TextStyles::sized(m.utilizationFont, QFont::Bold),
                 TextStyles::sized(m.metricTitleFont, QFont::DemiBold),
                 TextStyles::sized(m.metricValueFont),
                 TextStyles::sized(m.footerFont),
                 TextStyles::monospaced(m.uuidFont)};
}

// The header is as tall as the tallest of three things: the text column (the index/state line plus
// an optional name line), the symbol's size, and the utilization line.
double GPUCard::headerHeight(const Fonts& f) const {
    const double indexRow = std::max(TextStyles::lineHeight(f.index), TextStyles::lineHeight(f.state));
    double column = indexRow;
    if (m_metrics.showsName) {
        column += m_metrics.titleSpacing + TextStyles::lineHeight(f.name);
    }
    return std::max({column, m_metrics.avatarFont, TextStyles::lineHeight(f.utilization)});
}

// One row is a text line, then the gap, then the bar. paintMetricRow returns the same sum.
double GPUCard::metricRowHeight(const Fonts& f) const {
    const double line = std::max(TextStyles::lineHeight(f.metricTitle), TextStyles::lineHeight(f.metricValue));
    return line + m_metrics.metricRowSpacing + m_metrics.barHeight;
}

double GPUCard::contentHeight() const {
    const Fonts f = fonts();
    const auto& m = m_metrics;
    const double footer = std::max(TextStyles::lineHeight(f.footer), TextStyles::lineHeight(f.uuid));
    // This must match the order of advances in paintEvent. Otherwise the last part of the card is
    // clipped or leaves a gap.
    return m.topMargin + headerHeight(f) + m.sectionSpacing + m.chartHeight + m.sectionSpacing +
           2 * metricRowHeight(f) + m.metricRowsSpacing + m.sectionSpacing + footer + m.bottomMargin;
}

int GPUCard::heightForWidth(int) const {
    // The width is ignored: the card's height depends only on the sizes for its scale.
    return int(std::ceil(contentHeight()));
}
QSize GPUCard::sizeHint() const {
    // The preferred width scales from 430, so at scale 1.5 it is 645 pixels.
    return {int(std::ceil(430 * m_scale)), heightForWidth(0)};
}
QSize GPUCard::minimumSizeHint() const {
    // The card can shrink to 120 pixels wide; the name and the UUID tail are measured against the
    // space left.
    return {120, heightForWidth(0)};
}

void GPUCard::paintHeader(QPainter& painter, const Fonts& f, double left, double right, double top) const {
    const auto& m = m_metrics;
    const QPalette& pal = palette();
    Icons::paint(painter, QRectF(left, top, m.avatarFont, m.avatarFont), m_texts.avatarSymbol,
                 tintColor(m_texts.avatarTint, pal));
    const double columnLeft = left + m.avatarWidth + kHeaderSpacing;
    const QFontMetricsF indexMetrics(f.index);
    const QFontMetricsF stateMetrics(f.state);
    const double rowHeight = std::max(TextStyles::lineHeight(f.index), TextStyles::lineHeight(f.state));
    painter.setFont(f.index);
    painter.setPen(TextStyles::primary(pal));
    const QString index = qs(m_texts.index);
    // The extra pixel widens the rect slightly beyond the measured advance of the text.
    painter.drawText(QRectF(columnLeft, top, indexMetrics.horizontalAdvance(index) + 1, rowHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, index);
    painter.setFont(f.state);
    painter.setPen(tintColor(m_texts.stateTint, pal));
    // The state starts after the index's measured width, without that extra pixel, plus the
    // spacing from the sizes.
    const double stateLeft = columnLeft + indexMetrics.horizontalAdvance(index) + m.indexStateSpacing;
    painter.drawText(QRectF(stateLeft, top, right - stateLeft, rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     qs(m_texts.state));
    const QFontMetricsF utilizationMetrics(f.utilization);
    const QString utilization = qs(m_texts.utilization);
    const double utilizationWidth = utilizationMetrics.horizontalAdvance(utilization) + 1;
    painter.setFont(f.utilization);
    painter.setPen(TextStyles::primary(pal));
    // Utilization is right-aligned at the right edge, on the first line of the header.
    painter.drawText(QRectF(right - utilizationWidth, top, utilizationWidth, TextStyles::lineHeight(f.utilization)),
                     Qt::AlignRight | Qt::AlignVCenter, utilization);
    if (m.showsName) {
        painter.setFont(f.name);
        painter.setPen(TextStyles::secondary(pal));
        const QFontMetricsF nameMetrics(f.name);
        // The name gets whatever lies between the column start and the utilization text, never
        // less than 0, and is elided with an ellipsis. For example, 400 - 60 - 8 - 40 = 292
        // pixels.
        const double nameWidth = std::max(0.0, right - utilizationWidth - kHeaderSpacing - columnLeft);
        const QString name = nameMetrics.elidedText(qs(m_gpu.name), Qt::ElideRight, nameWidth);
        painter.drawText(
            QRectF(columnLeft, top + rowHeight + m.titleSpacing, nameWidth, TextStyles::lineHeight(f.name)),
            Qt::AlignLeft | Qt::AlignVCenter, name);
    }
}

double GPUCard::paintMetricRow(QPainter& painter, const Fonts& f, const QRectF& row, const char* title,
                               const std::string& value, double fraction, const QColor& tint) const {
    const double line = std::max(TextStyles::lineHeight(f.metricTitle), TextStyles::lineHeight(f.metricValue));
    const QColor secondary = TextStyles::secondary(palette());
    painter.setPen(secondary);
    painter.setFont(f.metricTitle);
    painter.drawText(QRectF(row.left(), row.top(), row.width(), line), Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromUtf8(title));
    painter.setFont(f.metricValue);
    // The title and the value share one line rect: the title is aligned left and the value right.
    painter.drawText(QRectF(row.left(), row.top(), row.width(), line), Qt::AlignRight | Qt::AlignVCenter, qs(value));
    const double barTop = row.top() + line + m_metrics.metricRowSpacing;
    MetricLine::paint(painter, QRectF(row.left(), barTop, row.width(), m_metrics.barHeight), fraction, tint);
    // This returns line + spacing + bar height, the same value as metricRowHeight, so paintEvent
    // advances by the row's real height.
    return barTop + m_metrics.barHeight - row.top();
}

void GPUCard::paintFooter(QPainter& painter, const Fonts& f, double left, double right, double top) const {
    const auto& m = m_metrics;
    const QPalette& pal = palette();
    const QFontMetricsF footerMetrics(f.footer);
    const double line = std::max(TextStyles::lineHeight(f.footer), TextStyles::lineHeight(f.uuid));
    const QColor secondary = TextStyles::secondary(pal);
    // The thermometer symbol is as large as the footer font and is centred vertically on the
    // footer line.
    const double icon = m.footerFont;
    Icons::paint(painter, QRectF(left, top + (line - icon) / 2, icon, icon), "thermometer.medium", secondary);
    painter.setFont(f.footer);
    painter.setPen(secondary);
    const double textLeft = left + icon + 4;
    painter.drawText(QRectF(textLeft, top, right - textLeft, line), Qt::AlignLeft | Qt::AlignVCenter,
                     qs(m_texts.temperature));
    if (m.showsUUIDTail) {
        painter.setFont(f.uuid);
        painter.setPen(TextStyles::tertiary(pal));
        // The UUID tail begins after the temperature text plus footerSpacing and is right-aligned
        // in whatever width is left, clamped to 0.
        const double tailLeft = textLeft + footerMetrics.horizontalAdvance(qs(m_texts.temperature)) + m.footerSpacing;
        painter.drawText(QRectF(tailLeft, top, std::max(0.0, right - tailLeft), line),
                         Qt::AlignRight | Qt::AlignVCenter, qs(m_texts.uuidTail));
    }
}

void GPUCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const Fonts f = fonts();
    const auto& m = m_metrics;
    const double left = m.horizontalMargin;
    const double right = width() - m.horizontalMargin;
    double y = m.topMargin;
    paintHeader(painter, f, left, right, y);
    // Each advance here mirrors the sum in contentHeight.
    y += headerHeight(f) + m.sectionSpacing;
    paintUtilizationChart(painter, QRectF(left, y, right - left, m.chartHeight), m_history, m_accent, m.chartLineWidth,
                          m.lastPointSize);
    y += m.chartHeight + m.sectionSpacing;
    // The same interpolation as in animateBars, so a repaint and a retarget agree on where the
    // bars are.
    const double t = m_bars.state() == QAbstractAnimation::Running ? m_bars.currentValue().toDouble() : 1.0;
    const double memory = m_memoryFrom + (m_memoryShown - m_memoryFrom) * t;
    const double power = m_powerFrom + (m_powerShown - m_powerFrom) * t;
    y += paintMetricRow(painter, f, QRectF(left, y, right - left, 0), "VRAM", m_texts.memory, memory,
                        AppPalette::blue.qColor());
    y += m.metricRowsSpacing;
    y += paintMetricRow(painter, f, QRectF(left, y, right - left, 0), "POWER", m_texts.power, power,
                        AppPalette::amber.qColor());
    y += m.sectionSpacing;
    paintFooter(painter, f, left, right, y);
    // Antialiasing is turned off so that the 1-pixel bottom line stays sharp, not blended across
    // two pixel rows.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(QRectF(0, height() - 1, width(), 1), withOpacity(TextStyles::quaternary(palette()), 0.5));
}

void GPUCard::mousePressEvent(QMouseEvent* event) {
    // Only a left press arms the click. Any other button disarms it.
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void GPUCard::mouseReleaseEvent(QMouseEvent* event) {
    // A click needs a left press, a left release, and a release point inside the card, so dragging
    // out before releasing cancels it. Every release disarms the press.
    const bool inside = rect().contains(event->position().toPoint());
    if (m_pressed && event->button() == Qt::LeftButton && inside) {
        emit clicked();
    }
    m_pressed = false;
    event->accept();
}

} // namespace halvorin::detail
