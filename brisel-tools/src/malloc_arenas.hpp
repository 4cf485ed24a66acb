#pragma once
// The process's malloc arenas, bounded at start-up.

namespace brisel {

// glibc gives each thread that allocates while the others hold theirs an arena of its own, up to 8
// per core, and an arena keeps the pages it once used. A node's threads mostly sleep: two arenas
// serve them, and an idle node keeps far less memory. Each arena also gives the free space at its
// top back to the system sooner (see the definition). Call first in main, before any thread
// starts; elsewhere than glibc it does nothing.
void limit_malloc_arenas();

// Gives the whole free pages inside the arenas back to the system (the free space at an arena's top
// goes back by itself). A node's work comes in bursts once a second that leave freed pages scattered
// between the blocks still in use; without this they stay resident until the next burst reuses
// them. Costs a walk of the free lists under each arena's lock; elsewhere than glibc it does nothing.
void return_free_heap_pages();

}  // namespace brisel
