#pragma once

#include "core/Model.h"
#include "core/ServerRuntime.h"
#include "core/UUID.h"
#include "design/RefreshCoalescer.h"
#include "platform/Clock.h"

#include <QScrollArea>

#include <map>
#include <optional>
#include <string>

namespace halvorin {

class DashboardStore;
class EmptyStateWidget;
class PopupFrame;
class SegmentedPicker;
class TextLine;
class AdaptiveGridLayout;

namespace detail {
class ExperimentRunsSection;
class GPUCard;
class GPUJobsPopover;
class MetricTile;
class ProcessSection;
class SectionTitle;
class StatusPill;
class SymbolView;
class BusyIndicator;
} // namespace detail

// Everything the hub knows of one server on one scrolling page: header, summary tiles, experiment runs, the GPU
// cards with their charts and the process section; or, without a snapshot, the connecting or the unreachable state.
// It reads the store on each (coalesced) change and writes only the history range and the process display mode.
// Cards are kept by GPU uuid, so an open jobs popover, expanded jobs and the search text survive new snapshots.
class ServerDetailView final : public QScrollArea {
    Q_OBJECT

public:
    ServerDetailView(DashboardStore& store, const Clock& clock = SystemClock::shared(), QWidget* parent = nullptr);
    ~ServerDetailView() override;

    void setServer(const ServerConfiguration& server);
    const ServerConfiguration& server() const { return m_server; }
    // Redraws from the store now, instead of at the next turn of the event loop.
    void refreshNow();

    // The card of a GPU, or null.
    detail::GPUCard* card(const std::string& uuid) const;
    // The open jobs popover's frame, or null.
    PopupFrame* openPopover() const { return m_popup; }
    // Opens the jobs popover of a GPU, as a click on its card does; a popover already open for it stays.
    void openJobs(const std::string& uuid);

signals:
    // The unreachable state's "서버 설정 열기".
    void settingsRequested();

private:
    void scheduleRefresh();
    void refresh();
    QWidget* buildHeader();
    QWidget* buildSummaryRow();
    QWidget* buildGPUSection();
    QWidget* buildLoadingState();
    void refreshHeader(const ServerRuntime& runtime);
    void refreshSnapshot(const ServerRuntime& runtime, const HostSnapshot& snapshot);
    void refreshCards(const ServerRuntime& runtime, const HostSnapshot& snapshot);
    void refreshPopover(const HostSnapshot* snapshot);
    void closePopover();

    DashboardStore& m_store;
    const Clock& m_clock;
    ServerConfiguration m_server;
    RefreshCoalescer m_refreshCoalescer{this, [this] {
                                            refresh();
                                        }};

    detail::SymbolView* m_serverIcon = nullptr;
    TextLine* m_name = nullptr;
    detail::StatusPill* m_pill = nullptr;
    TextLine* m_hostLine = nullptr;
    QWidget* m_summaryRow = nullptr;
    std::array<detail::MetricTile*, 4> m_tiles{};
    detail::ExperimentRunsSection* m_runs = nullptr;
    QWidget* m_gpuSection = nullptr;
    detail::SectionTitle* m_gpuTitle = nullptr;
    TextLine* m_legend = nullptr;
    SegmentedPicker* m_rangePicker = nullptr;
    QWidget* m_grid = nullptr;
    AdaptiveGridLayout* m_gridLayout = nullptr;
    std::map<std::string, detail::GPUCard*> m_cards; // by GPU uuid
    detail::ProcessSection* m_processes = nullptr;
    QWidget* m_loading = nullptr;
    TextLine* m_loadingText = nullptr;
    EmptyStateWidget* m_unreachable = nullptr;
    PopupFrame* m_popup = nullptr; // cleared when it closes; it deletes itself
    std::string m_popupUUID;
    double m_gpuSpacingScale = -1;
};

} // namespace halvorin
