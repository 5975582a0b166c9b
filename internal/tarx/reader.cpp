/*
 * Reads a tar stream pushed in pieces, optionally inside one or more concatenated gzip members,
 * and calls a Visitor for each entry and its data. Feed passes gzip input through inflateSome,
 * which inflates it into a fixed output buffer and hands each inflated run to tar. The tar state
 * machine gathers 512-byte header blocks, passes data to the Visitor, collects PAX and GNU
 * long-name metadata, and skips padding. block() checks each header, merges pending metadata into
 * it and starts the entry. The first error is kept, and every later Feed or Finish returns it.
 */
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "internal/tarx/block.h"
#include "internal/tarx/tarx.h"

namespace tarx {

namespace {

// The size of the inflate output buffer (256 KiB); tar sees inflated data in runs of at most this
// many bytes.
constexpr size_t kOut = 256 << 10;

// Every header-level failure wraps ErrHeader, so callers can match it with Is whatever the reason.
errs::Error bad(std::string_view why) { return errs::Errorf("%w: %s", ErrHeader, why); }

// Header text fields end at the first NUL or at the field width, whichever comes first; a 100-byte
// name with no NUL is taken whole.
std::string_view cstr(const char* f, size_t n) {
  std::string_view s(f, n);
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// A numeric field: octal text (spaces and NULs around it ignored) or
// base-256 (first byte 0x80 for a positive, 0xff for a negative value).
bool parseNumber(const char* f, size_t n, int64_t& out) {
  auto b0 = static_cast<unsigned char>(f[0]);
  // The top bit of the first byte marks base-256. Bit 0x40 then tells the sign, and a negative
  // value has its bytes inverted so it can be read as a magnitude.
  if (b0 & 0x80) {
    unsigned char inv = (b0 & 0x40) ? 0xff : 0x00;
    uint64_t x = 0;
    for (size_t i = 0; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(f[i]) ^ inv;
      // The marker bit is not part of the value. For example, 0x80 followed by ten zero bytes and
      // then 0x03 reads as 3.
      if (i == 0) c &= 0x7f;
      // Checked before each shift, so no significant byte is pushed out of 64 bits.
      if ((x >> 56) != 0) return false;
      x = x << 8 | c;
    }
    // A result with bit 63 set would not fit int64 as a magnitude, so it is refused.
    if ((x >> 63) != 0) return false;
    out = inv == 0xff ? ~static_cast<int64_t>(x) : static_cast<int64_t>(x);
    return true;
  }
  // Octal text may be padded with spaces or NULs on either side; an all-padding field reads as 0.
  std::string_view s(f, n);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return false;
    // Three bits are added per digit, so a value with bits above 60 already set would overflow.
    if (x >> 60) return false;
    x = x * 8 + static_cast<uint64_t>(c - '0');
  }
  if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  out = static_cast<int64_t>(x);
  return true;
}

bool parseDecimal(std::string_view s, int64_t& out, bool allow_sign) {
  bool neg = false;
  if (allow_sign && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Rearranged so the check itself cannot overflow: x*10 + d <= max exactly when x <= (max -
    // d)/10.
    if (x > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return false;
    x = x * 10 + (c - '0');
  }
  out = neg ? -x : x;
  return true;
}

// "LEN key=value\n" records; a name with a NUL in it is refused.
errs::Error parsePAX(std::string_view data, std::map<std::string, std::string>& into, bool global) {
  // Each record's LEN counts the whole record: its own digits, the space, key=value and the
  // newline. "9 path=x\n" is 9 bytes.
  while (!data.empty()) {
    size_t sp = data.find(' ');
    int64_t n = 0;
    // LEN must reach past the space (at least one more byte for the newline) and stay within the
    // metadata. "9 a=b" in a 5-byte header fails here because 9 > 5.
    if (sp == std::string_view::npos || sp == 0 || !parseDecimal(data.substr(0, sp), n, false) ||
        n <= static_cast<int64_t>(sp) + 1 || n > static_cast<int64_t>(data.size())) {
      return bad("malformed PAX record");
    }
    std::string_view rec = data.substr(sp + 1, static_cast<size_t>(n) - sp - 1);
    data.remove_prefix(static_cast<size_t>(n));
    // The record must end exactly where LEN says, on a newline.
    if (rec.back() != '\n') return bad("malformed PAX record");
    rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return bad("malformed PAX record");
    std::string key(rec.substr(0, eq));
    std::string_view value = rec.substr(eq + 1);
    // Only the records that become names or owner names are checked for NULs; other values may
    // hold any byte.
    if ((key == "path" || key == "linkpath" || key == "uname" || key == "gname") &&
        value.find('\0') != std::string_view::npos) {
      return bad("a name holds a NUL byte");
    }
    // In a global header an empty value removes the key for later entries. In a local one the
    // empty value is kept, so that block() can remove the key for this entry only.
    if (global && value.empty()) {
      into.erase(key);
    } else {
      into[key] = std::string(value);
    }
  }
  return {};
}

}  // namespace

// Holds both layers' state for one archive; Reader forwards to it through impl_.
struct Reader::Impl {
  Visitor& v;
  bool gzip;
  explicit Impl(Visitor& vis, bool gz) : v(vis), gzip(gz) {}

  // gzip
  z_stream z{};
  // Set once inflateInit2 has succeeded, so the destructor knows inflateEnd is needed.
  bool z_ok = false;
  // True from a member's first byte until inflate reports its end; Finish treats an open member as
  // a cut.
  bool member_open = false;
  // Lets Finish tell an empty gzip input (ErrNotGzip) from a cut one.
  bool any_input = false;
  int members = 0;
  // How many of the member's two magic bytes have been checked; this can span Feed calls of one
  // byte each.
  int magic_pos = 0;
  std::string out;

  // tar
  enum class St { kHeader, kData, kMeta, kPad, kEnd } st = St::kHeader;
  // Holds a header block while it arrives; blk_n is how much of it is filled so far.
  char blk[kBlock] = {};
  size_t blk_n = 0;
  // The first of the two zero blocks that end an archive has been seen.
  bool zero_seen = false;
  // Data bytes still to come for the current entry or metadata block; pad is the zero fill after
  // them.
  int64_t left = 0;
  int64_t pad = 0;
  char meta_type = 0;
  std::string meta;
  // Archive bytes of all metadata read since the last entry; it is charged to the next entry or
  // global header and limited to kMaxMeta in total.
  int64_t pending_meta = 0;
  std::map<std::string, std::string> global, local;
  std::string long_name, long_link;
  bool has_long_name = false, has_long_link = false;
  // Bytes read after the end blocks, limited to kMaxTrailer.
  int64_t trailer = 0;

  errs::Error failed;

  // Sets up the next data run and its padding to a block boundary. Size 3 gives pad 509, size 512
  // gives pad 0, and size 0 gives pad 0.
  void expect(int64_t size, St s) {
    left = size;
    pad = (kBlock - size % kBlock) % kBlock;
    st = s;
  }
  // Skips the kPad state when the data already ends on a block boundary.
  St afterData() const { return pad > 0 ? St::kPad : St::kHeader; }

  errs::Error applyMeta() {
    switch (meta_type) {
      case 'x':
        // Local records only wait in `local` for the next entry; no entry is reported for them.
        return parsePAX(meta, local, false);
      case 'g':
        if (auto err = parsePAX(meta, global, true)) return err;
        break;
      case 'L':
      case 'K': {
        std::string_view s = meta;
        while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
        if (s.find('\0') != std::string_view::npos) return bad("a name holds a NUL byte");
        (meta_type == 'L' ? long_name : long_link) = std::string(s);
        (meta_type == 'L' ? has_long_name : has_long_link) = true;
        return {};
      }
    }
    // A global header is an entry of its own, so that the caller counts it.
    Header g;
    g.type = 'g';
    // The global header's own name and the merged global records are reported, so the Visitor sees
    // the metadata and its byte count.
    g.name = std::string(cstr(blk + kOffName, kNameSize));
    g.pax = global;
    g.meta_bytes = pending_meta;
    pending_meta = 0;
    if (auto err = v.Entry(g)) return err;
    return v.EntryEnd();
  }

  // Handles one complete 512-byte block in header position: an end marker, a metadata header, or
  // an entry header.
  errs::Error block() {
    bool zero = std::all_of(blk, blk + kBlock, [](char c) { return c == 0; });
    if (zero) {
      // Two zero blocks in a row end the archive. A single zero block followed by a header is
      // refused below.
      if (zero_seen) st = St::kEnd;
      zero_seen = true;
      return {};
    }
    if (zero_seen) return bad("a lone zero block");

    int64_t stored = 0;
    if (!parseNumber(blk + kOffChksum, 8, stored)) return bad("unreadable checksum");
    // Both sums treat the checksum field as eight spaces (8 * 32 = 256). Old writers summed signed
    // chars, so a match against either sum is accepted.
    int64_t usum = 0, ssum = 0;
    for (size_t i = 0; i < kBlock; i++) {
      char c = (i >= kOffChksum && i < kOffChksum + 8) ? ' ' : blk[i];
      usum += static_cast<unsigned char>(c);
      ssum += static_cast<signed char>(c);
    }
    if (stored != usum && stored != ssum) return bad("checksum mismatch");

    char type = blk[kOffType];
    int64_t size = 0;
    if (!parseNumber(blk + kOffSize, 12, size) || size < 0) return bad("unreadable size");

    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      // Written as a subtraction so the running total cannot overflow; two headers of half the
      // limit plus 8 bytes together exceed it.
      if (size > kMaxMeta - pending_meta) return bad("metadata of more than 1 MiB");
      pending_meta += size;
      meta_type = type;
      meta.clear();
      expect(size, St::kMeta);
      // Empty metadata has no data bytes to wait for, so it is applied at once.
      if (size == 0) {
        st = afterData();
        return applyMeta();
      }
      return {};
    }

    Header h;
    h.type = type;
    // Only a 6-byte "ustar\0" magic joins the prefix field to the name. A GNU header has a space
    // where ustar has a NUL, so its bytes in that area are never used as a prefix.
    bool ustar = std::memcmp(blk + kOffMagic, "ustar\0", 6) == 0;
    h.name = std::string(cstr(blk + kOffName, kNameSize));
    std::string_view prefix = cstr(blk + kOffPrefix, kPrefixSize);
    if (ustar && !prefix.empty()) h.name = std::string(prefix) + "/" + h.name;
    h.linkname = std::string(cstr(blk + kOffLink, kNameSize));
    // The name sources are applied in rising priority: the ustar name and prefix, then a GNU long
    // name, then a PAX path.
    if (has_long_name) h.name = long_name;
    if (has_long_link) h.linkname = long_link;
    if (!parseNumber(blk + kOffMode, 8, h.mode) || !parseNumber(blk + kOffUid, 8, h.uid) ||
        !parseNumber(blk + kOffGid, 8, h.gid) || !parseNumber(blk + kOffMtime, 12, h.mtime)) {
      return bad("unreadable number");
    }
    // Local records override global ones for this entry only; an empty local value removes the
    // global key.
    h.pax = global;
    for (auto& [k, val] : local) {
      if (val.empty()) {
        h.pax.erase(k);
      } else {
        h.pax[k] = val;
      }
    }
    if (auto it = h.pax.find("path"); it != h.pax.end()) h.name = it->second;
    if (auto it = h.pax.find("linkpath"); it != h.pax.end()) h.linkname = it->second;
    // The PAX size replaces the header field, so an entry of 8 GiB or more can be read from a
    // header that gives any size.
    if (auto it = h.pax.find("size"); it != h.pax.end()) {
      if (!parseDecimal(it->second, size, false)) return bad("unreadable PAX size");
    }
    for (auto [key, field] : {std::pair{"uid", &h.uid}, std::pair{"gid", &h.gid}}) {
      if (auto it = h.pax.find(key); it != h.pax.end()) {
        if (!parseDecimal(it->second, *field, false)) return bad("unreadable PAX number");
      }
    }
    // Only whole seconds are kept and a sign is allowed: "12.5" gives 12, and "-1.5" gives -1.
    if (auto it = h.pax.find("mtime"); it != h.pax.end()) {
      std::string_view m = it->second;
      m = m.substr(0, m.find('.'));
      if (!parseDecimal(m, h.mtime, true)) return bad("unreadable PAX time");
    }
    // An old header with type NUL and a name ending in '/' is a folder.
    if (type == '\0' && !h.name.empty() && h.name.back() == '/') h.type = kDir;
    // Types '1' to '6' never carry data, so the size field is ignored; a symlink whose field says
    // 700 is followed directly by the next header.
    bool header_only = h.type >= kHardLink && h.type <= kFifo;
    h.size = header_only ? 0 : size;
    h.meta_bytes = pending_meta;
    pending_meta = 0;
    // Per-entry metadata is used up here, so it cannot leak into the next entry.
    local.clear();
    long_name.clear();
    long_link.clear();
    has_long_name = has_long_link = false;

    if (auto err = v.Entry(h)) return err;
    expect(h.size, St::kData);
    if (h.size == 0) {
      st = afterData();
      // No data follows, so the entry ends without any Data call.
      return v.EntryEnd();
    }
    return {};
  }

  // Consumes input of any length, carrying partial blocks, data, metadata and padding across
  // calls; the state alone decides what each byte means.
  errs::Error tar(std::string_view data) {
    while (!data.empty()) {
      switch (st) {
        case St::kHeader: {
          size_t n = std::min(kBlock - blk_n, data.size());
          std::memcpy(blk + blk_n, data.data(), n);
          blk_n += n;
          data.remove_prefix(n);
          if (blk_n == kBlock) {
            blk_n = 0;
            if (auto err = block()) return err;
          }
          break;
        }
        case St::kData: {
          auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(data.size())));
          if (auto err = v.Data(data.substr(0, n))) return err;
          data.remove_prefix(n);
          left -= static_cast<int64_t>(n);
          if (left == 0) {
            st = afterData();
            if (auto err = v.EntryEnd()) return err;
          }
          break;
        }
        case St::kMeta: {
          auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(data.size())));
          meta.append(data.substr(0, n));
          data.remove_prefix(n);
          left -= static_cast<int64_t>(n);
          if (left == 0) {
            st = afterData();
            if (auto err = applyMeta()) return err;
          }
          break;
        }
        case St::kPad: {
          auto n = static_cast<size_t>(std::min<int64_t>(pad, static_cast<int64_t>(data.size())));
          data.remove_prefix(n);
          pad -= static_cast<int64_t>(n);
          if (pad == 0) st = St::kHeader;
          break;
        }
        case St::kEnd:
          // Bytes past the end blocks are counted and dropped, so the gzip trailer can still be
          // reached.
          trailer += static_cast<int64_t>(data.size());
          if (trailer > kMaxTrailer) return bad("more than 1 MiB after the end blocks");
          data = {};
          break;
      }
    }
    return {};
  }

  // Consumes a prefix of input, at least up to one member's end. Feed calls it again until the
  // input is used up.
  errs::Error inflateSome(std::string_view& input) {
    if (!member_open) {
      // Data after a whole member whose tar stream has already ended is dropped without being
      // read.
      if (members > 0 && st == St::kEnd) {
        input = {};  // a whole archive and a whole member: what follows is not ours to read
        return {};
      }
      // Windowbits 15+16 accepts only a gzip wrapper. A later member reuses the same stream
      // through inflateReset.
      int rc = members == 0 ? inflateInit2(&z, 15 + 16) : inflateReset(&z);
      if (rc != Z_OK) return errs::Error::New("gzip: cannot start the decompressor");
      z_ok = true;
      member_open = true;
      magic_pos = 0;
      members++;
    }
    static constexpr unsigned char kMagic[2] = {0x1f, 0x8b};
    // Checks each member's magic byte by byte, across Feed calls. A mismatch in the first member
    // means the input is not gzip at all.
    for (size_t i = 0; magic_pos < 2 && i < input.size(); i++, magic_pos++) {
      if (static_cast<unsigned char>(input[i]) != kMagic[magic_pos]) {
        return members == 1 ? ErrNotGzip : errs::Error::New("gzip: invalid header after a whole member");
      }
    }
    // avail_in is a uInt, so at most 1 GiB is passed per round; the remainder stays in input for
    // the next call.
    std::string_view piece = input.substr(0, size_t{1} << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      // Z_BUF_ERROR is not in the error list: it only means no progress, and the loop ends through
      // the checks below.
      int rc = inflate(&z, Z_NO_FLUSH);
      size_t have = out.size() - z.avail_out;
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
        return errs::Error::New(std::string("gzip: ") + (z.msg ? z.msg : "invalid data"));
      }
      if (have > 0) {
        if (auto err = tar(std::string_view(out.data(), have))) return err;
      }
      // The member ended; any input past it is left in place for the next member or for the check
      // at the top.
      if (rc == Z_STREAM_END) {
        member_open = false;
        break;
      }
      // All input was taken and the output was not filled, so inflate holds nothing more for now.
      // A full output buffer means more may be pending, so the loop runs again.
      if (z.avail_in == 0 && z.avail_out != 0) break;
    }
    // Only the bytes inflate actually consumed are removed, which keeps a member boundary inside a
    // chunk exact.
    input.remove_prefix(piece.size() - z.avail_in);
    return {};
  }
};

