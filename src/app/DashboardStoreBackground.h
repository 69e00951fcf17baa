/*
 * Runs the work on the chosen pool, then posts its result through the executor. Deliver gets the
 * store and the result on the store's thread only if the QPointer still holds it; otherwise the
 * result is dropped.
 */
#pragma once

#include "DashboardStore.h"

#include <QPointer>

#include <utility>

namespace halvorin {

template <typename Work, typename Deliver>
void DashboardStore::runInBackground(QThreadPool& pool, Work work, Deliver deliver) {
    pool.start([work = std::move(work), deliver = std::move(deliver), store = QPointer<DashboardStore>(this),
                executor = &m_executor]() mutable {
        auto result = work();
        executor->post([deliver = std::move(deliver), store, result = std::move(result)]() mutable {
            if (store) {
                deliver(*store, std::move(result));
            }
        });
    });
}

} // namespace halvorin
