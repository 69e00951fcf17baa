/*
 * Queues at most one refresh at a time on the owner's event loop; the queued call refreshes only
 * if markRefreshed has not cleared the flag first.
 */
#include "design/RefreshCoalescer.h"

#include <QTimer>

namespace halvorin {

void RefreshCoalescer::request() {
    if (m_pending) {
        return;
    }
    m_pending = true;
    QTimer::singleShot(0, m_owner, [this] {
        if (m_pending) {
            m_pending = false;
            m_refresh();
        }
    });
}

} // namespace halvorin
