// The skills write test's command rules: which words of a shell command are
// places it would write to.
#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>

#include "internal/format/format.h"
#include "internal/localskills/localskills.h"
#include "internal/osfs/osfs.h"

namespace localskills {
namespace {

using names = std::unordered_set<std::string>;

// Built on first use and only read afterwards.
const names& readOnlyNames() {
  // Commands taken as writing nothing. Deleting commands are listed here too, so they are never
  // reported. find and sort come back in shellHit for their writing options. Entries are lower
  // case because lookups use the lower-cased base name.
  static const names n = {
      "ls", "ll", "cat", "head", "tail", "less", "more", "grep", "egrep", "fgrep", "rg", "ag", "stat", "wc", "file",
      "tree", "du", "df", "echo", "printf", "pwd", "test", "[", "[[", "true", "false", "diff", "cmp", "sha256sum",
      "shasum", "md5sum", "md5", "readlink", "realpath", "basename", "dirname", "which", "type", "jq", "sort",
      "uniq", "cut", "tr", "nl", "xxd", "od", "strings", "column", "export", "set", "exit", "open", "find", "rm",
      "rmdir", "unlink", "trash", "get-childitem", "gci", "dir", "get-content", "gc", "test-path", "select-string",
      "sls", "get-item", "gi", "resolve-path", "measure-object", "write-output", "write-host", "get-filehash",
      "format-list", "remove-item", "ri", "del", "rd"};
  return n;
}
const names& interpreters() {
  // Includes the shells, which shellHit and interpreterHit handle apart for inline code and
  // here-documents.
  static const names n = {"python", "node",      "nodejs",    "ruby", "perl",    "php", "deno",
                          "bun",    "pwsh",      "powershell", "osascript", "tsx", "ts-node", "bash",
                          "sh",     "zsh",       "dash",      "ksh",  "fish"};
  return n;
}
const names& shells() {
  static const names n = {"bash", "sh", "zsh", "dash", "ksh", "fish"};
  return n;
}
const names& inlineCodeFlags() {
  // Lower case because interpreterHit lowers each flag, so PowerShell's -Command matches too.
  static const names n = {"-c", "-e", "-lc", "--eval", "-command", "-encodedcommand"};
  return n;
}
const names& writingNames() {
  // For these commands every argument is tested as a path, with relative ones joined to cwd. Other
  // commands have only path-looking words tested, and without cwd.
  static const names n = {"touch", "mkdir", "cp",        "mv",        "tee",  "ln",      "install", "rsync",
                          "dd",    "ditto", "unzip",     "tar",       "new-item", "ni",  "md",      "set-content",
                          "sc",    "add-content", "ac",  "out-file",  "copy-item", "cpi", "copy",   "move-item",
                          "mi",    "move",  "scp",       "curl",      "wget", "git"};
  return n;
}
const names& copyNames() {
  // Commands taking sources and one destination, which copyHit handles.
  static const names n = {"cp", "mv", "rsync", "ditto", "copy-item", "cpi", "copy", "move-item", "mi", "move", "scp"};
  return n;
}
const names& gitReadOnlySubcommands() {
  // A git subcommand in this list makes the whole git command count as writing nothing.
  static const names n = {"status",   "diff",     "log",    "show",  "blame",       "ls-files", "grep",
                          "rev-parse", "shortlog", "describe", "ls-tree", "cat-file", "annotate", "whatchanged",
                          "remote",   "config",   "fetch",  "branch", "tag",        "reflog"};
  return n;
}
const names& prefixWords() {
  // Wrappers skipped at the head of a command, so "sudo cp a b" is judged as cp.
  static const names n = {"sudo", "env", "command", "exec", "nohup", "time", "xargs"};
  return n;
}
const names& runners() {
  // Package runners: "uv run x" skips two words, and "pnpm -w x" skips the runner and its options.
  static const names n = {"uv", "poetry", "pipenv", "pipx", "pnpm", "yarn", "pdm", "hatch", "rye"};
  return n;
}
const names& messageFlags() {
  // The value after these flags is message text, so it is never tested as a path.
  static const names n = {"-m", "--message", "--body", "--title", "--notes", "--description", "--subject"};
  return n;
}

// Beyond this depth of shells inside shells the rest is tested as text.
constexpr int kMaxDepth = 16;
// Characters showing that a word is quoted or script text rather than one path; such words are
// searched as text.
constexpr std::string_view kScriptChars = "'\"();  \t\n";

std::string lower(std::string_view s) { return format::Lower(s); }

bool hasScriptChar(std::string_view s) { return s.find_first_of(kScriptChars) != std::string_view::npos; }

std::string baseName(std::string_view s) {
  size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool isInterpreter(const std::string& name) {
  // Names beginning with python and at least six characters long also count, such as python3.12.
  return interpreters().count(name) > 0 || (name.size() >= 6 && name.rfind("python", 0) == 0);
}

bool absoluteOrDrive(std::string_view p) {
  // The drive form needs a letter, a colon and a forward slash, so backslashes must be turned into
  // slashes first: "C:/x" is absolute, "C:x" is not.
  return (!p.empty() && p[0] == '/') ||
         (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/');
}

std::string slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// `p` expanded, made absolute under `cwd` when relative, and cleaned.
std::string under(const Places& places, std::string_view p, std::string_view cwd) {
  std::string e = places.expand(p);
  // With an empty cwd, a relative path stays relative.
  if (!absoluteOrDrive(e) && !cwd.empty()) e = slashes(cwd) + "/" + e;
  return osfs::Clean(e);
}

// A single-dash cluster of letters that ends in the output option `letter`
// ("-fsSLo"), whose value is the next word.
bool outputCluster(std::string_view a, char letter) {
  // "-fsSLo" qualifies. "-o" is too short, and "-o5" has a non-letter.
  if (a.size() < 3 || a[0] != '-' || a.back() != letter) return false;
  for (char c : a.substr(1)) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// `w` without the ")" and "}" that close a subshell or a group around it
// ("mkdir x)"); closers the word opened itself stay ("${HOME}").
std::string unclosed(std::string w) {
  // Counts every bracket in the word, then strips trailing closers only while they outnumber the
  // openers. "a(b))" with one "(" and two ")" becomes "a(b)".
  size_t parens = 0, braces = 0, closeParens = 0, closeBraces = 0;
  for (char c : w) {
    parens += c == '(' ? 1 : 0;
    braces += c == '{' ? 1 : 0;
    closeParens += c == ')' ? 1 : 0;
    closeBraces += c == '}' ? 1 : 0;
  }
  while (!w.empty()) {
    if (w.back() == ')' && closeParens > parens) {
      --closeParens;
    } else if (w.back() == '}' && closeBraces > braces) {
      --closeBraces;
    } else {
      break;
    }
    w.pop_back();
  }
  return w;
}

// The words the shell makes of `w` by expanding one brace group ("{a,b}";
// never "${NAME}" nor "{x}"), within `budget` bytes; none when `w` has no
// such group or the budget would not cover them.
std::optional<std::vector<std::string>> expandOneGroup(const std::string& w, size_t& budget) {
  // A "{" still waiting for its "}": where it sits, whether "$" precedes it, and how many commas
  // were recorded before it.
  struct open {
    size_t at;
    bool param;
    size_t firstComma;  // into `commas`
  };
  std::vector<open> stack;
  std::vector<size_t> commas;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '{') {
      // A brace right after "$" opens a parameter, which is never expanded.
      stack.push_back({i, i > 0 && w[i - 1] == '$', commas.size()});
    } else if (w[i] == ',' && !stack.empty()) {
      commas.push_back(i);
    } else if (w[i] == '}' && !stack.empty()) {
      open o = stack.back();
      stack.pop_back();
      // A parameter, or a group with no comma of its own such as "{x}", is dropped together with
      // any commas recorded inside it, so an enclosing group can still expand.
      if (o.param || commas.size() == o.firstComma) {
        commas.resize(o.firstComma);
        continue;
      }
      commas.push_back(i);
      const std::string_view all(w), before = all.substr(0, o.at), after = all.substr(i + 1);
      const size_t alternatives = commas.size() - o.firstComma;
      // Each alternative repeats before and after, and the inner text less its commas is counted
      // once. For "a{b,c}d": 2 alternatives, 2*(1+1) plus (5-1-2) gives 6, exactly "abd" plus
      // "acd".
      const size_t bytes = alternatives * (before.size() + after.size()) + (i - o.at - alternatives);
      if (bytes > budget) {
        // Zeroing the budget stops all further expansion for the rest of the command.
        budget = 0;
        return std::nullopt;
      }
      budget -= bytes;
      std::vector<std::string> out(alternatives);
      // start begins after the "{" and then after each comma; the "}" was recorded as the last
      // comma, so the last alternative ends there.
      for (size_t k = 0, start = o.at + 1; k < alternatives; start = commas[o.firstComma + k++] + 1) {
        std::string& word = out[k];
        word.reserve(before.size() + after.size() + commas[o.firstComma + k] - start);
        word.append(before).append(all.substr(start, commas[o.firstComma + k] - start)).append(after);
      }
      return out;
    }
  }
  // No closed group with a comma: the word stays as it is.
  return std::nullopt;
}

// Longer words are left as they stand: no path is this long.
constexpr size_t kBraceWordLimit = 64 << 10;

// The words a shell makes of a word by brace expansion, as long as `budget`
// lasts (the rest as they stand). Quoted text (holding script characters)
// is not expanded.
// Appends to `out`. Once the budget runs short nothing more is expanded.
void expandBraces(const std::string& w, size_t& budget, std::vector<std::string>& out) {
  // Words that are quoted, very long or brace-free, or that arrive with no budget left, pass
  // through untouched.
  if (budget == 0 || w.find('{') == std::string::npos || w.size() > kBraceWordLimit || hasScriptChar(w)) {
    out.push_back(w);
    return;
  }
  // Each result goes back on the stack until it has no group left, so "{a,b}{c,d}" yields ac, ad,
  // bc, bd.
  std::vector<std::string> todo = {w};
  while (!todo.empty()) {
    std::string word = std::move(todo.back());
    todo.pop_back();
    std::optional<std::vector<std::string>> more;
    if (budget > 0) more = expandOneGroup(word, budget);
    if (!more) {
      out.push_back(std::move(word));
      continue;
    }
    // In reverse, so the words come out in the shell's order.
    for (auto it = more->rbegin(); it != more->rend(); ++it) todo.push_back(std::move(*it));
  }
}

// `w` with $NAME and ${NAME} of the variables assigned earlier in the
// command line replaced by their values, as long as `budget` lasts; other
// names are left for `expand`.
std::string substitute(std::string w, const std::map<std::string, std::string>& vars, size_t& budget) {
  // Example: with D set to "/x", "$D/s" becomes "/x/s" and "${D}y" becomes "/xy".
  if (vars.empty() || budget == 0 || w.find('$') == std::string::npos) return w;
  const std::string_view in(w);
  std::string out;
  size_t copied = 0;  // `in` up to here is in `out`
  // `i + 1 < size` stops at a trailing "$". After a replacement the scan resumes past the name, so
  // a "$" inside a value is never expanded again.
  for (size_t i = in.find('$'); i != std::string_view::npos && i + 1 < in.size(); i = in.find('$', i + 1)) {
    const bool braced = in[i + 1] == '{';
    const size_t start = braced ? i + 2 : i + 1;
    size_t end = start;
    while (end < in.size() && (std::isalnum(static_cast<unsigned char>(in[end])) || in[end] == '_')) ++end;
    // "${NAME" without its closing brace, and "$" followed by no name, are left alone.
    const bool closed = !braced || (end < in.size() && in[end] == '}');
    auto it = end > start && closed ? vars.find(std::string(in.substr(start, end - start))) : vars.end();
    // Unknown names, and values longer than what remains of the budget, stay in place.
    if (it == vars.end() || it->second.size() > budget) continue;
    budget -= it->second.size();
    out.append(in.substr(copied, i - copied)).append(it->second);
    // A braced name also consumes its "}".
    copied = braced ? end + 1 : end;
    i = copied - 1;
  }
  // Nothing was replaced, so the word is returned as it came.
  if (copied == 0) return w;
  out.append(in.substr(copied));
  return out;
}

// Words that assign a variable for the rest of the command line.
const names& declaringNames() {
  // Declaring words that, at the head of a command, let the assignments after them set variables.
  static const names n = {"export", "local", "declare", "typeset", "readonly"};
  return n;
}

}  // namespace

// The "=" must not come first, and the name before it must not hold "/", "-", "." or "$". So "A=1"
// counts, while "--out=x", "./a=b" and "=x" do not.
bool isAssignment(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  return w.substr(0, eq).find_first_of("/-.$") == std::string_view::npos;
}

bool looksLikePath(std::string_view w) {
  // Any slash, backslash, dot, tilde, "$" or "=", or the bare name SKILL.md in any case, makes a
  // word worth testing.
  return w.find_first_of("/\\.~$=") != std::string_view::npos || format::EqualFold(w, "skill.md");
}

// The values a word may carry as a path. "--out=/p" gives "/p", and "-o/p" gives "/p" (a short
// option glued to a path). "--flag" and "-xy" give nothing. "K=V" gives both the whole word and
// "V". Any other word is itself.
std::vector<std::string> argValues(const std::string& w) {
  size_t eq = w.find('=');
  if (!w.empty() && w[0] == '-') {
    if (eq != std::string::npos) return {w.substr(eq + 1)};
    if (w.size() < 3 || w.rfind("--", 0) == 0) return {};
    if (w.find_first_of("/\\") != std::string::npos) return {w.substr(2)};
    return {};
  }
  if (eq != std::string::npos && w.substr(0, eq).find_first_of("/\\ '\"") == std::string::npos) {
    return {w, w.substr(eq + 1)};
  }
  return {w};
}

// Skips options, and the value after -C, -c, --git-dir and --work-tree, then judges the first
// other word. "git -C d status" writes nothing, "git clone u" does. A git with no subcommand
// counts as read-only.
bool gitReadOnly(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-C" || a == "-c" || a == "--git-dir" || a == "--work-tree") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    return gitReadOnlySubcommands().count(lower(a)) > 0;
  }
  return true;
}

// For sed: -i, -I, --in-place and any short cluster holding i or I, such as "-ni", edit in place.
// For awk and gawk, an argument mentioning inplace does.
bool inPlace(const std::string& name, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (name == "sed") {
      if (a == "-I" || a.rfind("-i", 0) == 0 || a.rfind("--in-place", 0) == 0) return true;
      if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("iI", 1) != std::string::npos) return true;
    } else if ((name == "awk" || name == "gawk") && a.find("inplace") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A value without script characters is judged as one path. Otherwise the expanded, lower-cased
// text is searched, and the whole value is the hit.
std::string Places::argHit(const std::string& value, std::string_view cwd) const {
  if (!hasScriptChar(value)) return pathHit(value, cwd);
  return textHit(lower(expand(value))) ? value : "";
}

// Code after -c, -e and the like is parsed again as a command line by shells and searched as text
// by other interpreters. The first plain word is taken as the script and skipped. Later
// path-looking words are tested value by value: in "python gen.py out/s", only out/s is tested.
std::string Places::interpreterHit(const std::string& name, const std::vector<std::string>& args,
                                   std::string_view cwd, int depth) const {
  bool scriptSeen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (inlineCodeFlags().count(lower(a)) && i + 1 < args.size()) {
      const std::string& code = args[++i];
      if (shells().count(name)) {
        if (std::string hit = shellHit(code, cwd, depth + 1); !hit.empty()) return hit;
      } else if (textHit(lower(expand(code)))) {
        return code;
      }
      // After inline code no script file follows, so every later plain word is an argument.
      scriptSeen = true;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    if (hasScriptChar(a)) {
      if (textHit(lower(expand(a)))) return a;
      continue;
    }
    if (!scriptSeen) {
      scriptSeen = true;
      continue;
    }
    if (!looksLikePath(a)) continue;
    for (const auto& v : argValues(a)) {
      if (std::string hit = argHit(v, cwd); !hit.empty()) return hit;
    }
  }
  return "";
}

std::string Places::copyHit(const std::string& name, const std::vector<std::string>& args,
                            std::string_view cwd) const {
  // The destination comes from -t, --target-directory or -Destination. Otherwise it is the last
  // plain argument, which needs at least one source before it.
  std::string dest;
  bool haveDest = false;
  std::vector<std::string> sources;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-t" || a == "--target-directory" || format::EqualFold(a, "-destination")) {
      if (i + 1 < args.size()) {
        dest = args[++i];
        haveDest = true;
      }
      continue;
    }
    if (a.rfind("--target-directory=", 0) == 0) {
      dest = a.substr(19);
      haveDest = true;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    sources.push_back(a);
  }
  if (!haveDest) {
    if (sources.size() < 2) return "";
    dest = sources.back();
    sources.pop_back();
  }
  dest = stripTrailingSlashes(expand(dest));
  // The destination is tested first as a folder receiving files, then as a path of its own unless
  // that path's last part is SKILL.md.
  if (std::string hit = pathHit(dest + "/x", cwd); !hit.empty()) return hit;
  if (std::string hit = pathHit(dest, cwd); !hit.empty() && !format::EqualFold(osfs::Base(hit), "skill.md")) {
    return hit;
  }
  for (const auto& src : sources) {
    std::string e = expand(src);
    std::string base = osfs::Base(stripTrailingSlashes(e));
    // An rsync source with a trailing slash copies its contents straight into the destination.
    // Otherwise the source's last part is added: "cp -r pack d" lands at d/pack.
    std::string landing = name == "rsync" && !e.empty() && e.back() == '/' ? dest : dest + "/" + base;
    if (std::string hit = pathHit(landing, cwd); !hit.empty() && !format::EqualFold(osfs::Base(landing), "skill.md")) {
      return hit;
    }
    // The one look at the disk: a copied folder that holds skills.
    auto [info, err] = osfs::Stat(osfs::Join(under(*this, src, cwd), "skills"));
    if (!err && S_ISDIR(info.mode)) {
      if (std::string hit = pathHit(landing + "/skills", cwd); !hit.empty()) return hit;
    }
  }
  return "";
}

std::string Places::tarHit(const std::vector<std::string>& args, std::string_view cwd) const {
  bool extract = false, create = false, sawPlain = false;
  std::string folder, archive;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--extract" || a == "--get") {
      extract = true;
    } else if (a == "--create") {
      create = true;
    } else if (a == "-C" || a == "--directory") {
      if (i + 1 < args.size()) folder = args[++i];
    } else if (a.rfind("--directory=", 0) == 0) {
      folder = a.substr(12);
    } else if (a == "-f" || a == "--file") {
      if (i + 1 < args.size()) archive = args[++i];
    } else if (a.rfind("--file=", 0) == 0) {
      archive = a.substr(7);
    } else if (a.rfind("--", 0) == 0) {
      continue;
    } else if ((a.empty() || a[0] != '-') && (i > 0 || sawPlain)) {
      sawPlain = true;
      continue;
    } else {
      std::string cluster = !a.empty() && a[0] == '-' ? a.substr(1) : a;
      // Only all-letter clusters are options. 'x' means extract, any of c, r or u means writing an
      // archive, and a trailing 'f' takes the next word as the archive.
      if (cluster.empty() || cluster.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") !=
                                 std::string::npos) {
        continue;
      }
      if (cluster.find('x') != std::string::npos) extract = true;
      if (cluster.find_first_of("cru") != std::string::npos) create = true;
      if (cluster.back() == 'f' && i + 1 < args.size()) archive = args[++i];
    }
  }
  // Extraction lands in the -C folder, or else cwd, and is tested as a folder. Creation tests the
  // archive path, unless it is "-".
  if (extract) {
    std::string f = stripTrailingSlashes(expand(folder.empty() ? std::string(cwd) : folder));
    return pathHit(f + "/x", cwd);
  }
  if (create && !archive.empty() && archive != "-") return pathHit(archive, cwd);
  return "";
}

