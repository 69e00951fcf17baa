#pragma once

#include "storage/DatabaseQueue.h"

#include <span>

namespace halvorin {

// The migrations of the hub's database, in the order they apply: "hub-v1" (the fourteen tables and five indexes),
// "hub-v2-experiments" (the run columns of the experiment store and two indexes), "hub-v3-alert-engine" (the rule
// evaluation columns of alert_state), "hub-v4-snapshot-child-indexes" (indexes on the child key of the GPU and
// process rows, which the cascades from host rows need).
std::span<const sql::Migration> hubMigrations();

} // namespace halvorin
