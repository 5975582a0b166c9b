// The slash commands the terminal session answers on this computer, and
// the commands of Claude Code's own terminal that mean nothing here.
#include <algorithm>
#include <functional>
#include <set>

#include "internal/buildinfo/buildinfo.h"
#include "internal/terminal/claude.h"
#include "internal/terminal/term.h"
#include "internal/cloud/text.h"
#include "internal/format/format.h"

namespace terminal {
namespace {

// The binary's own name, so the commands a message suggests match how the tool is run.
std::string name() { return std::string(buildinfo::BinaryName()); }

// name is matched without its slash; args is only shown in the menu; run returns 0 to keep the
// session going or -1 to leave it.
struct localCommand {
  std::string name;
  std::string args;
  std::string what;
  std::function<int(runner&, const ctx::Context&, const std::string&)> run;
};

// Claude Code terminal commands without effect here, and what to do instead.
const std::map<std::string, std::string>& noEffect() {
  // Built once on first use; the keys are lowercase and carry no slash, matching how local()
  // normalizes the command. Being a map, it yields its names in sorted order for the menu.
  static const std::map<std::string, std::string> table = {
      {"login", "This session signs in with this computer's tolvane sign-in: " + name() + " login, or logout."},
      {"logout", "This session signs in with this computer's tolvane sign-in: " + name() + " logout."},
      {"config", "Your cloud agent's settings live on the agent in tolvane (/status shows its link)."},
      {"permissions", "What your cloud agent may do is set by your organization's rules in tolvane."},
      {"hooks", "Hooks run on your cloud agent as your organization set it up; they are not changed per session."},
      {"agents", "Agents live in tolvane; open the app to see and build them."},
      {"add-dir", "Send a folder with /upload; it lands in ./shared on your cloud agent."},
      {"ide",
       "The cloud session has no editor on this computer; pull the files back with /pull to open them here."},
      {"vim", "This terminal reads whole lines; there is no vim mode here."},
      {"terminal-setup", "Nothing to set up: this terminal reads whole lines."},
      {"keybindings", "This terminal reads whole lines; Ctrl-C stops a turn and Ctrl-D leaves."},
      {"theme", "This terminal follows your own terminal's colors."},
      {"statusline", "This terminal has no status line; /status shows the session."},
      {"doctor", "Your cloud agent is kept healthy by tolvane; " + name() + " status checks this computer's sign-in."},
      {"upgrade",
       "Claude Code on your cloud agent is kept current by tolvane; " + name() + " update updates this tool."},
      {"install-github-app", "Connect GitHub to your cloud agent from its tools in tolvane."},
      {"release-notes", "See what is new in tolvane's release notes."},
      {"export", "The whole session is a conversation in tolvane (/link); pull its files with /pull --session."},
      {"memory", "Your cloud agent's memory is in tolvane; ask it in a message to remember something."},
      {"resume",
       "Use /resume <session id> here, or " + name() + " claude -c to continue this folder's last session."},
  };
  return table;
}

// Every answer is indented two spaces and followed by a blank line.
void say(runner& r, const std::string& text) { r.t.printf("  %s\n\n", text); }

const std::vector<localCommand>& localCommands() {
  // The order of these rows is the order the menu shows, and local() runs the first row whose name
  // matches.
  static const std::vector<localCommand> rows = {
      {"help", "", "this list",
       [](runner& r, const ctx::Context& c, const std::string&) {
         r.menu(c);
         return 0;
       }},
      {"status", "", "who you are, your cloud agent and this session",
       [](runner& r, const ctx::Context&, const std::string&) {
         r.status();
         return 0;
       }},
      {"link", "", "the link to this session in tolvane",
       [](runner& r, const ctx::Context&, const std::string&) {
         r.link();
         return 0;
       }},
      {"mcp", "", "the MCP servers and tools your cloud agent has",
       [](runner& r, const ctx::Context& c, const std::string&) {
         r.tools(c);
         return 0;
       }},
      {"model", "", "which model the session uses",
       [](runner& r, const ctx::Context&, const std::string&) {
         say(r, "The model is set on your cloud agent in tolvane and every turn uses it; change it there " +
                    r.agentLink() + ".");
         return 0;
       }},
      {"cost", "", "where this session's usage is",
       [](runner& r, const ctx::Context&, const std::string&) {
         say(r, "Usage of every turn is recorded in tolvane: on the session's page " + r.sessionLink() +
                    ", and for admins under AI governance, Data access.");
         return 0;
       }},
      {"upload", "[folder]", "send a folder (default: this one) to ./shared on your cloud agent",
       [](runner& r, const ctx::Context& c, const std::string& arg) {
         // Any failure here prints a sentence and returns 0, so a failed or interrupted upload
         // never ends the session; the upload's status is discarded.
         std::string folder(format::Trim(arg));
         if (folder.empty()) folder = r.cwd;
         auto [abs, err] = absPath(folder);
         if (err) {
           say(r, err.Text());
           return 0;
         }
         (void)r.upload(c, abs, cloud::FolderName(abs));
         return 0;
       }},
      {"pull", "[name]", "bring a sent folder back here as <name>-cloud, as the cloud left it",
       [](runner& r, const ctx::Context& c, const std::string& arg) {
         std::string n(format::Trim(arg));
         // The default name is the working folder's own name, the same name /upload gives it, so
         // /upload and then /pull round-trip the folder.
         if (n.empty()) n = cloud::FolderName(r.cwd);
         (void)r.pull(c, n);
         return 0;
       }},
      {"resume", "<session id>", "continue another of your cloud sessions",
       [](runner& r, const ctx::Context&, const std::string& arg) {
         std::string id(format::Trim(arg));
         if (id.empty()) {
           // With no id this prints noEffect's resume sentence. Because local commands are checked
           // first, that table entry is never reached through local()'s noEffect branch.
           say(r, noEffect().at("resume"));
           return 0;
         }
         // The conversation is swapped and linked is reset, just as /new does.
         r.conversation = id;
         r.linked = false;
         say(r, "The next message continues session " + cloud::Printable(id) + ".");
         return 0;
       }},
      {"new", "", "start a new cloud session (the files on your cloud agent stay)",
       [](runner& r, const ctx::Context&, const std::string&) {
         // With no conversation, the next message starts a new session and sessionLink shows its
         // placeholder text.
         r.conversation.clear();
         r.linked = false;
         say(r, "The next message starts a new session.");
         return 0;
       }},
      {"exit", "", "leave (the session stays in tolvane); also Ctrl-D",
       [](runner& r, const ctx::Context&, const std::string&) {
         r.leaving();
         // -1 is the value local() passes up to end the session.
         return -1;
       }},
  };
  return rows;
}

void entry(runner& r, const std::string& key, const std::string& what) {
  // %-22s pads the key to 22 columns so the dimmed descriptions line up.
  r.t.printf("    %-22s %s\n", key, r.t.dim(what));
}

}  // namespace

// Only whole-line matches count: "exit!" and "/exit now" are not exits, while " QUIT " is.
bool isExit(std::string_view line) {
  const std::string l = format::Lower(format::Trim(line));
  return l == "exit" || l == "quit" || l == "/exit" || l == "/quit" || l == ":q";
}

std::vector<std::string> firstN(const std::vector<std::string>& list, size_t n) {
  // n is how many items are kept. A longer list gets its first n items plus one line counting the
  // rest, so 30 items with n = 25 give 26 lines.
  if (list.size() <= n) return list;
  std::vector<std::string> out(list.begin(), list.begin() + static_cast<long>(n));
  out.push_back(format::Sprintf("and %d more", static_cast<int>(list.size() - n)));
  return out;
}

// Keeps only the first line, trimmed. Up to 80 bytes it is returned unchanged; a longer line is
// cut to at most 77 bytes plus "...".
std::string oneLine(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  std::string line(format::Trim(first));
  if (line.size() <= 80) return line;
  // Cut at a character boundary: never half of a UTF-8 sequence.
  size_t cut = 77;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut) + "...";
}

