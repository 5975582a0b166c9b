/*
 * Writes a gzip-compressed tar archive to a Sink, one entry at a time: WriteHeader, then Write for
 * that entry's data, and Close at the end. WriteHeader first closes the previous entry by checking
 * that all its declared bytes arrived and adding block padding. It then emits a PAX extended
 * header when the name, link or size does not fit ustar, followed by the ustar header. All bytes
 * go through Impl::emit into one deflate stream whose output buffer is handed to the sink whenever
 * it holds output. A compressor or emit failure is kept in `failed`, and later emits and Flush
 * return it instead of writing.
 */
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "internal/tarx/block.h"
#include "internal/tarx/tarx.h"

namespace tarx {

namespace {

// Size of the buffer deflate fills before each hand-off to the sink (256 KiB).
constexpr size_t kOut = 256 << 10;

// NUL counts as non-ASCII here, and an empty string passes.
bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; });
}

// Fits `v` into a numeric field of `n` bytes: octal with a NUL when it fits,
// else base-256 (GNU's form, which every reader we care for takes).
void putNumber(char* f, size_t n, int64_t v) {
  // Octal fits when v needs at most n-1 digits of 3 bits: for n=12 that is v < 2^33, the same
  // bound WriteHeader uses to add a PAX "size" record.
  if (v >= 0 && v < (int64_t{1} << (3 * (n - 1)))) {
    // Digits go right to left and zero-fill the first n-1 bytes.
    for (size_t i = n - 1; i-- > 0;) {
      f[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    f[n - 1] = '\0';
    return;
  }
  // Big-endian bytes fill positions 1..n-1, and byte 0 marks the form: 0x80 for non-negative
  // values, 0xff for negative ones.
  for (size_t i = n; i-- > 1;) {
    f[i] = static_cast<char>(v & 0xff);
    v >>= 8;  // arithmetic: a negative value fills with 0xff
  }
  f[0] = static_cast<char>(v < 0 ? 0xff : 0x80);
}

void putText(char* f, size_t n, std::string_view s) {
  // No NUL is written when s fills the field, and a longer s is cut at n bytes; the caller's block
  // must already be zeroed.
  if (!s.empty()) std::memcpy(f, s.data(), std::min(n, s.size()));
}

// ustar's prefix/name split at a slash, as Go's writer does it.
bool splitUSTAR(std::string_view name, std::string_view& prefix, std::string_view& rest) {
  size_t length = name.size();
  // A name that fits the name field whole, or that has any non-ASCII byte, is never split here.
  if (length <= kNameSize || !isASCII(name)) return false;
  // The split slash must leave a prefix of at most kPrefixSize bytes, so only that many bytes plus
  // one are searched; a trailing slash is left out so it cannot produce an empty rest.
  if (length > kPrefixSize + 1) {
    length = kPrefixSize + 1;
  } else if (name[length - 1] == '/') {
    length--;
  }
  size_t i = name.substr(0, length).rfind('/');
  if (i == std::string_view::npos || i == 0) return false;
  size_t nlen = name.size() - i - 1;
  // The part after the slash must be non-empty and fit the name field.
  if (nlen > kNameSize || nlen == 0 || i > kPrefixSize) return false;
  prefix = name.substr(0, i);
  rest = name.substr(i + 1);
  return true;
}

std::string paxRecord(std::string_view k, std::string_view v) {
  // The length counts its own digits. For k+v of 95 bytes, size is 98, adding 2 digits gives 100,
  // but "100 …\n" is 101 bytes, so the record is rebuilt with "101", which keeps the same length.
  size_t size = k.size() + v.size() + 3;
  size += std::to_string(size).size();
  std::string rec = std::to_string(size) + " " + std::string(k) + "=" + std::string(v) + "\n";
  if (rec.size() != size) rec = std::to_string(rec.size()) + " " + std::string(k) + "=" + std::string(v) + "\n";
  return rec;
}

std::string asciiOnly(std::string_view s, size_t n) {
  std::string out;
  for (char c : s) {
    if (out.size() == n) break;
    if (c > 0 && static_cast<unsigned char>(c) < 0x80) out += c;
  }
  return out;
}

}  // namespace

struct Writer::Impl {
  Sink sink;
  z_stream z{};
  // Tells the destructor whether deflateEnd is due.
  bool z_ok = false;
  // Deflate's output buffer, sized kOut by the constructor.
  std::string out;
  int64_t left = 0;  // data of the current entry still to come
  int64_t pad = 0;   // padding after it
  bool closed = false;
  errs::Error failed;

  // Loops until deflate has taken all input and stopped with output room to spare, so nothing is
  // pending; with Z_FINISH it loops until the stream ends. A sink error is returned but not
  // stored.
  errs::Error deflateSome(std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return errs::Error::New("gzip: compression failed");
      size_t have = out.size() - z.avail_out;
      if (have > 0) {
        if (auto err = sink(std::string_view(out.data(), have))) return err;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
    }
  }

  // Passes raw tar bytes through the compressor, in pieces zlib's counters take.
  errs::Error emit(std::string_view raw) {
    if (failed) return failed;
    while (!raw.empty()) {
      // Pieces of 1 GiB keep the length within avail_in's uInt range.
      std::string_view piece = raw.substr(0, size_t{1} << 30);
      raw.remove_prefix(piece.size());
      if (auto err = deflateSome(piece, Z_NO_FLUSH)) return failed = err;
    }
    return {};
  }

  errs::Error endEntry() {
    // Write never lets `left` go negative, so a positive value means the caller wrote less data
    // than the header declared.
    if (left > 0) return errs::Errorf("archive/tar: entry is %d bytes short of its header's size", left);
    // pad is always below kBlock, because start and WriteHeader compute it modulo kBlock.
    static const char zeros[kBlock] = {};
    if (pad > 0) {
      if (auto err = emit(std::string_view(zeros, static_cast<size_t>(pad)))) return err;
      pad = 0;
    }
    return {};
  }

  errs::Error header(const Header& h, std::string_view name, std::string_view prefix, int64_t size,
                     char type, std::string_view linkname) {
    // The block starts zeroed, so unused field bytes are NULs.
    char b[kBlock] = {};
    putText(b + kOffName, kNameSize, name);
    putNumber(b + kOffMode, 8, h.mode & 07777);
    putNumber(b + kOffUid, 8, h.uid);
    putNumber(b + kOffGid, 8, h.gid);
    putNumber(b + kOffSize, 12, size);
    putNumber(b + kOffMtime, 12, h.mtime);
    b[kOffType] = type;
    putText(b + kOffLink, kNameSize, linkname);
    std::memcpy(b + kOffMagic, "ustar\0" "00", 8);
    putText(b + kOffPrefix, kPrefixSize, prefix);
    // The checksum is summed with its own field set to spaces.
    std::memset(b + kOffChksum, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : std::string_view(b, kBlock)) sum += c;
    putNumber(b + kOffChksum, 7, sum);  // six digits, a NUL, then the space left in place
    return emit(std::string_view(b, kBlock));
  }

  void start(int64_t size) {
    left = size;
    // The outer modulo makes a size that is an exact multiple of kBlock, 0 included, need no
    // padding.
    pad = (kBlock - size % kBlock) % kBlock;
  }
};

Writer::Writer(Sink sink, int level) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->out.resize(kOut);
  // Adding 16 to windowBits 15 makes zlib write a gzip wrapper; level is passed through unchanged.
  impl_->z_ok = deflateInit2(&impl_->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  // The constructor cannot report the failure, so every later emit and Flush returns it.
  if (!impl_->z_ok) impl_->failed = errs::Error::New("gzip: cannot start the compressor");
}

Writer::~Writer() {
  if (impl_->z_ok) deflateEnd(&impl_->z);
}

errs::Error Writer::WriteHeader(const Header& h) {
  Impl& w = *impl_;
  if (w.closed) return errs::Error::New("archive/tar: write after close");
  // Fails on a short previous entry before any byte of the new header is written.
  if (auto err = w.endEntry()) return err;
  if (h.size < 0) return errs::Errorf("archive/tar: negative size %d for %q", h.size, h.name);

  // Caller-supplied PAX records are copied; the path, linkpath and size set below overwrite the
  // same keys.
  std::map<std::string, std::string> records = h.pax;
  std::string_view name = h.name, prefix;
  std::string short_name;
  // A name that neither fits the name field nor splits into prefix and name goes whole into
  // "path", and ustar gets a truncated ASCII copy.
  if (!(name.size() <= kNameSize && isASCII(name)) && !splitUSTAR(h.name, prefix, name)) {
    records["path"] = h.name;
    short_name = asciiOnly(h.name, kNameSize);
    name = short_name;
    prefix = {};
  }
  std::string_view linkname = h.linkname;
  std::string short_link;
  if (linkname.size() > kNameSize || !isASCII(linkname)) {
    records["linkpath"] = h.linkname;
    short_link = asciiOnly(h.linkname, kNameSize);
    linkname = short_link;
  }
  // From 2^33 on, the size no longer fits 11 octal digits; the ustar field still gets base-256
  // from putNumber.
  if (h.size >= (int64_t{1} << 33)) records["size"] = std::to_string(h.size);

  if (!records.empty()) {
    std::string data;
    // std::map iterates by key, so the records come out sorted.
    for (const auto& [k, v] : records) data += paxRecord(k, v);
    // Takes the last path component. For "a/b/" the search starts at index 2 and finds index 1,
    // giving "b/". With no slash, npos+1 wraps to 0 and the whole name is kept.
    std::string base = h.name.substr(h.name.rfind('/', h.name.size() >= 2 ? h.name.size() - 2 : 0) + 1);
    std::string xname = asciiOnly("PaxHeaders.0/" + base, kNameSize);
    Header xh;
    xh.mode = 0644;
    xh.mtime = h.mtime;
    if (auto err = w.header(xh, xname, {}, static_cast<int64_t>(data.size()), 'x', {})) return err;
    if (auto err = w.emit(data)) return err;
    // The extended data was emitted directly without start, so `left` stays 0 and only its padding
    // is set for endEntry.
    w.pad = static_cast<int64_t>((kBlock - data.size() % kBlock) % kBlock);
    if (auto err = w.endEntry()) return err;
  }
  if (auto err = w.header(h, name, prefix, h.size, h.type, linkname)) return err;
  w.start(h.size);
  return {};
}

errs::Error Writer::Write(std::string_view data) {
  Impl& w = *impl_;
  // With `left` at 0, before the first header or after a finished entry, any non-empty data is
  // refused.
  if (static_cast<int64_t>(data.size()) > w.left) {
    return errs::Error::New("archive/tar: write too long");
  }
  w.left -= static_cast<int64_t>(data.size());
  return w.emit(data);
}

errs::Error Writer::Flush() {
  Impl& w = *impl_;
  if (w.failed) return w.failed;
  // A sync flush hands all compressed bytes so far to the sink while the stream stays open.
  if (auto err = w.deflateSome({}, Z_SYNC_FLUSH)) return w.failed = err;
  return {};
}

errs::Error Writer::Close() {
  Impl& w = *impl_;
  // A second Close returns the stored error, or none.
  if (w.closed) return w.failed;
  if (auto err = w.endEntry()) return err;
  static const char zeros[2 * kBlock] = {};
  // Two zero blocks end the archive.
  if (auto err = w.emit(std::string_view(zeros, sizeof zeros))) return err;
  // Marked closed before the gzip trailer, so even a failed finish refuses further headers.
  w.closed = true;
  if (auto err = w.deflateSome({}, Z_FINISH)) return w.failed = err;
  return {};
}

}  // namespace tarx
