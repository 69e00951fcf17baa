#pragma once

namespace halvorin {

// The most arenas malloc keeps for the process. glibc gives each new thread an arena of its own, up to eight per core,
// and every arena keeps much of what its threads freed for their next allocations; with a polling thread per server
// that is megabytes held idle. With four, little of it is held, and a thousand polling threads cost no more CPU than
// with glibc's own limit; with one or two they queue for the arenas' locks.
inline constexpr int kMallocArenas = 4;

// Caps malloc's arenas at kMallocArenas for the rest of the process. A thread that already allocated keeps the arena
// it has, so the cap is set at start-up, before the program's threads start. Later calls change nothing.
void limitMallocArenas();

// Caps malloc's arenas when constructed: the first member of an object whose construction starts threads.
struct MallocArenaCap {
    MallocArenaCap() { limitMallocArenas(); }
};

// How many arenas malloc has made in this process, the main one included; -1 when it cannot tell.
int mallocArenaCount();

} // namespace halvorin
