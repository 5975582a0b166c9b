// The skills write test: the targets of a tool's action, the place test and
// the shell splitter.

#include "internal/format/format.h"
#include "internal/localskills/localskills.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"

namespace localskills {
namespace {

// Judges whether a tool call writes into a skills folder and returns the place it hits, or an
// empty string. WriteTarget tries three sources in turn: the input's path keys, then the Add,
// Update and Move headers of any patch among its strings, then the command text through
// Places::shellHit. Candidate paths go through Places::pathHit. It expands home and environment
// forms, anchors relative paths at cwd and cleans them. textHit then matches them, passing over
// folders that owned accepts. splitShell breaks shell text into segments of words, redirect
// targets and here-document bodies.
constexpr std::string_view kNameEnd = "/'\" \t)(,;:";
// Characters that may border a path inside longer text; textHit needs one of them, or the text's
// end, around a skills suffix or skill.md.
constexpr std::string_view kBoundary = "/'\" \t)(,;:=`\n";
// WriteTarget cuts command text at this marker, so patch lines are judged only by their headers.
constexpr std::string_view kBeginPatch = "*** Begin Patch";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Empty text counts as blank, so isPatch accepts a marker at the very start.
bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// A digit names a parameter alone, so "$12" reads as $1 followed by a literal 2.
bool isSpecialVar(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' || (c >= '0' && c <= '9');
}
bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// $NAME and ${NAME} from this process's environment, as a shell reads them.
std::string expandEnv(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    std::string name;
    size_t width = 0;
    // For "${HOME}/x", close is 5, name is HOME and width is 6; i lands on the '}' and the loop's
    // ++i moves on to '/'.
    if (rest[0] == '{') {
      if (rest.size() > 2 && isSpecialVar(rest[1]) && rest[2] == '}') {
        name = std::string(rest.substr(1, 1));
        width = 3;
      } else {
        size_t close = rest.find('}');
        width = close == std::string_view::npos ? 1 : close + 1;
        if (close != std::string_view::npos && close > 1) name = std::string(rest.substr(1, close - 1));
        if (close == 1) width = 2;
      }
    } else if (isSpecialVar(rest[0])) {
      name = std::string(rest.substr(0, 1));
      width = 1;
    } else {
      while (width < rest.size() && isNameChar(rest[width])) ++width;
      name = std::string(rest.substr(0, width));
    }
    // No name follows, as in "$/" or "$ ", so the '$' is kept.
    if (name.empty() && width == 0) {
      out += '$';  // not followed by a name
      continue;
    }
    if (!name.empty()) {
      // An unset variable expands to nothing, as in the shell.
      if (auto v = platform::Getenv(name.c_str())) out += *v;
    }
    i += width;
  }
  return out;
}

// The folder name that starts `rest`, up to a name-end character.
std::string_view nameAt(std::string_view rest) {
  // "tolvane-org/SKILL.md" yields "tolvane-org"; with no end character the whole rest is the name.
  size_t end = rest.find_first_of(kNameEnd);
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

bool inSet(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// The pointers point into v and stay valid only while v lives unchanged.
void collectStrings(const nlohmann::json& v, std::vector<const std::string*>& out) {
  if (v.is_string()) {
    out.push_back(v.get_ptr<const std::string*>());
  } else if (v.is_array() || v.is_object()) {
    for (const auto& e : v) collectStrings(e, out);
  }
}

// The targets of the patch headers of a Codex patch, in order.
std::vector<std::string> patchTargets(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The <= lets a final line without a newline still be read.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    for (std::string_view head : {"*** Add File: ", "*** Update File: ", "*** Move to: "}) {
      // A header needs text after it, and the path is trimmed: "*** Move to: ~/x " gives "~/x".
      if (line.size() > head.size() && line.substr(0, head.size()) == head) {
        out.emplace_back(format::Trim(line.substr(head.size())));
        break;
      }
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string Places::expand(std::string_view text) const {
  std::string t(format::Trim(text));
  // Matched regardless of case and only before a separator or the end: "$HOME/.claude" becomes
  // Home + "/.claude", but "$HOMEDIR/x" falls through to expandEnv, which reads HOMEDIR from the
  // environment.
  for (std::string_view prefix : {"$env:userprofile", "%userprofile%", "${home}", "$home"}) {
    if (t.size() < prefix.size() || !format::EqualFold(std::string_view(t).substr(0, prefix.size()), prefix)) continue;
    if (t.size() == prefix.size() || t[prefix.size()] == '/' || t[prefix.size()] == '\\') {
      t = Home + t.substr(prefix.size());
      break;
    }
  }
  if (t == "~" || t.rfind("~/", 0) == 0 || t.rfind("~\\", 0) == 0) t = Home + t.substr(1);
  if (t.find('$') != std::string::npos) t = expandEnv(t);
  return slashes(t);
}

std::string Places::pathHit(std::string_view path, std::string_view cwd) const {
  std::string p = expand(path);
  if (p.empty()) return "";
  // Backslashes are already slashes here, so "C:\x" counts as absolute.
  bool drive = p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/';
  // "skills/x/SKILL.md" under "/Users/p/.codex" becomes "/Users/p/.codex/skills/x/SKILL.md"; with
  // an empty cwd the path stays relative.
  if (p[0] != '/' && !drive && !cwd.empty()) p = slashes(cwd) + "/" + p;
  std::string clean = osfs::Clean(p);
  // The hit keeps the path's case; only the match is made in lowercase.
  return textHit(clean) ? clean : "";
}

// textHit passes lowercased names, so only lowercase OrgNames entries can match.
bool Places::owned(std::string_view name) const {
  return name.size() > 8 && name.substr(0, 8) == "tolvane-" && OrgNames.count(std::string(name)) > 0;
}

bool Places::textHit(std::string_view original) const {
  std::string text = lower(original);
  std::string_view t = text;
  for (const auto& w : Watched) {
    std::string folder = lower(osfs::Clean(slashes(w)));
    // A folder that cleans to "." or "/" would contain every path, so it is skipped.
    if (folder == "." || folder == "/") continue;
    if (t == folder) return true;
    // The first name below a watched folder decides and ends the test:
    // "/users/p/.claude/skills/tolvane-org/skill.md" is false here even though it names skill.md.
    // For "skills2/x" the next character is not '/', so there is no match.
    if (t.size() > folder.size() && t.substr(0, folder.size()) == folder && t[folder.size()] == '/') {
      return !owned(nameAt(t.substr(folder.size() + 1)));
    }
  }
  // Found anywhere in the text, as in "/elsewhere/.agents/skills/y/z", with no watched folder
  // needed.
  for (std::string_view suffix : {"/.claude/skills", "/.codex/skills", "/.agents/skills"}) {
    for (size_t pos = t.find(suffix); pos != std::string_view::npos; pos = t.find(suffix, pos + 1)) {
      size_t after = pos + suffix.size();
      if (after == t.size()) return true;
      char c = t[after];
      // "/skills2" is another folder; the search goes on to the next occurrence, as it also does
      // past an owned subfolder.
      if (!inSet(kBoundary, c)) continue;
      if (c != '/') return true;
      if (!owned(nameAt(t.substr(after + 1)))) return true;
    }
  }
  constexpr std::string_view kSkillFile = "skill.md";
  for (size_t pos = t.find(kSkillFile); pos != std::string_view::npos; pos = t.find(kSkillFile, pos + 1)) {
    size_t after = pos + kSkillFile.size();
    // skill.md must be a whole name: "myskill.md" fails on the 'y' before it, and "skill.md.bak"
    // fails on the '.' after it.
    if (pos > 0 && !inSet(kBoundary, t[pos - 1])) continue;
    if (after < t.size() && !inSet(kBoundary, t[after])) continue;
    // For "/work/skills/tolvane-org/skill.md", name is "tolvane-org" and parent is "/work/skills",
    // so this occurrence is skipped.
    std::string_view folder = t.substr(0, pos);
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    size_t slash = folder.rfind('/');
    std::string_view name = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (format::HasSuffix(parent, "/skills") && owned(name)) continue;
    return true;
  }
  return false;
}

// A string is taken as is. An array's string elements are joined by spaces, except that a trailing
// "-c" or "-lc" plus script yields the script alone. Any other value gives empty text.
std::string commandText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return "";
  std::vector<std::string> words;
  for (const auto& e : v) {
    if (e.is_string()) words.push_back(e.get<std::string>());
  }
  // Three words are needed, so ["-c", "x"] gives "-c x".
  if (words.size() >= 3 && (words[words.size() - 2] == "-c" || words[words.size() - 2] == "-lc")) {
    return words.back();
  }
  return format::JoinWords(words, " ");
}

// "note\n*** Begin Patch" is not a patch: the text before the marker is neither blank nor an
// apply_patch call.
bool isPatch(std::string_view text) {
  size_t at = text.find(kBeginPatch);
  if (at == std::string_view::npos) return false;
  std::string_view before = text.substr(0, at);
  return isBlank(before) || before.find("apply_patch") != std::string_view::npos;
}

// The tool name is not read. The first hit wins, so a path key outranks a patch and a patch
// outranks the command; a missing or failing source lets the next one be tried.
std::string WriteTarget(std::string_view, const nlohmann::json& input, std::string_view cwd, const Places& places) {
  if (input.is_object()) {
    for (const char* key : {"file_path", "notebook_path", "path"}) {
      auto it = input.find(key);
      if (it == input.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      if (std::string hit = places.pathHit(it->get_ref<const std::string&>(), cwd); !hit.empty()) return hit;
    }
  }
  // Strings at any depth are searched, so a patch inside a command array or an "input" field is
  // found.
  std::vector<const std::string*> strings;
  collectStrings(input, strings);
  for (const std::string* s : strings) {
    if (!isPatch(*s)) continue;
    for (const auto& target : patchTargets(*s)) {
      if (std::string hit = places.pathHit(target, cwd); !hit.empty()) return hit;
    }
  }
  if (input.is_object()) {
    auto it = input.find("command");
    if (it != input.end()) {
      std::string text = commandText(*it);
      if (size_t at = text.find(kBeginPatch); at != std::string::npos) text.resize(at);
      // A non-empty command's shell result is final, hit or not; input that is not an object, such
      // as a failed parse, ends with "".
      if (!text.empty()) return places.shellHit(text, cwd);
    }
  }
  return "";
}

// Consumes bodies in the order they were opened, each up to the first line whose trimmed text
// equals its delimiter. It returns the position after the last such line, or the text's end. With
// "body\nEOF\nls", start 0 and {"EOF"}, it returns 9, where ls starts.
size_t skipHeredocs(std::string_view text, size_t start, const std::vector<std::string>& delimiters) {
  size_t pos = start;
  for (const auto& d : delimiters) {
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      pos = end == std::string_view::npos ? text.size() : end + 1;
      if (format::Trim(line) == d) break;
    }
  }
  return pos;
}

// Variables are kept as written. Here-document bodies are views into s, so s must outlive the
// segments.
std::vector<segment> splitShell(std::string_view s) {
  std::vector<segment> segs;
  segment cur;
  std::string word;
  // started lets "" count as an empty word; wantRedirect and wantDelim send the next word to the
  // redirects or to the waiting delimiters.
  bool started = false, wantRedirect = false, wantDelim = false;
  // After ">& ": a word of digits or "-" copies or closes a descriptor.
  bool maybeDup = false;
  char quote = 0;
  std::vector<std::string> waiting;
  // Index of the current line's first segment; every segment of the line gets the bodies that
  // follow it.
  size_t lineFirst = 0;

  auto endWord = [&] {
    if (!started) return;
    if (wantDelim) {
      // 'EOF', "EOF" and -EOF all close at EOF.
      size_t b = word.find_first_not_of("'\"-");
      size_t e = word.find_last_not_of("'\"-");
      waiting.push_back(b == std::string::npos ? "" : word.substr(b, e - b + 1));
      wantDelim = false;
    } else if (wantRedirect) {
      // After ">& " a word such as 2 or - copies or closes a descriptor, and it is dropped.
      bool dup = maybeDup && !word.empty() && word.find_first_not_of("0123456789-") == std::string::npos;
      if (!dup) cur.redirects.push_back(word);
      wantRedirect = false;
    } else {
      cur.words.push_back(word);
    }
    word.clear();
    started = false;
    maybeDup = false;
  };
  auto endSegment = [&] {
    endWord();
    // Empty segments, as between ";;", are dropped.
    if (!cur.words.empty() || !cur.redirects.empty()) segs.push_back(std::move(cur));
    cur = segment{};
    wantRedirect = false;
    maybeDup = false;
  };

  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // In double quotes a backslash escapes only $, `, " and \, so "d\e" keeps its backslash;
    // single quotes keep everything.
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '\\' && i + 1 < s.size() &&
                 (s[i + 1] == '$' || s[i + 1] == '`' || s[i + 1] == '"' || s[i + 1] == '\\')) {
        word += s[++i];
      } else {
        word += c;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t': endWord(); break;
      case '\'':
      case '"':
        quote = c;
        started = true;
        break;
      case '\n': {
        endSegment();
        if (!waiting.empty()) {
          size_t next = skipHeredocs(s, i + 1, waiting);
          std::string_view body = s.substr(i + 1, next - (i + 1));
          // For "echo a; cat <<'EOF' | tee f", all three segments get "body\nEOF\n"; i then
          // resumes after the last delimiter line.
          for (size_t k = lineFirst; k < segs.size(); ++k) segs[k].heredocs.push_back(body);
          waiting.clear();
          i = next - 1;
        }
        lineFirst = segs.size();
        break;
      }
      case ';':
      case '|': endSegment(); break;
      case '&':
        if (i > 0 && s[i - 1] == '>') {
          // ">&2" and ">&-" copy or close a descriptor; ">& file" and
          // ">&file" write the file.
          size_t from = i;
          while (i + 1 < s.size() && ((s[i + 1] >= '0' && s[i + 1] <= '9') || s[i + 1] == '-')) ++i;
          // In "2>&1" the 1 is consumed and the redirect set by '>' is undone.
          if (i > from) {
            wantRedirect = false;
          } else {
            maybeDup = true;
          }
        } else {
          endSegment();
        }
        break;
      case '<':
        endWord();
        // A here-string's text, like a file read with '<', stays a plain word.
        if (s.substr(i, 3) == "<<<") {
          i += 2;
        } else if (s.substr(i, 2) == "<<") {
          i += 1;
          if (i + 1 < s.size() && s[i + 1] == '-') ++i;
          wantDelim = true;
        }
        break;
      case '>':
        // Drops a descriptor number, as the 2 in "2>/dev/null".
        if (started && !word.empty() && word.find_first_not_of("0123456789") == std::string::npos) {
          word.clear();
          started = false;
        }
        endWord();
        wantRedirect = true;
        if (i + 1 < s.size() && (s[i + 1] == '>' || s[i + 1] == '|')) ++i;
        break;
      case '\\':
        // As the shell reads it: the next character stands for itself, and
        // a line break after it joins the lines.
        if (i + 1 < s.size() && s[i + 1] == '\n') {
          ++i;
        } else {
          word += i + 1 < s.size() ? s[++i] : c;
          started = true;
        }
        break;
      default:
        word += c;
        started = true;
    }
  }
  endSegment();
  // The null devices of Unix, PowerShell and cmd write no file.
  for (auto& seg : segs) {
    std::erase_if(seg.redirects, [](const std::string& r) {
      return r == "/dev/null" || format::EqualFold(r, "$null") || format::EqualFold(r, "nul");
    });
  }
  return segs;
}

}  // namespace localskills
