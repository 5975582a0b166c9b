#include "internal/platform/memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "internal/platform/library.h"

namespace platform {
namespace {

constexpr size_t kPage = 4096;
// Reading nearby read-only data maps its neighbours back (the kernel's
// fault-around, 64 KiB by default), so the pages looked at lie well inside
// this blob.
constexpr size_t kBlobWords = 512 * 1024 / 4;

constexpr std::array<uint32_t, kBlobWords> blob() {
  std::array<uint32_t, kBlobWords> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint32_t>(i * 2654435761u + 1);
  return b;
}

// Read-only data of the program.
alignas(kPage) const std::array<uint32_t, kBlobWords> kBlob = blob();

// A page in the middle of the blob, and another a window away from it.
const unsigned char* blobPage(size_t window) {
  auto at = reinterpret_cast<uintptr_t>(kBlob.data()) + 128 * 1024 + window * 128 * 1024;
  return reinterpret_cast<const unsigned char*>(at & ~(uintptr_t{64 * 1024} - 1));
}

unsigned sum(const volatile unsigned char* p, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; ++i) s = s + p[i];
  return s;
}

#if defined(__linux__)
// Whether the page at p is in the process, and whether it is the file's
// own; nullopt where the system does not say.
std::optional<std::pair<bool, bool>> pageState(const void* p) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  uint64_t e = 0;
  const auto at = static_cast<off_t>(reinterpret_cast<uintptr_t>(p) / ::sysconf(_SC_PAGESIZE) * sizeof e);
  const bool ok = ::pread(fd, &e, sizeof e, at) == static_cast<ssize_t>(sizeof e);
  ::close(fd);
  if (!ok) return std::nullopt;
  return std::make_pair((e >> 63) != 0, ((e >> 61) & 1) != 0);
}

TEST(MemoryTest, DropsTheProgramsCleanPagesAndKeepsWrittenOnes) {
  if (::sysconf(_SC_PAGESIZE) != static_cast<long>(kPage)) GTEST_SKIP() << "another page size";
  const volatile unsigned char* clean = blobPage(0);
  auto* written = const_cast<unsigned char*>(blobPage(1));
  // A page the process wrote to, as a debugger sets a breakpoint.
  ASSERT_EQ(::mprotect(written, kPage, PROT_READ | PROT_WRITE), 0);
  const unsigned char was = written[5];
  written[5] = static_cast<unsigned char>(was + 1);
  ASSERT_EQ(::mprotect(written, kPage, PROT_READ), 0);
  const unsigned want = sum(clean, kPage);
  auto before = pageState(blobPage(0));
  if (!before) GTEST_SKIP() << "no page map";
  EXPECT_TRUE(before->first && before->second);

  EXPECT_GE(DropCleanPages(), kPage);
  auto after = pageState(blobPage(0));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->first) << "the clean page is still in the process";
  auto kept = pageState(written);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->first && !kept->second) << "the written page was dropped";
  // Both read as before: the clean page from the file, the written one as written.
  EXPECT_EQ(sum(clean, kPage), want);
  EXPECT_EQ(written[5], static_cast<unsigned char>(was + 1));
}

TEST(MemoryTest, DropsLibrariesOpenedLaterAndKeepsTheStartOnes) {
  auto [lib, err] = OpenLibrary({"libcurl.so.4", "libcurl-gnutls.so.4"}, "LIBCURL");
  if (err) GTEST_SKIP() << err.Text();
  using Version = const char* (*)();
  auto version = reinterpret_cast<Version>(LibrarySymbol(lib, "curl_version"));
  ASSERT_NE(version, nullptr);
  ASSERT_NE(version(), nullptr);
  ASSERT_GT(::sysconf(_SC_PAGESIZE), 0);  // the C library's code, just run
  auto opened = pageState(reinterpret_cast<const void*>(version));
  auto libc = pageState(reinterpret_cast<const void*>(&::sysconf));
  if (!opened || !libc) GTEST_SKIP() << "no page map";
  ASSERT_TRUE(opened->first && libc->first);

  DropCleanPages();
  EXPECT_FALSE(pageState(reinterpret_cast<const void*>(version))->first);
  EXPECT_TRUE(pageState(reinterpret_cast<const void*>(&::sysconf))->first);
  EXPECT_NE(version(), nullptr);
}
#else
TEST(MemoryTest, NothingToDropWhereFootprintLeavesCleanPagesOut) { EXPECT_EQ(DropCleanPages(), 0u); }
#endif

}  // namespace
}  // namespace platform
