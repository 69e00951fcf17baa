/*
 * Shows experiment runs as a section title with the total run count, followed by up to
 * kShownRunLimit rows, each followed by a divider. setRuns rebuilds the layout on every call but
 * reuses ExperimentRunRow widgets keyed by run id, and deletes rows whose ids no longer appear.
 * Each row's setRun fills its texts, visibility and metric labels from one ExperimentRunSummary. A
 * one-second timer, running only while the section is shown, reads the injected clock and
 * refreshes each row's relative update time without a full setRuns.
 */
#include "views/detail/ExperimentRunsSection.h"

#include "design/TextLine.h"
#include "design/TextStyles.h"
#include "views/detail/DetailRules.h"
#include "views/detail/DetailWidgets.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace halvorin::detail {
namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// A symbol and a text, as one label.
QWidget* labelled(const char* symbol, TextLine* text, QWidget* parent) {
    // The returned container belongs to parent. Hiding it, as setRun does through m_stepLabel and
    // m_etaLabel, hides the symbol and the text together.
    auto* label = new QWidget(parent);
    auto* layout = new QHBoxLayout(label);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    // The symbol is sized to the caption font's pixel size so that it matches the caption text
    // beside it.
    layout->addWidget(new SymbolView(symbol, TextStyles::pixelSize(TextStyle::caption), Tint::secondary, label));
    // The text may arrive with no parent, as m_step and m_eta do. Reparenting makes the label own
    // it.
    text->setParent(label);
    layout->addWidget(text);
    return label;
}

} // namespace

ProgressLine::ProgressLine(QWidget* parent)
    : QWidget(parent) {
    // A 4-pixel height with the 2-pixel corner radii used in paintEvent gives the track fully
    // rounded ends.
    setFixedHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ProgressLine::setValue(double fraction, const QColor& tint) {
    // The fraction is stored unclamped, so value() returns exactly what was set; only the drawing
    // is clamped.
    m_value = fraction;
    m_tint = tint;
    update();
}

void ProgressLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track(rect());
    QPainterPath trackPath;
    trackPath.addRoundedRect(track, 2, 2);
    painter.fillPath(trackPath, TextStyles::quaternary(palette()));
    // NaN draws as empty; other values are clamped to [0, 1]. On a 200-pixel track, 0.5 fills 100
    // pixels, 1.3 fills all 200, and -0.2 draws no fill.
    const double shown = std::isnan(m_value) ? 0 : std::clamp(m_value, 0.0, 1.0);
    // At zero only the track is drawn, with no zero-width fill path.
    if (shown > 0) {
        QPainterPath fill;
        fill.addRoundedRect(QRectF(0, 0, shown * width(), height()), 2, 2);
        painter.fillPath(fill, m_tint);
    }
}

// m_step and m_eta get no parent here because labelled() adopts them into their own label widgets
// below.
ExperimentRunRow::ExperimentRunRow(QWidget* parent)
    : QWidget(parent)
    , m_symbol(new SymbolView("waveform.path.ecg", 15, Tint::accent, this))
    , m_name(new TextLine(TextStyles::font(TextStyle::subheadline, QFont::DemiBold), TextTone::primary, this))
    , m_project(new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, this))
    , m_progress(new TextLine(TextStyles::font(TextStyle::headline), TextTone::primary, this))
    , m_status(new TextLine(TextStyles::font(TextStyle::caption, QFont::Medium), TextTone::primary, this))
    , m_bar(new ProgressLine(this))
    , m_step(new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary))
    , m_eta(new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary))
    , m_updated(new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, this)) {
    // The column has three parts: a top row (symbol, names, progress, status), the bar, and a
    // bottom row (step, ETA, metrics, stretch, updated time).
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 11, 0, 11);
    column->setSpacing(9);
    auto* top = new QHBoxLayout;
    top->setSpacing(9);
    // A 15-pixel symbol in a 16-pixel frame.
    m_symbol->setFrameWidth(16);
    top->addWidget(m_symbol);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    m_name->setObjectName("runName");
    m_project->setObjectName("runProject");
    names->addWidget(m_name);
    names->addWidget(m_project);
    top->addLayout(names, 1);
    m_progress->setObjectName("runProgress");
    m_status->setObjectName("runStatus");
    top->addWidget(m_progress);
    top->addWidget(m_status);
    column->addLayout(top);
    m_bar->setObjectName("runProgressBar");
    column->addWidget(m_bar);
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(14);
    m_step->setObjectName("runStep");
    m_eta->setObjectName("runETA");
    m_stepLabel = labelled("number", m_step, this);
    m_etaLabel = labelled("clock", m_eta, this);
    bottom->addWidget(m_stepLabel);
    bottom->addWidget(m_etaLabel);
    // This row starts empty; setRun adds and removes metric labels in it to match each run.
    m_metricsLayout = new QHBoxLayout;
    m_metricsLayout->setSpacing(14);
    bottom->addLayout(m_metricsLayout);
    // The stretch pushes m_updated to the right edge, however many metrics are shown.
    bottom->addStretch(1);
    m_updated->setObjectName("runUpdated");
    bottom->addWidget(m_updated);
    column->addLayout(bottom);
}

