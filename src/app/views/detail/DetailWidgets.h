#pragma once

#include "core/ServerRuntime.h"
#include "design/TextLine.h"
#include "views/detail/DetailRules.h"

#include <QTimer>
#include <QWidget>

namespace halvorin {
class StatusDot;
}

namespace halvorin::detail {

// A hairline in the text colour at 0.2 × `opacity`, horizontal (1 pixel high) or vertical (1 pixel wide).
class Divider final : public QWidget {
    Q_OBJECT

public:
    explicit Divider(double opacity, Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);
    double opacity() const { return m_opacity; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_opacity;
};

// A symbol in a tint, drawn at paint time so that the palette's greys follow the scheme.
class SymbolView final : public QWidget {
    Q_OBJECT

public:
    SymbolView(const char* symbol, double size, Tint tint, QWidget* parent = nullptr);
    void setSymbol(const char* symbol);
    void setTint(Tint tint, const QColor& accent = {});
    void setFrameWidth(double width);
    const char* symbol() const { return m_symbol; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const char* m_symbol;
    double m_size;
    Tint m_tint;
    QColor m_accent;
};

// A phase dot and its text.
class StatusPill final : public QWidget {
    Q_OBJECT

public:
    explicit StatusPill(QWidget* parent = nullptr);
    void setPhase(ConnectionPhase phase);
    QString text() const { return m_text->text(); }

private:
    StatusDot* m_dot;
    TextLine* m_text;
};

// A heading with a count: "GPU 8".
class SectionTitle final : public QWidget {
    Q_OBJECT

public:
    SectionTitle(const QString& title, QWidget* parent = nullptr);
    void setCount(std::int64_t count);
    QString countText() const { return m_count->text(); }

private:
    TextLine* m_title;
    TextLine* m_count;
};

// A summary tile: symbol, title, value and detail.
class MetricTile final : public QWidget {
    Q_OBJECT

public:
    explicit MetricTile(QWidget* parent = nullptr);
    void setModel(const MetricTileModel& model);
    QString value() const { return m_value->text(); }
    QString detail() const { return m_detail->text(); }
    Tint tint() const { return m_tint; }

private:
    SymbolView* m_icon;
    TextLine* m_title;
    TextLine* m_value;
    TextLine* m_detail;
    Tint m_tint = Tint::teal;
};

// An indeterminate progress spinner: twelve ticks, turning while animations run, still otherwise.
class BusyIndicator final : public QWidget {
    Q_OBJECT

public:
    explicit BusyIndicator(double size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer m_timer;
    int m_step = 0;
};

} // namespace halvorin::detail
