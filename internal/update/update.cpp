/*
 * Runs the self-update check. It fetches the signed envelope from the feed and verifies its
 * Ed25519 signature before decoding the manifest. It then compares release numbers, downloads this
 * system's archive, checks its SHA-256, and takes the program out of it in memory with libarchive.
 * Last, it replaces the program file through atomicfile. Each step returns an error result that
 * Updater::Check passes on with the release number it has already read. The byte limits are plain
 * globals read on every call, so tests can shrink them between calls.
 */
#include "internal/update/update.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include "internal/atomicfile/atomicfile.h"
#include "internal/cryptox/cryptox.h"
#include "internal/cryptox/sign.h"
#include "internal/format/format.h"
#include "internal/httpc/url.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/osfs/sysdep.h"
#include "internal/platform/platform.h"
#include "internal/update/archive_api.h"

// Handed to execve so the restarted program keeps this process's environment.
extern char** environ;

namespace update {

size_t envelopeLimit = 1048576;
size_t archiveLimit = 104857600;
size_t binaryLimit = 104857600;

namespace {

// One error for every signature failure (undecodable signature, key not 32 bytes, mismatch), so
// callers and tests see the same text for all of them.
const errs::Error kNotSigned{errs::kSentinel, "the update manifest is not signed by tolvane"};

// Go's path.Base for archive entry names.
std::string_view BaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // Trailing slashes are dropped first, so "bin/prog/" gives "prog", "a/b" gives "b" and a name
  // with no slash is returned whole.
  if (name.empty()) return ".";
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// libarchive may have no message for the failure, and a null pointer cannot become error text.
errs::Error ArchiveError(const detail::ArchiveApi& api, struct archive* a) {
  const char* text = api.archive_error_string(a);
  return errs::Error::New(text != nullptr ? text : "archive: unknown error");
}

}  // namespace

// Example: "v2026.12.01.1023-dev" loses its "v" and splits into 2026, 12, 01, 1023 and "dev". The
// "dev" field is dropped, which leaves {2026, 12, 1, 1023}.
std::optional<std::array<uint64_t, 4>> ParseVersion(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::array<uint64_t, 4> out{};
  size_t n = 0;
  size_t start = 0;
  // i runs one past the end so the last field is closed by the same code as the others.
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] != '.' && v[i] != '-') continue;
    std::string_view field = v.substr(start, i - start);
    start = i + 1;
    if (field.empty() || field == "dev") continue;
    // Checked before parsing, so any fifth non-empty field rejects the whole version.
    if (n == 4) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // from_chars takes no sign and no letters, and fails on values beyond uint64. The end check
    // rejects partly numeric fields such as "1x".
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    out[n++] = value;
  }
  if (n != 4) return std::nullopt;
  return out;
}

bool Newer(std::string_view a, std::string_view b) {
  auto pa = ParseVersion(a);
  auto pb = ParseVersion(b);
  // std::array compares field by field, so 2027.1.1.0 beats 2026.12.31.9999. An unparsable side
  // makes the answer false, never an error.
  return pa && pb && *pa > *pb;
}

errs::Result<std::string> fetch(const ctx::Context& c, const Updater& u, std::string_view name, size_t limit) {
  auto [feed, perr] = httpc::ParseURL(u.Feed);
  if (perr || feed.scheme != "https") return errs::Errorf("bad update feed %q", u.Feed);
  // The name relative to the feed: the feed's last path segment gives way,
  // its query and fragment are not kept.
  std::string base = u.Feed.substr(0, u.Feed.find_first_of("?#"));
  std::string url = feed.path.empty() ? base + "/" + std::string(name)
                                      : base.substr(0, base.rfind('/') + 1) + std::string(name);

  httpc::Request req;
  req.url = url;
  req.headers.Add("Cache-Control", "no-cache");
  req.max_body = limit;
  req.limit_mode = httpc::LimitMode::kError;
  auto [resp, err] = u.HTTP.Do(c, req);
  // An error with no status means no response arrived at all.
  if (err && resp.status == 0) return err;
  // Status is checked before the size error, so an over-long error page still reports its status.
  if (resp.status != 200) return httpc::CheckStatus(url, resp.status);
  // In kError mode a body over max_body comes back as ErrBodyTooLarge; it is reported with the
  // full URL.
  if (err.Is(httpc::ErrBodyTooLarge)) return errs::Errorf("%s is too large", url);
  if (err) return err;
  return std::move(resp.body);
}

