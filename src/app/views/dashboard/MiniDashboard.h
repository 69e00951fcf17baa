#pragma once

#include "DisplayPreferences.h"
#include "core/Model.h"
#include "core/ServerRuntime.h"
#include "core/UUID.h"
#include "design/PopupFrame.h"
#include "platform/Clock.h"
#include "views/dashboard/BoardJobsPopup.h"

#include <QPointer>
#include <QWidget>

#include <map>
#include <string>
#include <vector>

class QAbstractButton;
class QGridLayout;
class QHBoxLayout;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace halvorin {
class DashboardStore;
class EmptyStateWidget;
class StatusDot;
class TextLine;
} // namespace halvorin

namespace halvorin::dashboard {

class GPUCell;
class GPUCellGrid;
class SymbolValue;

// One server of the mini layout: its state, name, host and summary, and a cell per GPU in rows of eight.
class MiniServerBlock final : public QWidget {
    Q_OBJECT

public:
    explicit MiniServerBlock(QWidget* parent = nullptr);

    void setInputs(const ServerConfiguration& server, const ServerRuntime& runtime, MiniMetricKind primary,
                   MiniMetricKind secondary);
    GPUCell* cell(const std::string& uuid) const;
    // The summary texts of the header: memory, processes, temperature, utilisation; empty without a snapshot.
    QStringList summaryTexts() const;
    QString hostText() const;
    QString messageText() const;

signals:
    void jobsRequested(const std::string& gpuUUID);

private:
    StatusDot* m_dot;
    TextLine* m_name;
    TextLine* m_host;
    SymbolValue* m_memory;
    SymbolValue* m_processes;
    SymbolValue* m_temperature;
    TextLine* m_utilization;
    TextLine* m_phase;
    GPUCellGrid* m_grid;
    TextLine* m_message;
};

// The mini layout: a drag strip with the pin button, one block per enabled server (scrolling when they do not fit
// the window) and a footer with the online count, the poll interval and the time of the newest snapshot. Blocks are
// kept by server id and their GPU cells by uuid, so an open jobs popover survives new snapshots.
class MiniDashboard final : public QWidget {
    Q_OBJECT

public:
    explicit MiniDashboard(DashboardStore& store, QWidget* parent = nullptr);
    ~MiniDashboard() override;

    void refresh();
    MiniServerBlock* block(const UUID& serverID) const;
    PopupFrame* openPopover() const { return m_jobs.frame(); }
    void openJobs(const UUID& serverID, const std::string& gpuUUID);
    // The height at which the board shows this many servers, each with a snapshot of up to eight GPUs, without
    // scrolling: the strip, the blocks and the footer.
    int contentHeightShowing(int servers) const;

private:
    void refreshFooter(int online, int active);
    void refreshPopover();

    DashboardStore& m_store;
    QToolButton* m_pin;
    QHBoxLayout* m_strip;
    QScrollArea* m_scroll;
    QWidget* m_blocksPage;
    QVBoxLayout* m_blocks;
    EmptyStateWidget* m_empty;
    StatusDot* m_footerDot;
    TextLine* m_footerCount;
    TextLine* m_footerSeparator;
    TextLine* m_footerInterval;
    TextLine* m_footerTime;
    QHBoxLayout* m_footer;
    std::map<UUID, MiniServerBlock*> m_blockByID;
    BoardJobsPopup m_jobs;
};

} // namespace halvorin::dashboard
