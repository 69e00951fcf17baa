#pragma once

#include "monitoring/SharedMap.h"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>

namespace halvorin {

// A set whose copies share their contents, built on SharedMap's shards: copying the set copies the shard pointers,
// and adding or removing a key copies only the one shard it touches. Reads like a constant std::unordered_set;
// iteration order is unspecified.
template <typename Key, typename Hash = std::hash<Key>> class SharedSet {
    struct Present {};
    using Entries = SharedMap<Key, Present, Hash>;

public:
    using key_type = Key;
    using value_type = Key;
    using size_type = std::size_t;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Key;
        using difference_type = std::ptrdiff_t;
        using pointer = const Key*;
        using reference = const Key&;

        const_iterator() = default;
        reference operator*() const { return m_entry->first; }
        pointer operator->() const { return &m_entry->first; }
        const_iterator& operator++() {
            ++m_entry;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++m_entry;
            return before;
        }
        friend bool operator==(const const_iterator& left, const const_iterator& right) {
            return left.m_entry == right.m_entry;
        }

    private:
        friend class SharedSet;
        explicit const_iterator(typename Entries::const_iterator entry)
            : m_entry(entry) {}

        typename Entries::const_iterator m_entry;
    };
    using iterator = const_iterator;

    SharedSet() = default;
    SharedSet(std::initializer_list<Key> keys) {
        for (const Key& key : keys) {
            insert(key);
        }
    }

    const_iterator begin() const { return const_iterator(m_entries.begin()); }
    const_iterator end() const { return const_iterator(m_entries.end()); }
    size_type size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    const_iterator find(const Key& key) const { return const_iterator(m_entries.find(key)); }
    bool contains(const Key& key) const { return m_entries.contains(key); }
    size_type count(const Key& key) const { return m_entries.count(key); }

    // Returns whether the key was added; a key already present copies nothing.
    bool insert(const Key& key) {
        if (m_entries.contains(key)) {
            return false;
        }
        m_entries.insert_or_assign(key, Present{});
        return true;
    }
    size_type erase(const Key& key) { return m_entries.erase(key); }
    void clear() { m_entries.clear(); }

private:
    Entries m_entries;
};

} // namespace halvorin
