#pragma once

#include "core/Date.h"
#include "core/ExperimentRunSummary.h"

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QHBoxLayout;
class QVBoxLayout;

namespace halvorin {
class TextLine;
}

namespace halvorin::detail {

class SectionTitle;
class SymbolView;
class Divider;

// A thin rounded progress bar in a tint.
class ProgressLine final : public QWidget {
    Q_OBJECT

public:
    explicit ProgressLine(QWidget* parent = nullptr);
    void setValue(double fraction, const QColor& tint);
    double value() const { return m_value; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_value = 0;
    QColor m_tint;
};

// One run: status symbol, name and project, progress, status label; the progress bar; step, time left, the first
// four metrics and the time since its last update.
class ExperimentRunRow final : public QWidget {
    Q_OBJECT

public:
    explicit ExperimentRunRow(QWidget* parent = nullptr);
    void setRun(const ExperimentRunSummary& run, const QColor& accent, Date now);
    void updateRelativeTime(Date now);

private:
    Date m_updatedAt;
    SymbolView* m_symbol;
    TextLine* m_name;
    TextLine* m_project;
    TextLine* m_progress;
    TextLine* m_status;
    ProgressLine* m_bar;
    QWidget* m_stepLabel;
    TextLine* m_step;
    QWidget* m_etaLabel;
    TextLine* m_eta;
    QHBoxLayout* m_metricsLayout;
    std::vector<TextLine*> m_metrics;
    TextLine* m_updated;
};

// "실험": the count of all the server's runs and a row for each of the first eight. Relative times follow a
// one-second timer while the section is on screen.
class ExperimentRunsSection final : public QWidget {
    Q_OBJECT

public:
    ExperimentRunsSection(std::function<Date()> now, QWidget* parent = nullptr);
    void setRuns(const std::vector<ExperimentRunSummary>& runs, const QColor& accent);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::function<Date()> m_now;
    SectionTitle* m_title;
    QVBoxLayout* m_rowsLayout;
    std::map<std::string, ExperimentRunRow*> m_rows;
    std::vector<Divider*> m_dividers;
    QTimer m_tick;
};

} // namespace halvorin::detail
