// Stand-in for macOS's /bin/launchctl with the jobs kept in a file. It knows
// the calls the program makes:
//   bootout gui/UID/LABEL          unloads; "No such process" (3) when absent
//   bootstrap gui/UID PLIST        loads the job file's Label and program;
//                                  "Input/output error" (5) when loaded
//   print gui/UID/LABEL            describes a loaded job with its program;
//                                  "Could not find service" (113) otherwise
//   kickstart -k gui/UID/LABEL     restarts a loaded job
// State folder: $TOLVANE_STANDIN_STATE, else the folder of the path it was
// started as. In it:
//   launchctl-calls.log    each call's arguments joined by tabs
//   launchctl-jobs.json    {"gui/UID/LABEL": {"program": P, "path": PLIST}}
//   launchctl-script.json  {"SUBCOMMAND": [{"exit": N, "out": T, "err": T}]}:
//                          each call of that subcommand takes (and removes)
//                          the first answer instead of acting; when none is
//                          left it acts as above
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "standin_common.h"

namespace {

std::string g_state;

std::string StatePath(const char* name) { return g_state + "/" + name; }

nlohmann::json Load(const char* name) {
  nlohmann::json j = nlohmann::json::parse(standin::Read(StatePath(name)), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

void Save(const char* name, const nlohmann::json& j) { standin::Replace(StatePath(name), j.dump(2)); }

std::string Unescape(std::string s) {
  const std::pair<const char*, const char*> refs[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&#34;", "\""}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : refs) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::string(to).size()) {
      s.replace(at, std::string(from).size(), to);
    }
  }
  return s;
}

// The text of the first <string> after `key` in a property list.
std::string After(const std::string& plist, const std::string& key) {
  size_t at = plist.find("<key>" + key + "</key>");
  if (at == std::string::npos) return "";
  size_t open = plist.find("<string>", at);
  size_t close = plist.find("</string>", open);
  if (open == std::string::npos || close == std::string::npos) return "";
  open += 8;
  return Unescape(plist.substr(open, close - open));
}

int NotFound(const std::string& target) {
  size_t slash = target.rfind('/');
  std::cerr << "Could not find service \"" << target.substr(slash + 1) << "\" in domain for user gui: "
            << target.substr(4, slash == std::string::npos ? 0 : slash - 4) << "\n";
  return 113;
}

int Act(const std::vector<std::string>& args) {
  const std::string& sub = args[0];
  nlohmann::json jobs = Load("launchctl-jobs.json");
  if (sub == "bootout" && args.size() == 2) {
    if (!jobs.contains(args[1])) {
      std::cerr << "Boot-out failed: 3: No such process\n";
      return 3;
    }
    jobs.erase(args[1]);
    Save("launchctl-jobs.json", jobs);
    return 0;
  }
  if (sub == "bootstrap" && args.size() == 3) {
    std::string plist = standin::Read(args[2]);
    std::string label = After(plist, "Label"), program = After(plist, "ProgramArguments");
    if (label.empty() || program.empty()) {
      std::cerr << "Bootstrap failed: 5: Input/output error\n";
      return 5;
    }
    std::string target = args[1] + "/" + label;
    if (jobs.contains(target)) {
      std::cerr << "Bootstrap failed: 5: Input/output error\n";
      return 5;
    }
    jobs[target] = {{"program", program}, {"path", args[2]}};
    Save("launchctl-jobs.json", jobs);
    return 0;
  }
  if (sub == "print" && args.size() == 2) {
    if (!jobs.contains(args[1])) return NotFound(args[1]);
    const auto& j = jobs[args[1]];
    std::cout << args[1] << " = {\n\tactive count = 1\n\tpath = " << j.value("path", "")
              << "\n\ttype = LaunchAgent\n\tstate = running\n\n\tprogram = " << j.value("program", "")
              << "\n\targuments = {\n\t\t" << j.value("program", "") << "\n\t\tagent\n\t}\n}\n";
    return 0;
  }
  if (sub == "kickstart" && args.size() == 3 && args[1] == "-k") {
    return jobs.contains(args[2]) ? 0 : NotFound(args[2]);
  }
  std::cerr << "Unrecognized subcommand: " << sub << "\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  g_state = standin::Env("TOLVANE_STANDIN_STATE");
  if (g_state.empty()) g_state = standin::InvokedDir(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  // One call at a time sees and changes the files.
  int fd = open(StatePath("launchctl.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) flock(fd, LOCK_EX);
  standin::AppendLine(StatePath("launchctl-calls.log"), standin::JoinTabs(args));
  if (args.empty()) {
    std::cerr << "usage: launchctl <subcommand> ...\n";
    return 64;
  }
  nlohmann::json script = Load("launchctl-script.json");
  if (script.contains(args[0]) && script[args[0]].is_array() && !script[args[0]].empty()) {
    nlohmann::json answer = script[args[0]][0];
    script[args[0]].erase(0);
    Save("launchctl-script.json", script);
    std::cout << answer.value("out", "");
    std::cerr << answer.value("err", "");
    return answer.value("exit", 0);
  }
  return Act(args);
}