void ExperimentRunRow::setRun(const ExperimentRunSummary& run, const QColor& accent, Date now) {
    const QLocale locale;
    // Each row is named after its run id, for example "runRow:abc". setRuns keeps the id unique
    // among the rows.
    setObjectName(qs("runRow:" + run.runID));
    const RunStatusPresentation status = runStatusPresentation(run.status);
    m_symbol->setSymbol(status.symbol);
    m_symbol->setTint(status.tint, accent);
    m_name->setText(qs(run.name));
    // An empty project name shows a fixed placeholder text instead of a blank.
    m_project->setText(run.project.empty() ? QStringLiteral("프로젝트 없음") : qs(run.project));
    // The progress text and the bar appear only when the run reports progress. When they are
    // hidden, the bar is still reset to 0 and the text is cleared.
    m_progress->setVisible(run.progress.has_value());
    m_progress->setText(run.progress ? progressPercent(*run.progress, locale) : QString());
    m_status->setText(QString::fromUtf8(status.label));
    // The grey follows the scheme at paint time; the other colours are fixed.
    m_status->setTone(TextTone::secondary);
    m_status->setColor(status.tint == Tint::secondary
                           ? std::nullopt
                           : std::optional<QColor>(tintColor(status.tint, palette(), accent)));
    m_bar->setVisible(run.progress.has_value());
    m_bar->setValue(run.progress.value_or(0), accent);
    m_stepLabel->setVisible(run.lastStep.has_value());
    // The step number is inserted into the text with %1, so step 1200 shows as "step 1200".
    m_step->setText(run.lastStep ? QStringLiteral("step %1").arg(*run.lastStep) : QString());
    // Only the presence of etaSeconds is tested, so an ETA of 0 seconds still shows. A run that is
    // not in the running state never shows an ETA, even if it has one.
    const bool showsETA = run.etaSeconds && run.status == ExperimentRunStatus::running;
    m_etaLabel->setVisible(showsETA);
    m_eta->setText(showsETA ? QStringLiteral("약 %1 남음").arg(qs(formatDuration(*run.etaSeconds))) : QString());
    const auto metrics = shownMetrics(run.metrics, locale);
    // This reconciles the metric labels with the new list: extras are deleted from the back,
    // missing ones are appended, and then every label's text is set. For example, 5 labels and 3
    // metrics leave the first 3 labels, reused in place.
    while (m_metrics.size() > metrics.size()) {
        delete m_metrics.back();
        m_metrics.pop_back();
    }
    while (m_metrics.size() < metrics.size()) {
        auto* text = new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, this);
        text->setObjectName("runMetric");
        m_metricsLayout->addWidget(text);
        m_metrics.push_back(text);
    }
    for (std::size_t i = 0; i < metrics.size(); ++i) {
        m_metrics[i]->setText(metrics[i]);
    }
    // The timestamp is kept so that the section's timer can refresh the relative time without the
    // summary.
    m_updatedAt = run.updatedAt;
    updateRelativeTime(now);
}

void ExperimentRunRow::updateRelativeTime(Date now) {
    m_updated->setText(relativeTimeText(m_updatedAt, now));
}

// m_rowsLayout has no parent when created; the column adopts it through addLayout further down.
ExperimentRunsSection::ExperimentRunsSection(std::function<Date()> now, QWidget* parent)
    : QWidget(parent)
    , m_now(std::move(now))
    , m_title(new SectionTitle(QStringLiteral("실험"), this))
    , m_rowsLayout(new QVBoxLayout) {
    setObjectName("experimentSection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_title->setObjectName("runsTitle");
    column->addWidget(m_title);
    column->addSpacing(8);
    m_rowsLayout->setSpacing(0);
    column->addLayout(m_rowsLayout);
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, [this] {
        const Date current = m_now();
        // Only rows in m_rows are refreshed, which after setRuns is exactly the rows on screen.
        for (auto& [id, row] : m_rows) {
            row->updateRelativeTime(current);
        }
    });
}

void ExperimentRunsSection::setRuns(const std::vector<ExperimentRunSummary>& runs, const QColor& accent) {
    // The count covers every run passed in, including those beyond the row limit.
    m_title->setCount(std::int64_t(runs.size()));
    // takeAt removes only the layout items, so deleting each item leaves the row widgets alive for
    // reuse. The dividers are separate widgets, so they are deleted explicitly next.
    while (QLayoutItem* item = m_rowsLayout->takeAt(0)) {
        delete item;
    }
    for (Divider* divider : m_dividers) {
        delete divider;
    }
    m_dividers.clear();
    // One clock reading is shared by every row, so their relative times agree.
    const Date now = m_now();
    std::map<std::string, ExperimentRunRow*> kept;
    // The limit counts input positions, not distinct ids, so repeated ids within the first entries
    // leave fewer rows than the limit.
    const std::size_t shown = std::min(runs.size(), kShownRunLimit);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& run = runs[i];
        // The first entry for an id wins, and later ones are skipped.
        if (kept.count(run.runID) > 0) {
            continue; // one row per run id
        }
        ExperimentRunRow* row = nullptr;
        if (auto found = m_rows.find(run.runID); found != m_rows.end()) {
            row = found->second;
            // A reused row is taken out of m_rows, so that afterwards m_rows holds only rows that
            // are no longer wanted.
            m_rows.erase(found);
        } else {
            row = new ExperimentRunRow(this);
        }
        row->setRun(run, accent, now);
        m_rowsLayout->addWidget(row);
        // A divider follows every row, the last one included.
        auto* divider = new Divider(0.45, Qt::Horizontal, this);
        m_dividers.push_back(divider);
        m_rowsLayout->addWidget(divider);
        kept.emplace(run.runID, row);
    }
    // These are the rows whose ids vanished or fell beyond the limit.
    for (auto& [id, row] : m_rows) {
        delete row;
    }
    m_rows = std::move(kept);
}

void ExperimentRunsSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The timer's first refresh comes one second after showing; until then, rows keep the time
    // from their last setRun.
    m_tick.start();
}

void ExperimentRunsSection::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_tick.stop();
}

} // namespace halvorin::detail
