#pragma once

#include "core/Date.h"
#include "core/Model.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

namespace halvorin {

// One GPU's utilisation points, ascending by date (points of one date keep the order they came in).
//
// A runtime is copied for every poll, and a day of one point per minute is 1,440 points per GPU. So the points are
// stored as full chunks of `kChunkPoints` that never change once written, shared by every copy of the series, and
// a short tail of the newest points that each copy owns. Copying a series copies one pointer per chunk and the
// tail; adding a point touches the tail alone, and dropping the oldest moves past it in the first chunk.
class HistorySeries {
public:
    static constexpr std::size_t kChunkPoints = 64;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = GPUHistoryPoint;
        using difference_type = std::ptrdiff_t;
        using pointer = const GPUHistoryPoint*;
        using reference = const GPUHistoryPoint&;

        const_iterator() = default;
        reference operator*() const { return (*m_series)[m_index]; }
        pointer operator->() const { return &(*m_series)[m_index]; }
        const_iterator& operator++() {
            ++m_index;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++m_index;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.m_index == b.m_index; }

    private:
        friend class HistorySeries;
        const_iterator(const HistorySeries* series, std::size_t index)
            : m_series(series)
            , m_index(index) {}

        const HistorySeries* m_series = nullptr;
        std::size_t m_index = 0;
    };
    using iterator = const_iterator;
    using value_type = GPUHistoryPoint;
    using size_type = std::size_t;

    HistorySeries() = default;
    // The points sorted stably by date. The tail keeps room for one more point, so the next poll after a restore
    // adds its point without growing anything.
    explicit HistorySeries(std::vector<GPUHistoryPoint> points);

    std::size_t size() const { return m_chunks.size() * kChunkPoints - m_skipped + m_tail.size(); }
    bool empty() const { return m_tail.empty(); }
    // The points held without allocating again: the stored ones and the free room of the tail.
    std::size_t capacity() const { return size() + (m_tail.capacity() - m_tail.size()); }

    const GPUHistoryPoint& operator[](std::size_t index) const;
    const GPUHistoryPoint& front() const { return (*this)[0]; }
    const GPUHistoryPoint& back() const { return m_tail.back(); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    std::vector<GPUHistoryPoint> points() const { return {begin(), end()}; }

    // Where the points are stored, oldest first: the first point of each chunk, then of the tail. A copy of the
    // series gives the same chunk addresses until one side drops or adds a chunk.
    std::vector<const GPUHistoryPoint*> storage() const;

    // Adds `point` after every point dated at or before it; a point dated after the newest goes to the tail.
    void append(const GPUHistoryPoint& point);
    // Takes the newest point out and adds `point` in its place, in date order. Needs a point to replace.
    void replaceLast(const GPUHistoryPoint& point);
    // Keeps the points dated within [from, to], both ends included.
    void keepWithin(Date from, Date to);

    friend bool operator==(const HistorySeries& a, const HistorySeries& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    using Chunk = std::array<GPUHistoryPoint, kChunkPoints>;

    void dropFirst();

    std::vector<std::shared_ptr<const Chunk>> m_chunks; // full, oldest first; never written once stored
    std::size_t m_skipped = 0;                          // points at the start of the first chunk already dropped
    std::vector<GPUHistoryPoint> m_tail;                // 1 to kChunkPoints newest points; empty only with no chunk
};

} // namespace halvorin
