// Giving freed heap back to the system. The allocator keeps what a process
// once used; the background agent, resident all day, hands it back after
// each pass instead of holding its busiest moment's memory.
#pragma once

namespace platform {

// Returns the allocator's free memory to the system where the platform
// allows it (glibc's malloc_trim, macOS's zone pressure relief).
void GiveBackMemory();

}  // namespace platform
