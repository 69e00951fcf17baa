/*
 * Wraps SQLite's pluggable page cache in a thin layer. Each callback unwraps the ParkingCache
 * handle and forwards to the underlying methods saved in g_sqliteCache. fetch and rekey pass page
 * numbers through keyFor, which remaps only the lock-byte page. installPageCache makes a one-time
 * decision: it probes SQLite's default through sqlitesOwnCache, then calls layPageCacheOver, which
 * saves the methods underneath before registering kParkingCache. All of this must happen before
 * SQLite initializes.
 */
#include "storage/PageCache.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

namespace halvorin::sql {

namespace {

// SQLite's lock bytes start here in every database file; the page that holds them never holds data.
constexpr std::uint32_t kPendingByte = 0x40000000;
// Page numbers start at 1.
constexpr unsigned kParkingKey = 0;

// Written only by layPageCacheOver before SQLite starts, then read by every callback.
sqlite3_pcache_methods2 g_sqliteCache{};
// Counts rekeys onto the lock page. Relaxed ordering suffices because it is a standalone counter.
std::atomic<std::uint64_t> g_parkedPages{0};

// The handle SQLite holds for each cache: the underlying cache plus the page number that gets
// parked under kParkingKey.
struct ParkingCache {
    sqlite3_pcache* inner;
    unsigned lockPage;
};

ParkingCache* parking(sqlite3_pcache* cache) {
    return reinterpret_cast<ParkingCache*>(cache);
}

// No real page is numbered 0, and the lock page never holds data, so the mapping stays one-to-one:
// only a parked page uses key 0.
unsigned keyFor(const ParkingCache* cache, unsigned page) {
    return page == cache->lockPage ? kParkingKey : page;
}

int init(void*) {
    return g_sqliteCache.xInit != nullptr ? g_sqliteCache.xInit(g_sqliteCache.pArg) : SQLITE_OK;
}

void shutdown(void*) {
    if (g_sqliteCache.xShutdown != nullptr) {
        g_sqliteCache.xShutdown(g_sqliteCache.pArg);
    }
}

sqlite3_pcache* create(int pageSize, int extraSize, int purgeable) {
    auto* cache = static_cast<ParkingCache*>(sqlite3_malloc(sizeof(ParkingCache)));
    if (cache == nullptr) {
        return nullptr;
    }
    cache->inner = g_sqliteCache.xCreate(pageSize, extraSize, purgeable);
    // If the underlying cache cannot be created, the wrapper is freed and SQLite gets a null
    // cache.
    if (cache->inner == nullptr) {
        sqlite3_free(cache);
        return nullptr;
    }
    // This is the 1-based page containing kPendingByte. With 4096-byte pages: 0x40000000 / 4096 +
    // 1 = 262145.
    cache->lockPage = kPendingByte / static_cast<std::uint32_t>(pageSize) + 1;
    return reinterpret_cast<sqlite3_pcache*>(cache);
}

void cacheSize(sqlite3_pcache* cache, int pages) {
    g_sqliteCache.xCachesize(parking(cache)->inner, pages);
}

int pageCount(sqlite3_pcache* cache) {
    return g_sqliteCache.xPagecount(parking(cache)->inner);
}

sqlite3_pcache_page* fetch(sqlite3_pcache* cache, unsigned page, int createMode) {
    ParkingCache* const own = parking(cache);
    return g_sqliteCache.xFetch(own->inner, keyFor(own, page), createMode);
}

void unpin(sqlite3_pcache* cache, sqlite3_pcache_page* page, int discard) {
    g_sqliteCache.xUnpin(parking(cache)->inner, page, discard);
}

void rekey(sqlite3_pcache* cache, sqlite3_pcache_page* page, unsigned from, unsigned to) {
    ParkingCache* const own = parking(cache);
    if (to == own->lockPage) {
        // A page is counted only when it moves onto the lock number, so each swap counts once.
        g_parkedPages.fetch_add(1, std::memory_order_relaxed);
    }
    g_sqliteCache.xRekey(own->inner, page, keyFor(own, from), keyFor(own, to));
}

// SQLite truncates from page 1 up at the lowest, and a page is parked only within one swap, never across a truncation.
void truncate(sqlite3_pcache* cache, unsigned limit) {
    g_sqliteCache.xTruncate(parking(cache)->inner, limit);
}

void destroy(sqlite3_pcache* cache) {
    g_sqliteCache.xDestroy(parking(cache)->inner);
    sqlite3_free(cache);
}

void shrink(sqlite3_pcache* cache) {
    g_sqliteCache.xShrink(parking(cache)->inner);
}

constexpr sqlite3_pcache_methods2 kParkingCache{1,     nullptr, init,  shutdown, create,  cacheSize, pageCount,
                                                fetch, unpin,   rekey, truncate, destroy, shrink};

// What SQLite uses when nobody configured a cache: the fallback it reports once no cache is configured. A cache that
// differs from it was configured by someone else, and goes back in place.
std::optional<sqlite3_pcache_methods2> sqlitesOwnCache(const sqlite3_pcache_methods2& current) {
    // Configuring a set with no xInit makes SQLite fall back to its built-in cache, which
    // GETPCACHE2 then reports.
    const sqlite3_pcache_methods2 none{};
    sqlite3_pcache_methods2 own{};
    if (sqlite3_config(SQLITE_CONFIG_PCACHE2, &none) != SQLITE_OK ||
        sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &own) != SQLITE_OK) {
        return std::nullopt;
    }
    const auto same = [](const sqlite3_pcache_methods2& a, const sqlite3_pcache_methods2& b) {
        return a.iVersion == b.iVersion && a.pArg == b.pArg && a.xInit == b.xInit && a.xShutdown == b.xShutdown &&
               a.xCreate == b.xCreate && a.xCachesize == b.xCachesize && a.xPagecount == b.xPagecount &&
               a.xFetch == b.xFetch && a.xUnpin == b.xUnpin && a.xRekey == b.xRekey && a.xTruncate == b.xTruncate &&
               a.xDestroy == b.xDestroy && a.xShrink == b.xShrink;
    };
    // A difference means someone else configured a cache. It is put back before returning none, so
    // the probe leaves the configuration as it found it.
    if (!same(current, own)) {
        sqlite3_config(SQLITE_CONFIG_PCACHE2, &current);
        return std::nullopt;
    }
    return own;
}

void reportNotInstalled(const char* reason) {
    const std::string line = std::string("halvorin[storage] page cache layer not installed: ") + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool decideInstallation() {
    sqlite3_pcache_methods2 current{};
    // SQLite rejects configuration once it has initialized, so a failing read here means it had
    // already started.
    if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &current) != SQLITE_OK) {
        reportNotInstalled("SQLite had already started");
        return false;
    }
    const std::optional<sqlite3_pcache_methods2> own = sqlitesOwnCache(current);
    if (!own) {
        reportNotInstalled("another page cache was configured first");
        return false;
    }
    if (!detail::layPageCacheOver(*own)) {
        // After a refusal, SQLite's own methods are configured again explicitly.
        sqlite3_config(SQLITE_CONFIG_PCACHE2, &*own);
        reportNotInstalled("SQLite refused it");
        return false;
    }
    return true;
}

} // namespace

std::uint64_t parkedPages() {
    return g_parkedPages.load(std::memory_order_relaxed);
}

bool detail::layPageCacheOver(const sqlite3_pcache_methods2& cache) {
    g_sqliteCache = cache;
    return sqlite3_config(SQLITE_CONFIG_PCACHE2, &kParkingCache) == SQLITE_OK;
}

bool installPageCache() {
    // Because this is a function-local static, decideInstallation runs once even under concurrent
    // first calls, and every later call returns its result.
    static const bool installed = decideInstallation();
    return installed;
}

} // namespace halvorin::sql
