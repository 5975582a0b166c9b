// The rule words and the pair of rules one installed hook enforces.
#include <string>
#include <string_view>

#include "internal/errs/errs.h"
#include "internal/format/format.h"
#include "internal/secrets/secrets.h"

namespace secrets {
namespace {

// The strictness order used by Stricter: block 2, report 1, anything else 0.
int rank(const Mode& m) { return m == kBlock ? 2 : m == kReport ? 1 : 0; }

}  // namespace

Mode Parse(std::string_view text) {
  std::string w = format::Lower(format::Trim(text));
  // Trimmed and lower-cased, so "  BLOCK \n" gives block. Every other word, the empty one
  // included, gives allow.
  if (w == kReport || w == kBlock) return w;
  return Mode(kAllow);
}

errs::Result<Mode> ParseMDM(std::string_view text) {
  std::string_view t = format::Trim(text);
  std::string w = format::Lower(t);
  if (w.empty() || w == kAllow) return Mode(kAllow);
  if (w == kReport || w == kBlock) return w;
  // An unknown word still yields allow, together with an error naming the setting and the trimmed
  // text as written.
  return {Mode(kAllow), errs::Errorf("%s is %q; set report or block", "QuorlinSecretsLockdown", std::string(t))};
}

Mode Stricter(std::string_view a, std::string_view b) {
  Mode pa = Parse(a), pb = Parse(b);
  // On a tie the first argument wins.
  return rank(pb) > rank(pa) ? pb : pa;
}

HookModes NewHookModes(std::string_view keys, std::string_view skills) {
  return {Parse(keys), Mode(Parse(skills) == kBlock ? kBlock : kAllow)};
}

HookModes HookModes::Missing(const HookModes& want) const {
  HookModes m;
  // Keys gets want's rule when it is stricter than the current one, else allow. For example,
  // having block and wanting report gives allow.
  m.Keys = Stricter(Keys, want.Keys) != Parse(Keys) ? Parse(want.Keys) : Mode(kAllow);
  // An exact comparison: only a literal block counts.
  m.Skills = want.Skills == kBlock && Skills != kBlock ? kBlock : kAllow;
  return m;
}

}  // namespace secrets
