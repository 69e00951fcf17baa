#pragma once

#include <cstdint>

struct sqlite3_pcache_methods2;

namespace halvorin::sql {

// Puts the process's SQLite page cache in place: SQLite's own, except that a page parked for a moment at the number
// of the file's lock-byte page is kept under a key that no page has. SQLite's b-tree parks a page there while it
// swaps the numbers of two pages it has just split; SQLite's cache then takes that number for its highest key and,
// at the end of each such transaction, walks every page it holds to drop the ones past the end of the file. Kept
// elsewhere, the walk covers only the few keys past the end of the file.
//
// SQLite takes a page cache only before it starts, so the first call decides: true when the cache is in place.
// Later calls return the first one's answer. A cache that someone else configured before is left as it is (it may
// give the parking key a meaning of its own), and the layer stays out; that, or a SQLite that has already started,
// is reported once on stderr. The storage library calls it while the process starts.
bool installPageCache();

// How many times a page has been parked in this process.
std::uint64_t parkedPages();

namespace detail {

// Puts the layer in place over `cache` instead of SQLite's own, with no check and no report: for a test that watches
// what reaches the cache underneath. SQLite must not have started. True when SQLite took the layer.
bool layPageCacheOver(const sqlite3_pcache_methods2& cache);

} // namespace detail

} // namespace halvorin::sql
