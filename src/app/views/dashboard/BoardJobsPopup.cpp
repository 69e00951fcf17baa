/*
 * Owns at most one jobs popover, replacing it when a different server or GPU is opened and feeding
 * it from each published monitoring state.
 */
#include "views/dashboard/BoardJobsPopup.h"

#include "design/PopupFrame.h"
#include "views/dashboard/DashboardRules.h"
#include "views/detail/GPUJobsPopover.h"

namespace halvorin::dashboard {

BoardJobsPopup::~BoardJobsPopup() {
    delete m_popup;
}

void BoardJobsPopup::open(QWidget* anchor, const UUID& serverID, const std::string& gpuUUID,
                          const MonitoringState& state) {
    // The same server and GPU with the frame still alive keeps the popover untouched.
    if (m_popup && m_serverID == serverID && m_gpuUUID == gpuUUID) {
        return;
    }
    delete m_popup;
    m_popup = new PopupFrame(anchor);
    m_popup->setContent(new detail::GPUJobsPopover(true));
    m_serverID = serverID;
    m_gpuUUID = gpuUUID;
    refresh(state);
    // Checked again because refresh may close the frame, and the guarded pointer is null once its
    // object is deleted.
    if (m_popup) {
        m_popup->showAtAnchor();
    }
}

void BoardJobsPopup::refresh(const MonitoringState& state) {
    if (!m_popup) {
        return;
    }
    const auto found = state.runtimes.find(m_serverID);
    if (found != state.runtimes.end() && found->second->snapshot) {
        const HostSnapshot& snapshot = *found->second->snapshot;
        for (const auto& gpu : snapshot.gpus()) {
            if (gpu.uuid == m_gpuUUID) {
                // The cast relies on open() having set a GPUJobsPopover as the content.
                static_cast<detail::GPUJobsPopover*>(m_popup->content())->setInputs(gpu, processesOnGPU(snapshot, gpu));
                return;
            }
        }
    }
    // Reached when the server has no snapshot or no longer lists this GPU.
    m_popup->close();
}

} // namespace halvorin::dashboard
