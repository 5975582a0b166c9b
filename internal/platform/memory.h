// Giving memory back to the system. The allocator keeps what a process
// once used, and every page of code or read-only data a pass touched stays
// counted as the process's own; the background agent, resident all day,
// hands both back after each pass instead of holding its busiest moment's
// memory.
#pragma once

#include <cstddef>

namespace platform {

// Returns the allocator's free memory to the system where the platform
// allows it (glibc's malloc_trim, macOS's zone pressure relief), and drops
// clean code pages as DropCleanPages does.
void GiveBackMemory();

// Linux: takes out of the process the pages of the program's code and
// read-only data, and of the libraries it opened on demand (libcurl, OpenSSL
// and what they load), that are the file's own content; the next use reads
// them back from the file cache. Pages the process wrote to stay, and so do
// the libraries it started with (the C library, shared with every other
// process). Returns the bytes dropped; 0 where the system does not tell
// which pages are the file's own, and on macOS, whose footprint does not
// count clean file pages.
size_t DropCleanPages();

// Notes which libraries the program started with, before the first one is
// opened on demand (OpenLibrary calls it).
void NoteStartLibraries();

}  // namespace platform
