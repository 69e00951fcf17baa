#pragma once

#include <QObject>

#include <functional>

namespace halvorin {

// Turns bursts of change notifications into one refresh on a later turn of the event loop. A view asks with
// request() on every change; when it refreshes at once instead (markRefreshed() first thing in its refresh), the
// queued turn does nothing. The owner must outlive the coalescer's use; a queued turn never runs after the owner
// is destroyed.
class RefreshCoalescer {
public:
    RefreshCoalescer(QObject* owner, std::function<void()> refresh)
        : m_owner(owner)
        , m_refresh(std::move(refresh)) {}
    void request();
    void markRefreshed() { m_pending = false; }

private:
    QObject* m_owner;
    std::function<void()> m_refresh;
    bool m_pending = false;
};

} // namespace halvorin
