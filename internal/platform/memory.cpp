#include "internal/platform/memory.h"

#include <cstddef>  // defines __GLIBC__ where that is the C library

#if defined(__APPLE__)
#include <malloc/malloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__linux__)
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>
#endif

namespace platform {

#if defined(__linux__)
namespace {

// How many objects were loaded when the first library was opened on
// demand; -1 before that.
std::atomic<int> g_start_objects{-1};

int countObjects() {
  int n = 0;
  dl_iterate_phdr([](dl_phdr_info*, size_t, void* data) { return ++*static_cast<int*>(data), 0; }, &n);
  return n;
}

struct Range {
  uintptr_t start, end;
};

// The read-only segments, whole pages only, of the program (the first
// object) and of the objects loaded after the start ones (the loader lists
// objects in load order).
std::vector<Range> droppableSegments() {
  struct Walk {
    std::vector<Range> ranges;
    int index = 0;
    int start = g_start_objects.load();
    uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  } walk;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* w = static_cast<Walk*>(data);
        const int index = w->index++;
        // The start libraries stay, and so does the vDSO (no file).
        if (index > 0 && (w->start < 0 || index < w->start)) return 0;
        if (index > 0 && (info->dlpi_name == nullptr || info->dlpi_name[0] != '/')) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
          uintptr_t start = info->dlpi_addr + ph.p_vaddr, end = start + ph.p_memsz;
          start = (start + w->page - 1) & ~(w->page - 1);
          end &= ~(w->page - 1);
          if (start < end) w->ranges.push_back({start, end});
        }
        return 0;
      },
      &walk);
  return walk.ranges;
}

}  // namespace

void NoteStartLibraries() {
  static const bool noted = [] {
    g_start_objects = countObjects();
    return true;
  }();
  (void)noted;
}

size_t DropCleanPages() {
  const std::vector<Range> ranges = droppableSegments();
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // One 64-bit word per page: present, swapped, file page (or shared).
  constexpr uint64_t kPresent = 1ULL << 63, kSwapped = 1ULL << 62, kFilePage = 1ULL << 61;
  // A page written to (a debugger's breakpoint, a text relocation) is the
  // process's own copy: dropping it would lose the write.
  auto fileOnly = [](uint64_t e) { return (e & kSwapped) == 0 && ((e & kPresent) == 0 || (e & kFilePage) != 0); };
  size_t dropped = 0;
  std::vector<uint64_t> entries;
  for (const Range& r : ranges) {
    const size_t n = (r.end - r.start) / page;
    entries.resize(n);
    const auto bytes = static_cast<ssize_t>(n * sizeof(uint64_t));
    if (::pread(fd, entries.data(), n * sizeof(uint64_t), static_cast<off_t>(r.start / page * sizeof(uint64_t))) !=
        bytes) {
      continue;
    }
    for (size_t i = 0; i < n;) {
      // Runs of file pages, from a present one to the next written one.
      if (!fileOnly(entries[i]) || (entries[i] & kPresent) == 0) {
        ++i;
        continue;
      }
      size_t j = i, present = 0;
      for (; j < n && fileOnly(entries[j]); ++j) present += (entries[j] & kPresent) != 0;
      if (::madvise(reinterpret_cast<void*>(r.start + i * page), (j - i) * page, MADV_DONTNEED) == 0) {
        dropped += present * page;
      }
      i = j;
    }
  }
  ::close(fd);
  return dropped;
}
#else
void NoteStartLibraries() {}

size_t DropCleanPages() { return 0; }
#endif

void GiveBackMemory() {
  (void)DropCleanPages();
#if defined(__APPLE__)
  (void)malloc_zone_pressure_relief(nullptr, 0);
#elif defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace platform