errs::Result<Manifest> openEnvelope(std::string_view envelope, std::string_view key) {
  std::string manifest_text, signature;
  // The manifest is read as an opaque string so the signature is checked over exactly the bytes
  // that were signed.
  errs::Error err = jsonx::Unmarshal(envelope, "update.envelope", [&](jsonx::ObjectReader& r) {
    r.Str("manifest", manifest_text);
    r.Str("signature", signature);
  });
  if (err) return errs::Errorf("read the update manifest: %w", err);
  auto [sig, serr] = cryptox::Base64Decode(signature);
  // Checked before verification, so a build that cannot check signatures refuses rather than
  // accepting unchecked.
  if (auto lerr = cryptox::SignatureChecksAvailable()) return lerr;
  // An empty or wrongly sized key fails the length test, so a build without a key accepts nothing.
  if (serr || key.size() != 32 || !cryptox::VerifyEd25519(key, manifest_text, sig)) return kNotSigned;

  Manifest m;
  // Decoded only after the signature matched, so unsigned JSON is never parsed as a manifest.
  err = jsonx::Unmarshal(manifest_text, "update.manifest", [&](jsonx::ObjectReader& r) {
    r.Str("flavor", m.Flavor);
    r.Str("version", m.Version);
    r.ObjectMap<Asset>("assets", "update.asset", m.Assets, [](jsonx::ObjectReader& a, Asset& asset) {
      a.Str("file", asset.File);
      a.Str("sha256", asset.Sha256);
    });
  });
  if (err) return errs::Errorf("read the update manifest: %w", err);
  return m;
}

errs::Result<Manifest> readManifest(const ctx::Context& c, const Updater& u) {
  auto [envelope, err] = fetch(c, u, "latest.json", envelopeLimit);
  if (err) return err;
  auto [m, merr] = openEnvelope(envelope, u.Key);
  if (merr) return merr;
  // A validly signed manifest for another flavor is still refused.
  if (m.Flavor != u.Flavor) {
    return errs::Errorf("the update feed is for the %s build, this is the %s build", m.Flavor, u.Flavor);
  }
  return m;
}

errs::Result<std::string> download(const ctx::Context& c, const Updater& u, const Asset& asset) {
  const std::string& name = asset.File;
  // Rejects empty names, any slash or backslash, and a leading dot, which covers ".." and hidden
  // names, before any request is made.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.front() == '.') {
    return errs::Errorf("bad archive name %q in the update manifest", name);
  }
  auto [data, err] = fetch(c, u, name, platform::UpdateLimit(archiveLimit));
  if (err) return err;
  // Hex case is ignored, so an upper-case digest in the manifest matches.
  if (!format::EqualFold(cryptox::Sha256Hex(data), asset.Sha256)) {
    return errs::Errorf("%s does not match its checksum", name);
  }
  return std::move(data);
}

