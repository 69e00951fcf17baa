#pragma once

#include "core/UUID.h"
#include "monitoring/MonitoringState.h"

#include <QPointer>

#include <string>

class QWidget;

namespace halvorin {
class PopupFrame;
}

namespace halvorin::dashboard {

// The jobs popover of one GPU cell on the mini or micro board: opened at the cell, refreshed from the published
// state while it is open, and closed when its GPU is no longer reported. Opening it again for the same GPU keeps
// it as it is, so a click on its cell never closes it.
class BoardJobsPopup {
public:
    BoardJobsPopup() = default;
    ~BoardJobsPopup();
    BoardJobsPopup(const BoardJobsPopup&) = delete;
    BoardJobsPopup& operator=(const BoardJobsPopup&) = delete;

    void open(QWidget* anchor, const UUID& serverID, const std::string& gpuUUID, const MonitoringState& state);
    void refresh(const MonitoringState& state);
    PopupFrame* frame() const { return m_popup; }

private:
    QPointer<PopupFrame> m_popup;
    UUID m_serverID;
    std::string m_gpuUUID;
};

} // namespace halvorin::dashboard