std::string Places::downloadHit(const std::string& name, const std::vector<std::string>& args,
                                std::string_view cwd) const {
  std::string output, folder;
  // wget saves under the remote name by default; curl only with one of the flags below.
  bool remoteName = name == "wget";
  std::vector<std::string> addresses;
  bool curl = name == "curl";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool next = i + 1 < args.size();
    // curl's lower-case -o and wget's upper-case -O name the output file.
    if ((curl && (a == "-o" || a == "--output")) || (!curl && (a == "-O" || a == "--output-document"))) {
      if (next) output = args[++i];
    } else if (a.rfind("--output=", 0) == 0) {
      output = a.substr(9);
    } else if (a.rfind("--output-document=", 0) == 0) {
      output = a.substr(18);
    } else if (a.size() >= 3 && a.rfind(curl ? "-o" : "-O", 0) == 0) {
      output = a.substr(2);
    } else if (outputCluster(a, curl ? 'o' : 'O')) {
      if (next) output = args[++i];
    } else if ((curl && a == "--output-dir") || (!curl && (a == "-P" || a == "--directory-prefix"))) {
      if (next) folder = args[++i];
    } else if (curl && (a == "-O" || a == "--remote-name" || a == "--remote-name-all" ||
                        (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('O') != std::string::npos))) {
      remoteName = true;
    } else if (a.find("://") != std::string::npos) {
      addresses.push_back(a);
    }
  }
  // An explicit output other than "-" wins over remote naming.
  if (!output.empty() && output != "-") return pathHit(output, cwd);
  if (!remoteName) return "";
  std::string f = stripTrailingSlashes(expand(folder.empty() ? std::string(cwd) : folder));
  for (auto addr : addresses) {
    if (size_t q = addr.find('?'); q != std::string::npos) addr.resize(q);
    if (std::string hit = pathHit(f + "/" + baseName(addr), cwd); !hit.empty()) return hit;
  }
  return "";
}

