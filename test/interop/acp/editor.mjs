// An editor built on the official ACP SDK's client app. Prints one JSON
// summary of what it saw; every line the agent wrote is checked against the
// SDK's schemas ("invalid" lists what failed).
//
//   node editor.mjs CONFIG.json
// CONFIG: {"node_modules", "bin", "env", "mode", ...}
//
// mode "editor": starts `BIN acp` signed out and runs a whole session:
//   initialize; session/new (refused: signed out); authenticate; session/new;
//   prompts "Do it" and "More"; session/set_config_option to an agent that is
//   not listed (refused), then to the other agent;
//   prompt "What changed?"; session/load of the session in a second `BIN acp`;
//   prompt "Long job", cancelled with session/cancel once a text chunk came.
//   Permission requests whose toolCallId is in "answers" get that option;
//   the others wait until the agent withdraws them.
// mode "run": for each of "cases" ({"args", "env", "prompt", "term"}) starts
//   `BIN acp run ARGS...`, opens a session, sends the prompt and, with "term",
//   sends SIGTERM to acp run once the answer came.
import fs from "node:fs";
import { spawn } from "node:child_process";
import { loadSDK, checkedStream, exited, waitFor } from "./sdk.mjs";

const cfg = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const sdk = await loadSDK(cfg.node_modules);
const { acp } = sdk;
const invalid = [];

// One agent process with an SDK client app connected to it.
class Peer {
  constructor(args, env, answers = {}, name = args.join(" ")) {
    this.child = spawn(cfg.bin, args, { env: { ...cfg.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
    this.stderr = "";
    this.child.stderr.on("data", (d) => (this.stderr += d));
    this.child.stdin.on("error", () => {}); // an agent that is gone: its exit says why
    this.updates = []; // {sessionId, update} in arrival order
    this.asked = []; // permission requests: {toolCall, options, answer}
    const { stream, stats } = checkedStream(sdk, this.child, invalid, name);
    this.stats = stats;
    const app = acp
      .client({ name: "tolvane-interop" })
      .onNotification(acp.methods.client.session.update, ({ params }) => {
        this.updates.push(params);
      })
      .onRequest(acp.methods.client.session.requestPermission, async ({ params, signal }) => {
        const seen = { toolCall: params.toolCall, options: params.options, answer: null };
        this.asked.push(seen);
        const chosen = answers[params.toolCall.toolCallId];
        if (chosen) {
          seen.answer = chosen;
          return { outcome: { outcome: "selected", optionId: chosen } };
        }
        if (!signal.aborted) await new Promise((resolve) => signal.addEventListener("abort", resolve, { once: true }));
        seen.answer = "withdrawn";
        return { outcome: { outcome: "cancelled" } };
      });
    this.conn = app.connect(stream);
    this.agent = this.conn.agent;
  }

  // The error of a refused request as {code, message}; the result otherwise.
  async call(method, params) {
    try {
      return { result: await this.agent.request(method, params) };
    } catch (e) {
      return { error: { code: e.code ?? null, message: e.message } };
    }
  }

  // A prompt and the updates that came while it ran.
  async prompt(sessionId, text, whileRunning) {
    const from = this.updates.length;
    const answer = this.call(acp.methods.agent.session.prompt, { sessionId, prompt: [{ type: "text", text }] });
    if (whileRunning) await whileRunning(from);
    const got = await answer;
    const updates = this.updates.slice(from);
    return {
      ...got,
      sessions: [...new Set(updates.map((u) => u.sessionId))],
      updates: updates.map((u) => u.update),
    };
  }

  async close() {
    this.child.stdin.end();
    const end = await exited(this.child, 30000);
    this.conn.close();
    return { ...end, stderr: this.stderr, lines: this.stats.lines };
  }
}

const initParams = { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} };

async function editor() {
  const out = {};
  const ed = new Peer(["acp"], {}, cfg.answers || {});
  out.initialize = await ed.call(acp.methods.agent.initialize, initParams);
  out.signedOut = await ed.call(acp.methods.agent.session.new, { cwd: "/", mcpServers: [] });
  out.authenticate = await ed.call(acp.methods.agent.authenticate, { methodId: "tolvane-login" });
  out.session = await ed.call(acp.methods.agent.session.new, { cwd: "/", mcpServers: [] });
  const sid = out.session.result.sessionId;
  out.turns = [];
  out.turns.push(await ed.prompt(sid, "Do it"));
  out.turns.push(await ed.prompt(sid, "More"));

  const agentOption = out.session.result.configOptions.find((o) => o.id === "agent");
  const other = agentOption.options.find((o) => o.value !== agentOption.currentValue).value;
  out.notAnAgent = await ed.call(acp.methods.agent.session.setConfigOption, {
    sessionId: sid,
    configId: "agent",
    value: "nobody",
  });
  out.switched = await ed.call(acp.methods.agent.session.setConfigOption, {
    sessionId: sid,
    configId: "agent",
    value: other,
  });
  out.turns.push(await ed.prompt(sid, "What changed?"));

  // A second editor opens the same session while the first stays.
  const second = new Peer(["acp"], {}, {}, "second acp");
  const from = second.updates.length;
  out.load = {
    initialize: await second.call(acp.methods.agent.initialize, initParams),
    ...(await second.call(acp.methods.agent.session.load, { sessionId: sid, cwd: "/", mcpServers: [] })),
  };
  out.load.updates = second.updates.slice(from).map((u) => u.update);
  out.load.asked = second.asked;
  out.load.exit = await second.close();

  out.turns.push(
    await ed.prompt(sid, "Long job", async (mark) => {
      await waitFor(() => ed.updates.slice(mark).some((u) => u.update.sessionUpdate === "agent_message_chunk"), 30000);
      await ed.agent.notify(acp.methods.agent.session.cancel, { sessionId: sid });
    }),
  );
  out.asked = ed.asked;
  out.exit = await ed.close();
  return out;
}

async function run() {
  const out = [];
  for (const c of cfg.cases) {
    const peer = new Peer(["acp", "run", ...c.args], c.env || {});
    const got = { initialize: await peer.call(acp.methods.agent.initialize, initParams) };
    got.session = await peer.call(acp.methods.agent.session.new, { cwd: "/", mcpServers: [] });
    if (got.session.result) {
      const turn = await peer.prompt(got.session.result.sessionId, c.prompt || "report");
      got.prompt = turn.result || turn.error;
      got.text = turn.updates
        .filter((u) => u.sessionUpdate === "agent_message_chunk")
        .map((u) => u.content.text)
        .join("");
    }
    if (c.term) {
      const marks = peer.updates.length;
      peer.child.kill("SIGTERM");
      await waitFor(() => peer.updates.length > marks, 10000);
      got.afterTerm = peer.updates.slice(marks).map((u) => u.update.content?.text);
    }
    got.exit = await peer.close();
    out.push(got);
  }
  return out;
}

let summary;
try {
  summary = cfg.mode === "run" ? { cases: await run() } : await editor();
} catch (e) {
  summary = { failed: String(e && e.stack ? e.stack : e) };
}
summary.invalid = invalid;
process.stdout.write(JSON.stringify(summary) + "\n");
process.exit(0);
