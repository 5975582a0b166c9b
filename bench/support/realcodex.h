// The Codex CLI the interop tests install from npm, for benchmarks that
// run the real one: its npm launcher and the native program it starts.
#pragma once

#include <cstdlib>
#include <string>

#include "internal/osfs/osfs.h"

namespace benchsupport {

struct RealCodex {
  std::string launcher, native, dir;  // empty when not installed
};

// The pinned release in TOLVANE_INTEROP_CACHE, else
// ${XDG_CACHE_HOME:-~/.cache}/tolvane-interop. Read it before a benchmark
// replaces HOME.
inline RealCodex FindRealCodex() {
  std::string cache;
  if (const char* c = std::getenv("TOLVANE_INTEROP_CACHE")) {
    cache = c;
  } else if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) {
    cache = std::string(x) + "/tolvane-interop";
  } else {
    cache = std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.cache/tolvane-interop";
  }
  RealCodex r{.dir = cache + "/_openai_codex-0.177.3"};
  const std::string modules = r.dir + "/node_modules";
  if (osfs::Stat(modules + "/.bin/codex").err) return r;
  r.launcher = modules + "/.bin/codex";
  auto [pkgs, err] = osfs::ReadDir(modules + "/@openai");
  for (const std::string& pkg : pkgs) {
    if (!pkg.starts_with("codex-")) continue;
    auto [triples, terr] = osfs::ReadDir(modules + "/@openai/" + pkg + "/vendor");
    for (const std::string& t : triples) {
      const std::string bin = modules + "/@openai/" + pkg + "/vendor/" + t + "/bin/codex";
      if (!osfs::Stat(bin).err) r.native = bin;
    }
  }
  return r;
}

}  // namespace benchsupport