// Splits the line into simple commands and checks them in order, returning the first hit. cwd,
// assigned variables and the expansion budget carry from one command to the next. In each command
// the redirections are tested first. Then leading wrappers are skipped to find the command name,
// which picks the rule: cd, interpreters, read-only names, git, copies, tar, archivers, downloads,
// or a scan of the arguments.
std::string Places::shellHit(std::string_view command, std::string_view cwd_in, int depth) const {
  // Deep nesting of shells in shells: the rest is tested as text.
  if (depth >= kMaxDepth) return textHit(lower(expand(command))) ? std::string(command) : "";
  std::string cwd(cwd_in);
  // A body shared by many commands of one line is tested once per way of
  // testing it, so "a;a;a;...<<E" stays linear.
  std::set<std::tuple<const char*, std::string, bool>> tested;
  // Variables the line assigns, for the words after them; what expansion
  // may add is bounded by the command's size, so hostile input stays linear.
  std::map<std::string, std::string> vars;
  // Once spent, later words are taken as they stand.
  size_t budget = command.size() + 65536;
  // Each word as the shell would hand it on: braces expanded, the line's
  // variables put in, the closers of a subshell or group around it gone.
  auto shellWords = [&](const std::vector<std::string>& in) {
    std::vector<std::string> expanded, out;
    for (const auto& w : in) expandBraces(w, budget, expanded);
    for (auto& w : expanded) {
      const bool blank = w.empty();
      // Variables go in after brace expansion, and closers are stripped last, so "(mkdir $D/x)" is
      // judged with D's value and without the ")".
      std::string word = unclosed(substitute(std::move(w), vars, budget));
      // Closers alone (the ")" of "( ... )") are no word.
      if (!word.empty() || blank) out.push_back(std::move(word));
    }
    return out;
  };
  for (const segment& seg : splitShell(command)) {
    for (const auto& r : shellWords(seg.redirects)) {
      if (std::string hit = pathHit(r, cwd); !hit.empty()) return hit;
    }
    std::vector<std::string> words = shellWords(seg.words);
    // Variables are recorded only when the command holds nothing but assignments, declaring words
    // and options. "D=~/s; cp a $D" records D, while "D=x cp a b" does not. Values are expanded
    // when assigned.
    if (!words.empty() && (isAssignment(words[0]) || declaringNames().count(words[0]))) {
      bool only = true;
      for (const auto& w : words) {
        only = only && (isAssignment(w) || declaringNames().count(w) > 0 || (!w.empty() && w[0] == '-'));
      }
      for (size_t k = 0; only && k < words.size(); ++k) {
        if (!isAssignment(words[k])) continue;
        size_t eq = words[k].find('=');
        vars[words[k].substr(0, eq)] = expand(words[k].substr(eq + 1));
      }
    }
    size_t first = 0;
    while (first < words.size()) {
      // Skips wrappers, leading assignments, bare "(" or "{", runner pairs such as "uv run", and
      // npx-like launchers with their options. "sudo env A=1 npx -y tool x" is judged as tool.
      std::string n = lower(baseName(words[first]));
      bool runner = runners().count(n) > 0;
      if (prefixWords().count(n) || isAssignment(words[first]) ||
          words[first].find_first_not_of("({") == std::string::npos) {
        ++first;
      } else if (runner && first + 1 < words.size() && (words[first + 1] == "run" || words[first + 1] == "exec")) {
        first += 2;
      } else if (n == "npx" || n == "bunx" || n == "pnpx" ||
                 (runner && first + 1 < words.size() && !words[first + 1].empty() && words[first + 1][0] == '-')) {
        ++first;
        while (first < words.size() && !words[first].empty() && words[first][0] == '-') ++first;
      } else {
        break;
      }
    }
    // A command made only of wrappers is skipped.
    if (first >= words.size()) continue;
    std::string head = words[first];
    // A "(" or "{" glued to the name, as in "(cd", is dropped.
    size_t lead = head.find_first_not_of("({");
    head = lead == std::string::npos ? "" : head.substr(lead);
    std::string name = lower(baseName(slashes(head)));
    std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(first) + 1, words.end());

    if (name == "cd" || name == "sl" || name == "set-location" || name == "chdir" || name == "pushd") {
      // With no argument, cd goes home. A last argument that is an option, such as "cd -", leaves
      // cwd as it was. Otherwise the last argument becomes cwd for the later commands of this
      // line.
      if (args.empty()) {
        cwd = Home;
      } else if (args.back().empty() || args.back()[0] != '-') {
        cwd = under(*this, args.back(), cwd);
      }
      continue;
    }
    if (isInterpreter(name)) {
      // Here-document bodies are tested only for interpreters. A shell parses the body again, one
      // level deeper, under the current cwd; other interpreters have it searched as text.
      for (const auto& body : seg.heredocs) {
        bool shell = shells().count(name) > 0;
        // Tested before, and found nothing then.
        if (!tested.emplace(body.data(), shell ? cwd : std::string(), shell).second) continue;
        if (shell) {
          if (std::string hit = shellHit(body, cwd, depth + 1); !hit.empty()) return hit;
        } else if (textHit(lower(expand(body)))) {
          return name + " <<";
        }
      }
      if (std::string hit = interpreterHit(name, args, cwd, depth); !hit.empty()) return hit;
      continue;
    }
    // find with -exec, -ok, -fprint or -fprintf, and sort with an output option, go on to the
    // argument scan. Every other read-only command is skipped.
    if (readOnlyNames().count(name)) {
      bool writes = false;
      for (const auto& a : args) {
        if (name == "find" && (a == "-exec" || a == "-execdir" || a == "-ok" || a == "-fprint" || a == "-fprintf")) {
          writes = true;
        }
        if (name == "sort" && (a.rfind("-o", 0) == 0 || a.rfind("--output", 0) == 0 || outputCluster(a, 'o'))) {
          writes = true;
        }
      }
      if (!writes) continue;
    }
    // git goes on only with a subcommand outside the read-only list. Its arguments then get the
    // scan for writing commands.
    if (name == "git" && gitReadOnly(args)) continue;
    std::string hit;
    if (copyNames().count(name)) {
      hit = copyHit(name, args, cwd);
    } else if (name == "tar" || name == "bsdtar") {
      hit = tarHit(args, cwd);
    } else if (name == "zip" || name == "7z" || name == "7za") {
      // 7-Zip's output folder is glued to its option: -oDIR.
      for (const auto& a : args) {
        // For 7z and 7za, the glued -oDIR folder is tested as a folder first.
        if (name == "zip" || a.size() < 3 || a.rfind("-o", 0) != 0) continue;
        hit = pathHit(stripTrailingSlashes(expand(a.substr(2))) + "/x", cwd);
        if (!hit.empty()) return hit;
      }
      for (const auto& a : args) {
        // For all three, the first argument that is neither an option nor 7-Zip's "a" command is
        // taken as the archive path.
        if ((!a.empty() && a[0] == '-') || a == "a") continue;
        hit = pathHit(a, cwd);
        break;
      }
    } else if (name == "curl" || name == "wget") {
      hit = downloadHit(name, args, cwd);
    } else {
      // sed and awk without in-place editing have only their script words tested, those holding
      // script characters.
      bool scriptOnly = (name == "sed" || name == "awk" || name == "gawk") && !inPlace(name, args);
      bool writer = writingNames().count(name) > 0;
      for (size_t i = 0; i < args.size() && hit.empty(); ++i) {
        const std::string& a = args[i];
        std::string la = lower(a);
        if (messageFlags().count(la)) {
          ++i;
          continue;
        }
        // A short git cluster ending in m, as in "-am", takes the next word as a message.
        if (name == "git" && a.size() >= 3 && a[0] == '-' && a[1] != '-' && a.back() == 'm') {
          ++i;
          continue;
        }
        // The "--message=text" form is skipped whole.
        if (size_t eq = la.find('='); eq != std::string::npos && messageFlags().count(la.substr(0, eq))) continue;
        if (scriptOnly && !hasScriptChar(a)) continue;
        if (!writer && !looksLikePath(a)) continue;
        for (const auto& v : argValues(a)) {
          // cwd is passed only for writing commands, so a relative word of any other command is
          // judged without it.
          hit = argHit(v, writer ? std::string_view(cwd) : std::string_view());
          if (!hit.empty()) break;
        }
      }
    }
    if (!hit.empty()) return hit;
  }
  return "";
}

}  // namespace localskills
