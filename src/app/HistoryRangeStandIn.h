#pragma once

// The history range belongs with ServerRuntime in the engine (core/ServerRuntime.h), next to the history points
// it selects. Until it lands there, this copy stands in for it; delete this file then.

namespace halvorin {

// How far back the detail screen's charts reach: 300 s, 3600 s or 86400 s.
enum class HistoryRange { recent, hour, day };

} // namespace halvorin
