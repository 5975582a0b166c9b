/*
 * Tests the tar writer and reader together, and the reader alone on hand-built tar. Record logs
 * each entry the reader reports and flags out-of-order calls and size mismatches. writeArchive
 * produces archives; gzip and gunzip repackage raw tar with zlib. block, octal, padded and paxRec
 * build headers whose checksums and PAX lengths are correct, so that each bad-input case breaks
 * exactly one rule. The last test runs the system tar and python3 both ways, to show the format
 * agrees with other readers.
 */
#include "internal/tarx/tarx.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/proc/proc.h"
#include "internal/tarx/block.h"
#include "internal/testsupport/testsupport.h"

namespace tarx {
namespace {

struct Seen {
  Header h;
  std::string data;
  bool ended = false;
};

// Checks the Visitor contract as it records: Entry only after the previous EntryEnd, and exactly
// h.size bytes of data before EntryEnd.
class Record : public Visitor {
 public:
  std::vector<Seen> entries;
  errs::Error Entry(const Header& h) override {
    if (!entries.empty() && !entries.back().ended) ADD_FAILURE() << "entry before the last one ended";
    entries.push_back({h, "", false});
    return {};
  }
  errs::Error Data(std::string_view piece) override {
    entries.back().data.append(piece);
    return {};
  }
  errs::Error EntryEnd() override {
    if (static_cast<int64_t>(entries.back().data.size()) != entries.back().h.size) {
      ADD_FAILURE() << "entry ended with " << entries.back().data.size() << " of " << entries.back().h.size;
    }
    entries.back().ended = true;
    return {};
  }
};

struct File {
  Header h;
  std::string data;
};

std::string writeArchive(const std::vector<File>& files) {
  std::string out;
  // The sink appends to out; the lambda captures it by reference, and the writer is gone before
  // out is returned.
  Writer w([&](std::string_view b) {
    out.append(b);
    return errs::Error{};
  });
  for (const auto& f : files) {
    EXPECT_FALSE(w.WriteHeader(f.h)) << f.h.name;
    EXPECT_FALSE(w.Write(f.data));
  }
  EXPECT_FALSE(w.Close());
  return out;
}

// Fixes mtime, so round trips can compare it; size always matches data.
File file(std::string name, std::string data, int64_t mode = 0644, std::map<std::string, std::string> pax = {}) {
  File f;
  f.h.name = std::move(name);
  f.h.size = static_cast<int64_t>(data.size());
  f.h.mode = mode;
  f.h.mtime = 1700000000;
  f.h.pax = std::move(pax);
  f.data = std::move(data);
  return f;
}

// Chunk 0 means one Feed with the whole input (chunk = size + 1). Other sizes split blocks and
// gzip headers at arbitrary points; chunk 1 even splits the magic.
errs::Error readAll(std::string_view input, Record& r, bool gzip = true, size_t chunk = 0) {
  Reader reader(r, gzip);
  if (chunk == 0) chunk = input.size() + 1;
  for (size_t i = 0; i < input.size(); i += chunk) {
    if (auto err = reader.Feed(input.substr(i, chunk))) return err;
  }
  return reader.Finish();
}

std::string gzip(std::string_view raw) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus a margin is room for the whole result, so a single deflate call with
  // Z_FINISH completes the stream.
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string gunzip(std::string_view gz) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out, buf(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // Stops at the stream end or at any error; either way out holds what was inflated, so the tests
  // can look inside written archives.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// One raw header block with a correct checksum.
std::string block(std::string_view name, char type, std::string_view size_field, std::string_view magic = "ustar\0" "00") {
  std::string b(kBlock, '\0');
  std::memcpy(b.data() + kOffName, name.data(), std::min(name.size(), kNameSize));
  std::memcpy(b.data() + kOffMode, "0000644", 7);
  std::memcpy(b.data() + kOffSize, size_field.data(), std::min<size_t>(size_field.size(), 12));
  b[kOffType] = type;
  std::memcpy(b.data() + kOffMagic, magic.data(), magic.size());
  // Fills the checksum field with spaces, so the sum counts it as the reader does.
  std::memset(b.data() + kOffChksum, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  // Six octal digits and a NUL; the eighth byte keeps its space, as the reader's parseNumber
  // expects.
  snprintf(b.data() + kOffChksum, 8, "%06o", sum);
  return b;
}

std::string octal(int64_t n) {
  char buf[16];
  // Eleven zero-padded octal digits plus the NUL fill a 12-byte size field; octal(3) gives
  // "00000000003".
  snprintf(buf, sizeof buf, "%011llo", static_cast<long long>(n));
  return buf;
}

std::string padded(std::string data) {
  // Rounds up to a whole block: 3 bytes become 512, 513 become 1024, and 0 stays 0.
  data.resize((data.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return data;
}

std::string paxRec(std::string_view k, std::string_view v) {
  // The 3 counts the space, the '=' and the newline; the digits of LEN are then added. "path" and
  // "x" give 8, plus 1 digit, so 9: "9 path=x\n".
  size_t n = k.size() + v.size() + 3;
  n += std::to_string(n).size();
  std::string r = std::to_string(n) + " " + std::string(k) + "=" + std::string(v) + "\n";
  // Adding the digits can add a digit: a base of 98 gives 100, which has three digits, so the
  // record is 101 bytes and is written as "101 ...".
  if (r.size() != n) r = std::to_string(r.size()) + " " + std::string(k) + "=" + std::string(v) + "\n";
  return r;
}

// The two zero blocks that close every archive.
const std::string kEnd(2 * kBlock, '\0');

TEST(Tarx, RoundTripKeepsNamesSizesModesAndRecords) {
  // 120 + 1 + 90 = 211 bytes: too long for the name field, yet it splits at the '/' into a prefix
  // of at most 155 and a name of at most 100.
  std::string long_path = std::string(120, 'd') + "/" + std::string(90, 'f');
  // Neither 150-byte part fits the 100-byte name field, so only a PAX path can carry it.
  std::string very_long = std::string(150, 'x') + "/" + std::string(150, 'y');
  File dir;
  dir.h.type = kDir;
  dir.h.name = "sub/";
  dir.h.mode = 0755;
  File link;
  link.h.type = kSymlink;
  link.h.name = "link";
  // 130 bytes does not fit the 100-byte link field, so the link name has to travel in PAX.
  link.h.linkname = std::string(130, 'l');
  std::vector<File> files = {
      file("a.txt", "hello\n"),
      file("run.sh", "#!/bin/sh\n", 0755),
      file("empty", ""),
      file("Grüße/ñ space.txt", std::string(1000, 'z')),
      file(long_path, "ustar prefix"),
      file(very_long, std::string(513, 'q'), 0600, {{"TOLVANE.sha256", "abc"}}),
      dir,
      link,
  };
  std::string gz = writeArchive(files);
  // Every chunk size must give the same entries, so block and gzip boundaries inside a Feed do not
  // matter.
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
    Record r;
    ASSERT_FALSE(readAll(gz, r, true, chunk)) << chunk;
    ASSERT_EQ(r.entries.size(), files.size());
    for (size_t i = 0; i < files.size(); i++) {
      const Seen& s = r.entries[i];
      EXPECT_EQ(s.h.name, files[i].h.name);
      EXPECT_EQ(s.h.type, files[i].h.type);
      EXPECT_EQ(s.h.mode, files[i].h.mode);
      EXPECT_EQ(s.h.mtime, files[i].h.mtime);
      EXPECT_EQ(s.h.linkname, files[i].h.linkname);
      EXPECT_EQ(s.data, files[i].data);
      EXPECT_TRUE(s.ended);
    }
    EXPECT_EQ(r.entries[5].h.pax.at("TOLVANE.sha256"), "abc");
    // The custom record and the long path travel in a PAX header, so the entry reports metadata
    // bytes.
    EXPECT_GT(r.entries[5].h.meta_bytes, 0);
  }
  // The ustar prefix carries the 211-byte path without a PAX header.
  std::string raw = gunzip(gz);
  EXPECT_EQ(raw.find("PaxHeaders.0/" + std::string(90, 'f')), std::string::npos);
}

TEST(Tarx, EveryCutIsReportedAsTruncated) {
  std::string gz = writeArchive({file("a", "one"), file("b/c", std::string(700, 'c'))});
  // Every proper prefix must fail. A cut at 0 bytes reads as not gzip; later cuts leave a member
  // open or the tar unfinished.
  for (size_t n = 0; n < gz.size(); n++) {
    Record r;
    errs::Error err = readAll(gz.substr(0, n), r);
    ASSERT_TRUE(err) << "cut at " << n << " read as whole";
    EXPECT_TRUE(err.Is(ErrTruncated) || err.Is(ErrNotGzip)) << n << ": " << err.Text();
  }
  Record r;
  EXPECT_FALSE(readAll(gz, r));
}

TEST(Tarx, MissingEndBlocksAreACutEvenWithAGoodTrailer) {
  std::string raw = gunzip(writeArchive({file("a", "one")}));
  struct Case {
    const char* name;
    std::string tar;
  } cases[] = {
      {"no end blocks", raw.substr(0, raw.size() - 2 * kBlock)},
      {"one end block", raw.substr(0, raw.size() - kBlock)},
      {"data cut", raw.substr(0, kBlock + 2)},
  };
  for (const auto& c : cases) {
    Record r;
    // Recompressing the cut tar gives a complete gzip member, so only the tar state can notice the
    // cut; plain mode must see it the same way.
    errs::Error err = readAll(gzip(c.tar), r);
    EXPECT_TRUE(err.Is(ErrTruncated)) << c.name << ": " << err.Text();
    Record plain;
    EXPECT_TRUE(readAll(c.tar, plain, false).Is(ErrTruncated)) << c.name;
  }
}

TEST(Tarx, RefusesBadHeaders) {
  std::string good = block("a", '0', octal(3)) + padded("abc");
  std::string bad_sum = good;
  // Changed after the checksum was written, so only the sum is wrong.
  bad_sum[0] = 'b';
  // Refused as soon as the header is read, before any of its data arrives.
  std::string big_pax = block("pax", 'x', octal(kMaxMeta + 1));
  std::string nul_path = paxRec("path", std::string("a\0b", 3));
  std::string nul_long = std::string("a\0b\0", 4);
  // kMaxMeta/2 + 8 and then kMaxMeta/2 add up to kMaxMeta + 8, so the second header crosses the
  // limit although each is below it.
  std::string two_meta = block("p1", 'x', octal(kMaxMeta / 2 + 8)) + padded(std::string(kMaxMeta / 2 + 8, 'x'));
  struct Case {
    const char* name;
    std::string tar;
  } cases[] = {
      {"checksum", bad_sum + kEnd},
      {"PAX header over 1 MiB", big_pax + kEnd},
      {"metadata over 1 MiB in two headers", two_meta + block("p2", 'x', octal(kMaxMeta / 2)) + kEnd},
      {"PAX path with NUL", block("p", 'x', octal(nul_path.size())) + padded(nul_path) + good + kEnd},
      {"GNU long name with NUL", block("././@LongLink", 'L', octal(4)) + padded(nul_long) + good + kEnd},
      {"malformed PAX record", block("p", 'x', octal(5)) + padded("9 a=b\n") + good + kEnd},
      {"octal with a stray digit", block("a", '0', "00000000089") + kEnd},
      {"lone zero block", std::string(kBlock, '\0') + good + kEnd},
      {"PAX size not a number", block("p", 'x', octal(paxRec("size", "1e3").size())) + padded(paxRec("size", "1e3")) + good + kEnd},
  };
  for (const auto& c : cases) {
    Record r;
    errs::Error err = readAll(c.tar, r, false);
    EXPECT_TRUE(err.Is(ErrHeader)) << c.name << ": " << err.Text();
  }
}

TEST(Tarx, ReadsOctalBase256PAXAndGlobalRecords) {
  // Size 3 in base-256, a GNU header without the ustar prefix, a V7 header
  // without magic, a global record that a later local one overrides.
  std::string b256(12, '\0');
  b256[0] = static_cast<char>(0x80);
  b256[11] = 3;
  // The global records apply to every later entry. The local 'x' header renames one entry, gives
  // it size 5 in place of the field's 999, and overrides one global key.
  std::string g = paxRec("TOLVANE.sha256", "global") + paxRec("comment", "all");
  std::string x = paxRec("TOLVANE.sha256", "local") + paxRec("path", "renamed") + paxRec("size", "5") + paxRec("mtime", "12.5");
  std::string tar = block("pax_global_header", 'g', octal(g.size())) + padded(g) +
                    block("b256", '0', b256) + padded("abc") +
                    block("gnu", '0', octal(2), "ustar  \0") + padded("gg") +
                    block("v7", '\0', octal(1), "") + padded("v") +
                    block("dir/", '\0', octal(0), "") +
                    block("x", 'x', octal(x.size())) + padded(x) + block("orig", '0', octal(999)) + padded("12345") +
                    block("lnk", '2', octal(700)) + block("after", '0', octal(0)) + kEnd;
  Record r;
  ASSERT_FALSE(readAll(tar, r, false));
  // Eight entries: the global header, b256, gnu, v7, dir/, renamed, lnk and after; the 'x' header
  // is not an entry of its own.
  ASSERT_EQ(r.entries.size(), 8u);
  EXPECT_EQ(r.entries[0].h.type, 'g');
  EXPECT_EQ(r.entries[0].h.meta_bytes, static_cast<int64_t>(g.size()));
  EXPECT_EQ(r.entries[1].data, "abc");
  EXPECT_EQ(r.entries[1].h.pax.at("TOLVANE.sha256"), "global");
  EXPECT_EQ(r.entries[2].data, "gg");
  EXPECT_EQ(r.entries[3].data, "v");
  EXPECT_TRUE(r.entries[3].h.IsRegular());
  EXPECT_EQ(r.entries[4].h.type, kDir);
  EXPECT_EQ(r.entries[5].h.name, "renamed");
  EXPECT_EQ(r.entries[5].data, "12345");
  // The PAX time "12.5" keeps only its whole seconds.
  EXPECT_EQ(r.entries[5].h.mtime, 12);
  EXPECT_EQ(r.entries[5].h.pax.at("TOLVANE.sha256"), "local");
  EXPECT_EQ(r.entries[5].h.pax.at("comment"), "all");
  EXPECT_EQ(r.entries[6].h.size, 0);  // a link carries no data whatever its size field says
  EXPECT_EQ(r.entries[7].h.name, "after");
  // The local path applied only to the entry that followed it.
  EXPECT_EQ(r.entries[7].h.pax.count("path"), 0u);
}

TEST(Tarx, HugeSizesTravelInPAXAndBase256) {
  // Only the header: the reader hands over the declared size before any data.
  std::string out;
  Writer w([&](std::string_view b) {
    out.append(b);
    return errs::Error{};
  });
  Header h;
  h.name = "big";
  // 8 GiB + 1 = 8589934593, one more than twice the largest 11-digit octal value (8589934591), so
  // the ustar size field cannot hold it.
  h.size = (int64_t{8} << 30) + 1;
  ASSERT_FALSE(w.WriteHeader(h));
  // Flush makes the header readable without Close, which would insist that the data be written.
  ASSERT_FALSE(w.Flush());
  class First : public Visitor {
   public:
    int64_t size = -1;
    errs::Error Entry(const Header& e) override {
      size = e.size;
      // Stopping in Entry ends the read before any data is needed; Feed returns the Visitor's
      // error unchanged.
      return errs::Error::New("stop");
    }
    errs::Error Data(std::string_view) override { return {}; }
    errs::Error EntryEnd() override { return {}; }
  } v;
  Reader rd(v, true);
  EXPECT_EQ(rd.Feed(out).Text(), "stop");
  EXPECT_EQ(v.size, h.size);
  EXPECT_NE(gunzip(out).find("size=8589934593"), std::string::npos);
}

TEST(Tarx, TrailingDataPastTheEndIsBounded) {
  std::string raw = gunzip(writeArchive({file("a", "x")}));
  Record ok;
  // 10240 zero bytes after the end blocks are within kMaxTrailer and are ignored.
  EXPECT_FALSE(readAll(gzip(raw + std::string(10240, '\0')), ok));
  Record bomb;
  // One byte over kMaxTrailer of trailing zeros is refused, even though it compresses to almost
  // nothing.
  EXPECT_TRUE(readAll(gzip(raw + std::string(kMaxTrailer + 1, '\0')), bomb).Is(ErrHeader));
  Record not_gzip;
  // Input that does not begin with the gzip magic fails in the first member.
  EXPECT_TRUE(readAll("PK\x03\x04 not gzip", not_gzip).Is(ErrNotGzip));
}

// GNU tar and python's tarfile read what we write; we read what they write.
TEST(Tarx, OtherToolsReadOursAndWeReadTheirs) {
  testsupport::TempDir dir;
  std::string name = "Grüße dir/" + std::string(200, 'n');
  std::string gz = writeArchive({file("plain.txt", "plain\n"), file(name, "long\n", 0755, {{"TOLVANE.sha256", "d1"}})});
  testsupport::WriteFile(dir.Join("ours.tar.gz"), gz);
  auto [list, err] = proc::Run({"tar", "-tzf", dir.Join("ours.tar.gz")});
  ASSERT_FALSE(err) << err.Text() << list.err;
  EXPECT_EQ(list.out, "plain.txt\n" + name + "\n");

  // The script lists our archive with tarfile, then writes a PAX archive with custom records and a
  // 300-byte name, and a GNU archive whose uid does not fit the 8-byte octal field.
  auto [py_out, py_err] = proc::Run(
      {"python3", "-c",
       "import sys,tarfile\n"
       "t=tarfile.open(sys.argv[1])\n"
       "for m in t: print(m.name, oct(m.mode), m.size, m.pax_headers.get('TOLVANE.sha256',''))\n"
       "src=tarfile.open(sys.argv[2],'w:gz',format=tarfile.PAX_FORMAT)\n"
       "import io\n"
       "for n,d in (('p/x.txt',b'pax'),('q'*300,b'long')):\n"
       "  i=tarfile.TarInfo(n); i.size=len(d); i.pax_headers={'TOLVANE.sha256':'ab'}; src.addfile(i,io.BytesIO(d))\n"
       "src.close()\n"
       "g=tarfile.open(sys.argv[3],'w:gz',format=tarfile.GNU_FORMAT)\n"
       "i=tarfile.TarInfo('r'*300); i.size=3; i.uid=0o77777777+1; g.addfile(i,io.BytesIO(b'gnu')); g.close()\n",
       dir.Join("ours.tar.gz"), dir.Join("pax.tar.gz"), dir.Join("gnu.tar.gz")});
  // A negative exit code with an error means the program could not be run at all, so the interop
  // half is skipped.
  if (py_err && py_out.exit_code < 0) GTEST_SKIP() << "python3 is not installed: " << py_err.Text();
  ASSERT_FALSE(py_err) << py_out.err;
  EXPECT_EQ(py_out.out, "plain.txt 0o644 6 \n" + name + " 0o755 5 d1\n");

  Record pax;
  ASSERT_FALSE(readAll(testsupport::ReadFile(dir.Join("pax.tar.gz")), pax));
  ASSERT_EQ(pax.entries.size(), 2u);
  EXPECT_EQ(pax.entries[1].h.name, std::string(300, 'q'));
  EXPECT_EQ(pax.entries[1].data, "long");
  // A record on the first entry arrives through the PAX header tarfile wrote for it.
  EXPECT_EQ(pax.entries[0].h.pax.at("TOLVANE.sha256"), "ab");
  Record gnu;
  ASSERT_FALSE(readAll(testsupport::ReadFile(dir.Join("gnu.tar.gz")), gnu));
  ASSERT_EQ(gnu.entries.size(), 1u);
  EXPECT_EQ(gnu.entries[0].h.name, std::string(300, 'r'));
  // 077777777 + 1 needs nine octal digits, so this value must have been read from some other
  // encoding of the uid field.
  EXPECT_EQ(gnu.entries[0].h.uid, 077777777 + 1);
  EXPECT_EQ(gnu.entries[0].data, "gnu");
}

}  // namespace
}  // namespace tarx
