#include "core/HistorySeries.h"

#include <algorithm>

namespace halvorin {
namespace {

bool byDate(const GPUHistoryPoint& a, const GPUHistoryPoint& b) {
    return a.date < b.date;
}

} // namespace

HistorySeries::HistorySeries(std::vector<GPUHistoryPoint> points) {
    if (!std::is_sorted(points.begin(), points.end(), byDate)) {
        std::stable_sort(points.begin(), points.end(), byDate);
    }
    const std::size_t chunks = points.empty() ? 0 : (points.size() - 1) / kChunkPoints;
    m_chunks.reserve(chunks);
    auto next = points.begin();
    for (std::size_t i = 0; i < chunks; ++i, next += kChunkPoints) {
        auto chunk = std::make_shared<Chunk>();
        std::copy_n(next, kChunkPoints, chunk->begin());
        m_chunks.push_back(std::move(chunk));
    }
    m_tail.reserve(static_cast<std::size_t>(points.end() - next) + 1);
    m_tail.assign(next, points.end());
}

const GPUHistoryPoint& HistorySeries::operator[](std::size_t index) const {
    const std::size_t stored = m_chunks.size() * kChunkPoints - m_skipped;
    if (index < stored) {
        const std::size_t at = index + m_skipped;
        return (*m_chunks[at / kChunkPoints])[at % kChunkPoints];
    }
    return m_tail[index - stored];
}

std::vector<const GPUHistoryPoint*> HistorySeries::storage() const {
    std::vector<const GPUHistoryPoint*> blocks;
    for (const auto& chunk : m_chunks) {
        blocks.push_back(chunk->data());
    }
    if (!m_tail.empty()) {
        blocks.push_back(m_tail.data());
    }
    return blocks;
}

void HistorySeries::append(const GPUHistoryPoint& point) {
    if (!empty() && point.date < back().date) {
        std::vector<GPUHistoryPoint> all = points();
        all.insert(std::upper_bound(all.begin(), all.end(), point, byDate), point);
        *this = HistorySeries(std::move(all));
        return;
    }
    if (m_tail.size() == kChunkPoints) {
        auto chunk = std::make_shared<Chunk>();
        std::copy(m_tail.begin(), m_tail.end(), chunk->begin());
        m_chunks.push_back(std::move(chunk));
        m_tail.clear();
        m_tail.shrink_to_fit();
    }
    // A tail grows by one point, not by half or double its size: a runtime is copied for every poll, which leaves
    // each copy's tail without room, and the slack of a doubled tail would stay for as long as the runtime lives.
    if (m_tail.size() == m_tail.capacity()) {
        m_tail.reserve(m_tail.size() + 1);
    }
    m_tail.push_back(point);
}

void HistorySeries::replaceLast(const GPUHistoryPoint& point) {
    if (m_tail.size() == 1 && !m_chunks.empty()) {
        // The newest point is the tail's only one: the last chunk becomes the tail again, so that the tail holds
        // the newest points whenever the series has any.
        const Chunk& last = *m_chunks.back();
        const std::size_t from = m_chunks.size() == 1 ? m_skipped : 0;
        std::vector<GPUHistoryPoint> tail;
        tail.reserve(kChunkPoints - from + 1);
        tail.assign(last.begin() + static_cast<std::ptrdiff_t>(from), last.end());
        m_chunks.pop_back();
        if (m_chunks.empty()) {
            m_skipped = 0;
        }
        m_tail.swap(tail);
    } else {
        m_tail.pop_back();
    }
    append(point);
}

void HistorySeries::keepWithin(Date from, Date to) {
    if (!empty() && !(back().date <= to)) {
        // Later points are there only when the clock was set back: the series is built again.
        std::vector<GPUHistoryPoint> all = points();
        std::erase_if(all, [&](const GPUHistoryPoint& point) { return !(point.date >= from && point.date <= to); });
        *this = HistorySeries(std::move(all));
        return;
    }
    while (!empty() && !(front().date >= from)) {
        dropFirst();
    }
}

void HistorySeries::dropFirst() {
    if (m_chunks.empty()) {
        m_tail.erase(m_tail.begin());
        return;
    }
    if (++m_skipped == kChunkPoints) {
        m_chunks.erase(m_chunks.begin());
        m_skipped = 0;
    }
}

} // namespace halvorin