Reader::Reader(Visitor& v, bool gzip) : impl_(std::make_unique<Impl>(v, gzip)) {
  // A plain tar reader never inflates, so it needs no output buffer.
  if (gzip) impl_->out.resize(kOut);
}

Reader::~Reader() {
  if (impl_->z_ok) inflateEnd(&impl_->z);
}

errs::Error Reader::Feed(std::string_view input) {
  Impl& r = *impl_;
  // The first error sticks; later input is not read at all.
  if (r.failed) return r.failed;
  if (!r.gzip) return r.failed = r.tar(input);
  // Recorded even for input that errs, so Finish tells empty input from bad input.
  if (!input.empty()) r.any_input = true;
  while (!input.empty()) {
    if (auto err = r.inflateSome(input)) return r.failed = err;
  }
  return {};
}

errs::Error Reader::Finish() {
  Impl& r = *impl_;
  if (r.failed) return r.failed;
  // With no bytes at all there was no gzip header, so ErrNotGzip is reported rather than a cut.
  if (r.gzip && !r.any_input) return r.failed = ErrNotGzip;
  if (r.gzip && r.member_open) return r.failed = ErrTruncated;
  // Covers a plain stream and a gzip stream whose last member closed before both end blocks
  // arrived.
  if (r.st != Impl::St::kEnd) return r.failed = ErrTruncated;
  return {};
}

}  // namespace tarx
