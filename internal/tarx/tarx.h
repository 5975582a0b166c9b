// Gzip-compressed tar, written and read as streams over zlib. The writer
// makes ustar headers and adds a PAX header where a name, link or size does
// not fit them or where the caller adds records of its own. The reader takes
// ustar, GNU and old V7 headers, PAX 'x' and 'g' records, GNU long names,
// octal and base-256 numbers, and checks every header's checksum.
//
// The reader is pushed: it gets the compressed bytes as they arrive and
// hands each entry, and its data, to a Visitor. Nothing is buffered beyond
// one block and one entry's metadata (at most kMaxMeta bytes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace tarx {

// The input ended before the tar end blocks or the gzip trailer arrived.
inline const errs::Error ErrTruncated{errs::kSentinel, "unexpected EOF"};
// The input does not start as gzip (or is empty).
inline const errs::Error ErrNotGzip{errs::kSentinel, "gzip: invalid header"};
// A malformed header, checksum, number or PAX record.
inline const errs::Error ErrHeader{errs::kSentinel, "archive/tar: invalid tar header"};

// The most metadata (PAX records, GNU long names) one entry may carry.
inline constexpr int64_t kMaxMeta = 1 << 20;
// The most data after the end blocks that is read (and ignored) to reach
// the gzip trailer; writers pad to a record of at most a few KiB.
inline constexpr int64_t kMaxTrailer = 1 << 20;

enum Type : char {
  kRegular = '0',
  kHardLink = '1',
  kSymlink = '2',
  kChar = '3',
  kBlockDev = '4',
  kDir = '5',
  kFifo = '6',
};

struct Header {
  char type = kRegular;
  std::string name;
  std::string linkname;
  // Bytes of data that follow the header. The reader gives 0 for the types
  // that carry none (links, devices, folders, FIFOs) whatever the field says.
  int64_t size = 0;
  int64_t mode = 0;  // the permission bits as written
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t mtime = 0;  // seconds since 1970
  // Writer: extra records for the entry's PAX header (such as a digest).
  // Reader: every PAX record that applies to the entry, global ones included.
  std::map<std::string, std::string> pax;
  // Reader: archive bytes of PAX and long-name data read for this entry.
  int64_t meta_bytes = 0;

  bool IsRegular() const { return type == kRegular || type == '\0' || type == '7'; }
};

// Where the writer's compressed bytes go.
using Sink = std::function<errs::Error(std::string_view)>;

class Writer {
 public:
  // `level`: zlib's compression level (-1, its default, is 6).
  explicit Writer(Sink sink, int level = -1);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts an entry; the previous one must have had all its data.
  errs::Error WriteHeader(const Header& h);
  // The current entry's data, in pieces; never more than its size.
  errs::Error Write(std::string_view data);
  // Hands everything written so far to the sink (a gzip sync point).
  errs::Error Flush();
  // The end blocks and the gzip trailer.
  errs::Error Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // A new entry; h.size bytes of data follow through Data, then EntryEnd.
  virtual errs::Error Entry(const Header& h) = 0;
  virtual errs::Error Data(std::string_view piece) = 0;
  virtual errs::Error EntryEnd() = 0;
};

class Reader {
 public:
  // `gzip` false reads a plain tar stream (tests and fuzzing).
  explicit Reader(Visitor& v, bool gzip = true);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // More input. A Visitor's error comes back unchanged; a reading error
  // wraps ErrHeader, ErrNotGzip or zlib's complaint. After an error the
  // reader takes no more input.
  errs::Error Feed(std::string_view input);
  // The input is over: ErrTruncated unless both end blocks and (gzip) the
  // trailer of the last member arrived.
  errs::Error Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarx
