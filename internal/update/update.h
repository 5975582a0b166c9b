// Signed self-update: the release feed's signed manifest, the archive for
// this computer with its digest, the program taken out of it in memory, and
// the program file replaced in one rename. Also the release-number order
// and the in-place restart.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpc/httpc.h"

namespace update {

struct Updater {
  httpc::Client HTTP;
  std::string Feed;     // this flavor's feed address, ending in "/"
  std::string Key;      // the release-signing Ed25519 public key (32 bytes)
  std::string Flavor;   // "prod" or "staging"
  std::string Version;  // the running release number
  std::string Exe;      // the running program's file, links resolved
  std::string System = "darwin";
  std::string Arch = "amd64";

  struct Outcome {
    std::string Latest;  // the release number the feed names
    bool Replaced = false;
  };
  // Replaces the program file when the feed names a newer release. An error
  // after the manifest was read still carries its release number.
  errs::Result<Outcome> Check(const ctx::Context& c) const;
};

struct Asset {
  std::string File;    // "file": the archive's name in the feed
  std::string Sha256;  // "sha256": hex, either case
};

struct Manifest {
  std::string Flavor;
  std::string Version;
  std::map<std::string, Asset> Assets;  // keyed "darwin_amd64"
};

// Release numbers: an optional "v", fields split at "." and "-", empty and
// "dev" fields dropped, exactly four decimal integers left.
std::optional<std::array<uint64_t, 4>> ParseVersion(std::string_view v);
// Both parse and a is greater.
bool Newer(std::string_view a, std::string_view b);

// Writes `data` beside `path` and renames it over it, with the current
// file's permission bits plus owner-execute. The file must exist.
errs::Error Replace(const std::string& path, std::string_view data);

// Replaces the running process with `path`, same arguments and
// environment; returns only on failure.
errs::Error Restart(const std::string& path);

// Removes PATH.old, which an earlier release's update may have left;
// failures are ignored.
void CleanOld(const std::string& path);

// The running program's file, symbolic links resolved.
errs::Result<std::string> Executable();

// Limits, replaceable in tests.
extern size_t envelopeLimit;  // 1 MiB
extern size_t archiveLimit;   // 100 MiB
extern size_t binaryLimit;    // 100 MiB

// Internal steps, exposed for tests and fuzzing.

// The signed manifest of "latest.json".
errs::Result<Manifest> readManifest(const ctx::Context& c, const Updater& u);
// Checks the envelope's signature with `key` and decodes the manifest.
errs::Result<Manifest> openEnvelope(std::string_view envelope, std::string_view key);
// A feed file, at most `limit` bytes.
errs::Result<std::string> fetch(const ctx::Context& c, const Updater& u, std::string_view name, size_t limit);
// The archive named in the manifest, its digest checked.
errs::Result<std::string> download(const ctx::Context& c, const Updater& u, const Asset& asset);
// The first regular file whose base name is `program`, read from a zip
// (name ending ".zip") or gzip-compressed tar archive in memory.
errs::Result<std::string> extract(std::string_view archive, std::string_view archive_name,
                                  std::string_view program);

}  // namespace update
