#pragma once

#include "core/Model.h"
#include "core/ServerRuntime.h"

#include <QColor>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <string_view>

namespace halvorin {

class MetricLine;
class StatusDot;

namespace menubar {

// A plain-text label whose text or symbol is drawn in a colour taken from the palette when it is shown or the palette
// changes.
class TintedLabel final : public QLabel {
    Q_OBJECT

public:
    using Tint = std::function<QColor(const QPalette&)>;
    explicit TintedLabel(Tint tint, QWidget* parent = nullptr);
    // Shows `symbol` `pixels` high instead of text.
    void setSymbol(std::string_view symbol, int pixels);
    void setTint(Tint tint);
    void applyTint();

private:
    Tint m_tint;
    std::string_view m_symbol;
    int m_pixels = 0;
};

QColor secondaryTint(const QPalette& palette);
TintedLabel::Tint fixedTint(QColor color);

// A filled circle of a fixed colour.
class ColorDot final : public QWidget {
public:
    ColorDot(double diameter, QWidget* parent = nullptr);
    void setColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_diameter;
    QColor m_color;
};

// One enabled server: its dot, name and utilisation or phase, and with a snapshot the bar and the GPU, job and
// temperature line. A faint separator is drawn over its bottom edge.
class MenuServerRow final : public QWidget {
    Q_OBJECT

public:
    explicit MenuServerRow(QWidget* parent = nullptr);
    void setServer(const ServerConfiguration& server, const ServerRuntime& runtime);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StatusDot* m_dot = nullptr;
    QLabel* m_name = nullptr;
    QLabel* m_value = nullptr;
    TintedLabel* m_phase = nullptr;
    MetricLine* m_bar = nullptr;
    TintedLabel* m_detail = nullptr;
};

} // namespace menubar
} // namespace halvorin
