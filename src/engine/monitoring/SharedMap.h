#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace halvorin {

// A map whose copies share its contents. The entries are spread over a fixed number of immutable shards held
// behind shared pointers: copying the map copies those pointers, and a change copies only the one shard it touches.
// So a state that changes one server's entry out of a thousand copies a few dozen pointers, not the whole map.
// Reads like a constant std::unordered_map; iteration order is unspecified.
template <typename Key, typename Value, typename Hash = std::hash<Key>> class SharedMap {
public:
    static constexpr std::size_t kShardCount = 64;
    using key_type = Key;
    using mapped_type = Value;
    using value_type = std::pair<const Key, Value>;
    using size_type = std::size_t;

private:
    using Shard = std::unordered_map<Key, Value, Hash>;
    using Shards = std::array<std::shared_ptr<const Shard>, kShardCount>;

public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = SharedMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const { return *m_inner; }
        pointer operator->() const { return &*m_inner; }
        const_iterator& operator++() {
            ++m_inner;
            settle();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& left, const const_iterator& right) {
            return left.m_shard == right.m_shard && (left.m_shard == kShardCount || left.m_inner == right.m_inner);
        }

    private:
        friend class SharedMap;
        const_iterator(const Shards* shards, std::size_t shard, typename Shard::const_iterator inner)
            : m_shards(shards)
            , m_shard(shard)
            , m_inner(inner) {}
        // Moves past the end of each shard to the first entry of the next non-empty one, or to the map's end.
        void settle() {
            while (m_shard < kShardCount && (!(*m_shards)[m_shard] || m_inner == (*m_shards)[m_shard]->end())) {
                ++m_shard;
                if (m_shard < kShardCount && (*m_shards)[m_shard]) {
                    m_inner = (*m_shards)[m_shard]->begin();
                }
            }
        }

        const Shards* m_shards = nullptr;
        std::size_t m_shard = kShardCount;
        typename Shard::const_iterator m_inner{};
    };
    using iterator = const_iterator;

    SharedMap() = default;
    SharedMap(std::initializer_list<value_type> entries) {
        for (const value_type& entry : entries) {
            insert_or_assign(entry.first, entry.second);
        }
    }

    const_iterator begin() const {
        const_iterator first(&m_shards, 0, m_shards[0] ? m_shards[0]->begin() : typename Shard::const_iterator{});
        first.settle();
        return first;
    }
    const_iterator end() const { return const_iterator(&m_shards, kShardCount, {}); }
    size_type size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    const_iterator find(const Key& key) const {
        const std::size_t index = shardOf(key);
        if (!m_shards[index]) {
            return end();
        }
        const auto found = m_shards[index]->find(key);
        return found == m_shards[index]->end() ? end() : const_iterator(&m_shards, index, found);
    }
    bool contains(const Key& key) const { return find(key) != end(); }
    size_type count(const Key& key) const { return contains(key) ? 1 : 0; }
    const Value& at(const Key& key) const {
        const auto found = find(key);
        if (found == end()) {
            throw std::out_of_range("SharedMap::at");
        }
        return found->second;
    }

    // Each change copies the one shard it touches; copies of the map made before keep the old shard.
    void insert_or_assign(const Key& key, Value value) { writable(key)[key] = std::move(value); }
    // The entry for `key`, made with a default value when missing; its shard is copied first.
    Value& operator[](const Key& key) { return writable(key)[key]; }
    size_type erase(const Key& key) {
        const std::size_t index = shardOf(key);
        if (!m_shards[index] || !m_shards[index]->contains(key)) {
            return 0;
        }
        auto shard = std::make_shared<Shard>(*m_shards[index]);
        shard->erase(key);
        m_shards[index] = std::move(shard);
        --m_size;
        return 1;
    }
    // Removes the entries that satisfy `predicate`; only shards that lose an entry are copied.
    template <typename Predicate> size_type eraseIf(Predicate predicate) {
        size_type erased = 0;
        for (auto& held : m_shards) {
            if (!held) {
                continue;
            }
            bool touches = false;
            for (const value_type& entry : *held) {
                if (predicate(entry)) {
                    touches = true;
                    break;
                }
            }
            if (!touches) {
                continue;
            }
            auto shard = std::make_shared<Shard>(*held);
            erased += std::erase_if(*shard, predicate);
            held = std::move(shard);
        }
        m_size -= erased;
        return erased;
    }
    void clear() {
        m_shards = {};
        m_size = 0;
    }

private:
    std::size_t shardOf(const Key& key) const {
        // The shard takes high bits of the hash, so the shard's own buckets (which go by the low ones) stay spread.
        const std::size_t hash = Hash{}(key);
        return (hash ^ (hash >> 29) ^ (hash >> 47)) % kShardCount;
    }
    Shard& writable(const Key& key) {
        const std::size_t index = shardOf(key);
        auto shard = m_shards[index] ? std::make_shared<Shard>(*m_shards[index]) : std::make_shared<Shard>();
        const std::size_t before = shard->size();
        Shard& entries = *shard;
        m_shards[index] = shard;
        // The entry `key` may be added by the caller through the returned shard; count it now.
        if (!entries.contains(key)) {
            entries.try_emplace(key);
        }
        m_size += entries.size() - before;
        return entries;
    }

    Shards m_shards{};
    size_type m_size = 0;
};

} // namespace halvorin
