// Stand-in for macOS's `defaults` tool in tests:
//   defaults read PATH KEY
// reads PATH.plist (an XML property list whose top level is a dict) and
// prints the key's value: strings as they are, booleans as 1 or 0, integers
// and reals as written. A missing file or key exits 1, like the real tool.
// Every call is appended, arguments joined by tabs, to defaults-calls.log in
// the folder named by TOLVANE_STANDIN_STATE, else beside this program.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "standin_common.h"

namespace {

std::string StateDir(const char* argv0) {
  std::string s = standin::Env("TOLVANE_STANDIN_STATE");
  return s.empty() ? standin::InvokedDir(argv0) : s;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string::npos) {
      out.push_back(s[i]);
      continue;
    }
    std::string ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out.push_back('&');
    else if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (!ent.empty() && ent[0] == '#') {
      long cp = ent.size() > 1 && ent[1] == 'x' ? std::strtol(ent.c_str() + 2, nullptr, 16)
                                                : std::strtol(ent.c_str() + 1, nullptr, 10);
      if (cp < 0x80) out.push_back(static_cast<char>(cp));
      else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      } else {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      }
    } else {
      out += "&" + ent + ";";
    }
    i = semi;
  }
  return out;
}

// A tiny reader for the top-level dict of an XML property list.
class Plist {
 public:
  explicit Plist(std::string text) : s_(std::move(text)) {}

  // Finds `key` in the top-level dict; fills `out` with its printed form.
  bool Lookup(const std::string& key, std::string& out) {
    size_t dict = s_.find("<dict>");
    if (dict == std::string::npos) return false;
    pos_ = dict + 6;
    int depth = 0;
    while (true) {
      std::string tag = NextTag();
      if (tag.empty()) return false;
      if (tag == "dict" || tag == "array") ++depth;
      if (tag == "/dict" || tag == "/array") {
        if (depth == 0) return false;
        --depth;
        continue;
      }
      if (depth != 0 || tag != "key") continue;
      size_t end = s_.find("</key>", pos_);
      if (end == std::string::npos) return false;
      std::string name = Unescape(s_.substr(pos_, end - pos_));
      pos_ = end + 6;
      if (name == key) return Value(out);
    }
  }

 private:
  // The name of the next tag ("key", "/dict", "true/"...), after skipping
  // comments and processing instructions.
  std::string NextTag() {
    while (true) {
      size_t lt = s_.find('<', pos_);
      if (lt == std::string::npos) return "";
      if (s_.compare(lt, 4, "<!--") == 0) {
        size_t e = s_.find("-->", lt);
        if (e == std::string::npos) return "";
        pos_ = e + 3;
        continue;
      }
      size_t gt = s_.find('>', lt);
      if (gt == std::string::npos) return "";
      pos_ = gt + 1;
      std::string tag = s_.substr(lt + 1, gt - lt - 1);
      if (!tag.empty() && (tag[0] == '?' || tag[0] == '!')) continue;
      return tag;
    }
  }

  bool Value(std::string& out) {
    std::string tag = NextTag();
    if (tag == "true/") { out = "1"; return true; }
    if (tag == "false/") { out = "0"; return true; }
    if (tag == "string/") { out = ""; return true; }
    if (tag == "string" || tag == "integer" || tag == "real" || tag == "date" || tag == "data") {
      size_t end = s_.find("</" + tag + ">", pos_);
      if (end == std::string::npos) return false;
      out = Unescape(s_.substr(pos_, end - pos_));
      return true;
    }
    if (tag == "dict" || tag == "array" || tag == "dict/" || tag == "array/") {
      out = tag[0] == 'd' ? "{\n}" : "(\n)";  // nested values are not needed here
      return true;
    }
    return false;
  }

  std::string s_;
  size_t pos_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  standin::AppendLine(StateDir(argv[0]) + "/defaults-calls.log",
                     standin::JoinTabs(std::vector<std::string>(argv + 1, argv + argc)));
  if (argc != 4 || std::string(argv[1]) != "read") {
    std::cerr << "defaults stand-in: only \"read PATH KEY\" is supported\n";
    return 2;
  }
  std::string domain = argv[2], key = argv[3];
  std::ifstream in(domain + ".plist", std::ios::binary);
  if (!in) {
    std::cerr << "Domain " << domain << " does not exist\n";
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string value;
  if (!Plist(ss.str()).Lookup(key, value)) {
    std::cerr << "\nThe domain/default pair of (" << domain << ", " << key << ") does not exist\n";
    return 1;
  }
  std::cout << value << "\n";
  return 0;
}
