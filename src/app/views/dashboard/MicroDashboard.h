#pragma once

#include "DisplayPreferences.h"
#include "core/Model.h"
#include "core/ServerRuntime.h"
#include "core/UUID.h"
#include "design/PopupFrame.h"
#include "views/dashboard/BoardJobsPopup.h"

#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <map>
#include <optional>
#include <string>
#include <vector>

class QGridLayout;
class QMenu;
class QMimeData;
class QScrollArea;

namespace halvorin {
class DashboardStore;
class TextLine;
} // namespace halvorin

namespace halvorin::dashboard {

class Dot;
class GPUCell;
class GPUCellGrid;
class MicroDashboard;
class MicroFlowLayout;

// One server of the micro board: a dot, the name and a cell per GPU, as wide as its GPUs (up to four columns).
// Dragging the tile reorders the servers; tiles of the same board take its drops.
class MicroTile final : public QWidget {
    Q_OBJECT

public:
    MicroTile(MicroDashboard& board, const UUID& serverID, QWidget* parent = nullptr);

    void setInputs(const ServerConfiguration& server, const ServerRuntime& runtime, MiniMetricKind primary,
                   MiniMetricKind secondary);
    const UUID& serverID() const { return m_serverID; }
    MicroDashboard& board() const { return m_board; }
    GPUCell* cell(const std::string& uuid) const;
    QString messageText() const;

signals:
    void jobsRequested(const std::string& gpuUUID);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool acceptsDrag(const QDropEvent& event) const;

    MicroDashboard& m_board;
    UUID m_serverID;
    Dot* m_dot;
    TextLine* m_name;
    GPUCellGrid* m_grid;
    TextLine* m_message;
    QPoint m_pressPosition;
    bool m_pressed = false;
};

// The micro layout: the enabled servers' tiles packed four columns wide, a footer with the online count that also
// moves the window, and a context menu (pin, mini, detailed, refresh). Tiles are kept by server id and moved, never
// rebuilt, while a drag reorders them.
class MicroDashboard final : public QWidget {
    Q_OBJECT

public:
    explicit MicroDashboard(DashboardStore& store, QWidget* parent = nullptr);
    ~MicroDashboard() override;

    void refresh();
    MicroTile* tile(const UUID& serverID) const;
    // The tiles in board order.
    std::vector<MicroTile*> tiles() const;
    const std::optional<UUID>& draggedServerID() const { return m_draggedServerID; }
    QMenu* contextMenu() const { return m_menu; }
    PopupFrame* openPopover() const { return m_jobs.frame(); }
    void openJobs(const UUID& serverID, const std::string& gpuUUID);

    // The drag of a tile: started with its id, ended (wherever it ends) by endDrag.
    void beginDrag(const UUID& serverID);
    void endDrag();
    // Runs a whole drag of the tile with QDrag.
    void runDrag(MicroTile& tile);
    // A drag entered the tile of `target`: the dragged server moves to its place.
    void dragEntered(const UUID& target);
    // The drag data of a tile of this board: the server id as text and the board's own mark.
    QMimeData* makeDragData(const UUID& serverID) const;
    // Whether the data comes from a tile of this board while its drag runs.
    bool isOwnDrag(const QMimeData* dropped) const;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void refreshPopover();

    DashboardStore& m_store;
    QScrollArea* m_scroll;
    QWidget* m_board;
    MicroFlowLayout* m_flow;
    TextLine* m_empty;
    TextLine* m_footerCount;
    QMenu* m_menu;
    QAction* m_pinAction;
    std::map<UUID, MicroTile*> m_tileByID;
    std::optional<UUID> m_draggedServerID;
    QByteArray m_dragMark;
    BoardJobsPopup m_jobs;
};

} // namespace halvorin::dashboard