std::pair<bool, int> runner::local(const ctx::Context& ctx, const std::string& line) {
  // Lines without a leading slash, and slash commands that are not found below, return false, so
  // the caller can send them on as messages.
  if (line.empty() || line[0] != '/') return {false, 0};
  std::string rest = line.substr(1);
  std::string cmd = rest, arg;
  // The split happens at the first space, and arg keeps everything after it. The command is
  // lowercased, but arg keeps its case.
  if (size_t sp = rest.find(' '); sp != std::string::npos) {
    cmd = rest.substr(0, sp);
    arg = rest.substr(sp + 1);
  }
  cmd = format::Lower(cmd);
  // A bare "/" or "/?" shows the menu.
  if (cmd.empty() || cmd == "?") cmd = "help";
  for (const auto& lc : localCommands()) {
    if (lc.name == cmd) return {true, lc.run(*this, ctx, arg)};
  }
  // The noEffect table is consulted only after the local commands, so a name in both tables runs
  // the local command.
  if (auto it = noEffect().find(cmd); it != noEffect().end()) {
    say(*this, "/" + cmd + " is part of Claude Code's own terminal and has no effect in a cloud session. " +
                   it->second);
    return {true, 0};
  }
  return {false, 0};
}

void runner::leaving() {
  if (!conversation.empty()) {
    t.printf("%s\n", t.dim("  Left. The session stays on your cloud agent; continue it here with: " + name() +
                           " claude -c"));
  } else {
    t.printf("%s\n", t.dim("  Left."));
  }
}

std::string runner::sessionLink() const {
  // There are three cases: no conversation yet, a conversation without a URL base, where only its
  // id is shown, and a full link.
  if (conversation.empty()) return "(it gets a link with its first message)";
  if (session.ConversationURL.empty()) return "(session " + cloud::Printable(conversation) + ")";
  return cloud::Printable(session.Link(conversation));
}

