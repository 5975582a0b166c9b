// A small agent built on the official ACP SDK's agent app, for acp run.
// TOLVANE_ACP_SDK names the node_modules folder holding the SDK.
//
// A prompt "report" is answered with a text chunk: the JSON of its arguments
// and of every environment entry of the model variables, as the process got
// them (duplicates too). "exit N" exits with N; "kill" kills itself.
// On SIGTERM it says so in a text chunk and exits 7.
import fs from "node:fs";
import { Readable, Writable } from "node:stream";
import { loadSDK, sleep } from "./sdk.mjs";

const { acp } = await loadSDK(process.env.TOLVANE_ACP_SDK);
const names = ["GOOGLE_GEMINI_BASE_URL", "GEMINI_API_KEY", "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "MY_URL"];

function report() {
  // Entries as execve handed them: a second entry of one name would show.
  const env = fs
    .readFileSync("/proc/self/environ", "utf8")
    .split("\0")
    .filter((e) => names.includes(e.slice(0, e.indexOf("="))))
    .sort();
  return { argv: process.argv.slice(2), env };
}

const text = (sessionId, t) => ({
  sessionId,
  update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } },
});

let session = "";
const app = acp
  .agent({ name: "sdk-agent" })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: {},
    agentInfo: { name: "sdk-agent", version: "1.0.0" },
  }))
  .onRequest(acp.methods.agent.session.new, () => {
    session = "sdk-session-1";
    return { sessionId: session };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const said = params.prompt.map((b) => (b.type === "text" ? b.text : "")).join("");
    if (said === "kill") process.kill(process.pid, "SIGKILL");
    const exit = /^exit (\d+)$/.exec(said);
    if (exit) process.exit(Number(exit[1]));
    await client.notify(acp.methods.client.session.update, text(params.sessionId, JSON.stringify(report())));
    return { stopReason: "end_turn" };
  });

const conn = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));

process.on("SIGTERM", async () => {
  process.exitCode = 7;
  await conn.client.notify(acp.methods.client.session.update, text(session, "got SIGTERM"));
  await sleep(200); // the line leaves through the stream first
  process.exit();
});

await conn.closed;
process.exit();