errs::Result<std::string> extract(std::string_view archive, std::string_view archive_name,
                                  std::string_view program) {
  // The format comes from the name alone; any name not ending in ".zip" is treated as tar.gz.
  bool zip = format::HasSuffix(archive_name, ".zip");
  // Only gzip: libarchive would read an uncompressed tar as well.
  if (!zip && (archive.size() < 2 || archive[0] != '\x1f' || archive[1] != '\x8b')) {
    return errs::Error::New("gzip: invalid header");
  }
  // The library is opened only when an archive is actually unpacked; LoadArchive caches both
  // success and failure.
  auto [api, lerr] = detail::LoadArchive();
  if (lerr) return lerr;
  // The deleter holds the table pointer so the archive is freed through the same library on every
  // return path.
  auto release = [api = api](struct archive* a) { api->archive_read_free(a); };
  std::unique_ptr<struct archive, decltype(release)> a(api->archive_read_new(), release);
  if (!a) return errs::Error::New("archive: out of memory");
  if (zip) {
    api->archive_read_support_format_zip(a.get());
  } else {
    api->archive_read_support_filter_gzip(a.get());
    api->archive_read_support_format_tar(a.get());
  }
  // libarchive reads the caller's buffer in place, which stays valid because `archive` outlives
  // `a`.
  if (api->archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return ArchiveError(*api, a.get());
  }
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = api->archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // Warnings and retries are passed; only ARCHIVE_FAILED and ARCHIVE_FATAL stop the read.
    if (r < ARCHIVE_WARN) return ArchiveError(*api, a.get());
    const char* path = api->archive_entry_pathname(e);
    // Only a regular file counts: folders, links (hard or symbolic) and
    // devices of that name are passed over.
    if (path == nullptr || BaseName(path) != program || api->archive_entry_filetype(e) != AE_IFREG ||
        api->archive_entry_hardlink(e) != nullptr) {
      continue;
    }
    std::string out;
    // Read in 64 KiB chunks.
    std::vector<char> buf(1 << 16);
    for (;;) {
      la_ssize_t n = api->archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return ArchiveError(*api, a.get());
      if (n == 0) break;
      out.append(buf.data(), static_cast<size_t>(n));
      // The test is strict, so exactly the limit is accepted and one byte more fails. The output
      // can grow by at most one chunk before the check stops it.
      if (out.size() > platform::UpdateLimit(binaryLimit)) return errs::Error::New("the new binary is too large");
    }
    // The first matching entry is returned; later entries are not read.
    return out;
  }
  return errs::Errorf("%s has no %s", archive_name, program);
}

errs::Error Replace(const std::string& path, std::string_view data) {
  auto [fi, err] = osfs::Stat(path);
  if (err) return err;
  // Example: a 0640 file is rewritten as 0740. The stat comes first, so a missing file fails
  // before anything is written.
  return atomicfile::WriteMode(path, data, fi.Perm() | 0100);
}

errs::Result<Updater::Outcome> Updater::Check(const ctx::Context& c) const {
  auto [m, err] = readManifest(c, *this);
  if (err) return err;
  // Latest is filled before any later step, so every error result below still carries the feed's
  // release number.
  Outcome out{m.Version, false};
  if (!Newer(m.Version, Version)) return out;
  // The asset key joins system and architecture, for example "darwin_amd64".
  auto it = m.Assets.find(System + "_" + Arch);
  if (it == m.Assets.end()) {
    return {out, errs::Errorf("release %s has no build for %s/%s", m.Version, System, Arch)};
  }
  auto [archive, derr] = download(c, *this, it->second);
  if (derr) return {out, derr};
  // The program is looked up by the running file's base name.
  auto [program, xerr] = extract(archive, it->second.File, osfs::Base(Exe));
  if (xerr) return {out, xerr};
  if (auto rerr = Replace(Exe, program)) return {out, rerr};
  out.Replaced = true;
  return out;
}

// The unlink result is ignored, so a missing file is not an error.
void CleanOld(const std::string& path) { ::unlink((path + ".old").c_str()); }

errs::Result<std::string> Executable() {
  std::string path = osfs::sys::ExecutablePath();
  if (path.empty()) return errs::Error::New("cannot find the running program's path");
  return path;
}

errs::Error Restart(const std::string& path) {
  std::vector<std::string> args = osfs::sys::ProcessArgs();
  if (args.empty()) return errs::Error::New("cannot read the running program's arguments");
  std::vector<char*> argv;
  // argv points into the strings of `args`, which stay alive until execve replaces the process.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(path.c_str(), argv.data(), environ);
  // errno is read right after execve, before anything else can change it.
  return osfs::FromErrno("exec", path, errno);
}

}  // namespace update