std::string runner::agentLink() const {
  // Trailing slashes are stripped from AppURL so that joining it with the agent id gives exactly
  // one slash.
  if (session.AppURL.empty() || session.AgentID.empty()) return "(open your cloud agent in the tolvane app)";
  std::string_view app = session.AppURL;
  while (!app.empty() && app.back() == '/') app.remove_suffix(1);
  return cloud::Printable(std::string(app) + "/" + session.AgentID);
}

void runner::link() { say(*this, sessionLink()); }

void runner::status() {
  std::vector<std::string> lines = {
      "Signed in as " + (email.empty() ? std::string("you") : email) + " through " + gateway,
      "Cloud agent: " +
          (session.AgentName.empty() ? std::string("your cloud Claude Code") : cloud::Printable(session.AgentName)) +
          "  " + agentLink(),
      "This session: " + sessionLink(),
      "This folder: " + cwd + " (send it with /upload; it lands in ./shared/" + cloud::FolderName(cwd) + ")",
  };
  // Joining with a newline and two spaces keeps every line under say's two-space indent.
  say(*this, format::JoinWords(lines, "\n  "));
}

void runner::tools(const ctx::Context& ctx) {
  // If the listing fails, the answer falls back to pointing at the agent's page.
  auto [cmds, err] = c.ListCommands(ctx);
  if (err) {
    say(*this, "Your cloud agent uses the MCP servers and tools attached to it in tolvane: " + agentLink() + ".");
    return;
  }
  std::vector<std::string> lines;
  if (cmds.MCPServers.empty()) {
    lines.push_back("MCP servers: none attached");
  } else {
    lines.push_back("MCP servers: " + cloud::Printable(format::JoinWords(cmds.MCPServers, ", ")));
  }
  if (!cmds.Tools.empty()) {
    // The count shows every tool, while the list shows the first 25 and then "and N more".
    lines.push_back(format::Sprintf("Tools (%d): %s", static_cast<int>(cmds.Tools.size()),
                                    cloud::Printable(format::JoinWords(firstN(cmds.Tools, 25), ", "))));
  }
  lines.push_back("Add or remove them on your cloud agent in tolvane: " +
                  (cmds.AgentURL.empty() ? agentLink() : cloud::Printable(cmds.AgentURL)));
  say(*this, format::JoinWords(lines, "\n  "));
}

// Local commands come first. The cloud's list is then split three ways: unavailable commands join
// the no-effect names, skills get their own section, and the rest are cloud commands.
void runner::menu(const ctx::Context& ctx) {
  t.printf("  %s\n", "In this terminal:");
  for (const auto& lc : localCommands()) {
    entry(*this, std::string(format::Trim("/" + lc.name + " " + lc.args)), lc.what);
  }
  auto [cmds, err] = c.ListCommands(ctx);
  std::vector<cloud::Command> unavailable, skills, cloudCmds;
  if (!err) {
    for (const auto& cmd : cmds.List) {
      if (!cmd.Available) {
        unavailable.push_back(cmd);
      } else if (cmd.Kind == "skill") {
        skills.push_back(cmd);
      } else {
        cloudCmds.push_back(cmd);
      }
    }
  }
  auto key = [](const cloud::Command& cmd) {
    return cloud::Printable(std::string(format::Trim(cmd.Name + " " + cmd.Args)));
  };
  t.printf("\n  %s\n", "Run on your cloud agent:");
  bool any = false;
  for (const auto& cmd : cloudCmds) {
    // The cloud's /help is left out because the local /help is this menu.
    if (cmd.Name == "/help") continue;
    entry(*this, key(cmd), cloud::Printable(cmd.Description));
    any = true;
  }
  if (!any) {
    entry(*this, "/clear [message]", "start a fresh Claude Code session; the files stay");
    entry(*this, "/plan <goal>", "a read-only planning turn that answers with a plan");
  }
  if (!skills.empty()) {
    t.printf("\n  %s\n", "Skills on your cloud agent:");
    for (const auto& cmd : skills) entry(*this, key(cmd), cloud::Printable(oneLine(cmd.Description)));
  } else if (err) {
    t.printf("\n  %s\n", "Skills on your cloud agent:");
    entry(*this, "/<skill> [arguments]", "run a skill installed on your cloud agent");
  }
  // The set removes duplicates and sorts the names, so a command that is both unavailable on the
  // cloud and in noEffect is listed once.
  std::set<std::string> names;
  for (const auto& [n, sentence] : noEffect()) names.insert("/" + n);
  for (const auto& cmd : unavailable) names.insert(cloud::Printable(cmd.Name));
  std::vector<std::string> sorted(names.begin(), names.end());
  t.printf("\n  %s\n    %s\n\n", "Claude Code terminal commands with no effect here (each says what to do instead):",
           t.dim(format::JoinWords(sorted, " ")));
  t.printf("  %s\n\n", t.dim("Anything else you type is a message to Claude Code on your cloud agent."));
}

}  // namespace terminal
