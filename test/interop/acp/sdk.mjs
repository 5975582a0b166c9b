// The ACP SDK, loaded from an installed node_modules folder, and a tap that
// checks every line a peer writes against the SDK's own wire schemas (the
// client app only logs and repairs an invalid update, so it cannot be the
// judge).
import path from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import { Readable, Writable } from "node:stream";

export async function loadSDK(nodeModules) {
  const entry = createRequire(nodeModules + "/").resolve("@agentclientprotocol/sdk");
  const acp = await import(pathToFileURL(entry));
  // The zod schemas the SDK's connection validates with (not exported by name).
  const z = await import(pathToFileURL(path.join(path.dirname(entry), "..", "schema", "zod.gen.js")));
  checkTheCheck(z);
  return { acp, z };
}

// A check that lets anything through would pass every test: it must take a
// good update and find each kind of fault in bad ones.
function checkTheCheck(z) {
  const update = (u) => ({ sessionId: "s", update: u });
  const text = { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "x" } };
  const bad = [
    { ...text, extra: 1 }, // a member the schema does not know
    { sessionUpdate: "tool_call_update", toolCallId: "t", status: "done" }, // replaced by a default
    { sessionUpdate: "plan", entries: [{ content: "x" }] }, // rejected
  ];
  if (check(z.zSessionNotification, update(text), "good").length !== 0) throw new Error("the schema check refuses a good update");
  for (const b of bad) {
    if (check(z.zSessionNotification, update(b), "bad").length === 0) {
      throw new Error(`the schema check lets through ${JSON.stringify(b)}`);
    }
  }
}

// What `parsed` lost or changed of `input`: a member the schema does not
// know (dropped by parsing), an item skipped, a value replaced by a default.
function lost(input, parsed, where, out) {
  if (Array.isArray(input)) {
    if (!Array.isArray(parsed) || parsed.length !== input.length) {
      out.push(`${where}: items were skipped`);
      return;
    }
    input.forEach((v, i) => lost(v, parsed[i], `${where}[${i}]`, out));
    return;
  }
  if (input !== null && typeof input === "object") {
    if (parsed === null || typeof parsed !== "object") {
      out.push(`${where}: replaced by ${JSON.stringify(parsed)}`);
      return;
    }
    for (const k of Object.keys(input)) {
      // An auth method's "type" is the schema's discriminator; "agent" is its
      // default variant, whose object form does not list the member.
      if (k === "type" && input[k] === "agent" && /\.authMethods\[\d+\]$/.test(where)) continue;
      if (!(k in parsed)) {
        out.push(`${where}.${k}: not a member the schema knows`);
      } else {
        lost(input[k], parsed[k], `${where}.${k}`, out);
      }
    }
    return;
  }
  if (input !== parsed) out.push(`${where}: ${JSON.stringify(input)} read as ${JSON.stringify(parsed)}`);
}

// Problems of `value` against `schema`, none when the SDK reads it whole.
export function check(schema, value, where) {
  const r = schema.safeParse(value);
  if (!r.success) return [`${where}: ${JSON.stringify(r.error.issues)}`];
  const out = [];
  lost(value, r.data, where, out);
  return out;
}

function splitLines(onLine) {
  let buf = "";
  const dec = new TextDecoder();
  return new TransformStream({
    transform(chunk, ctl) {
      buf += dec.decode(chunk, { stream: true });
      let nl;
      while ((nl = buf.indexOf("\n")) >= 0) {
        onLine(buf.slice(0, nl));
        buf = buf.slice(nl + 1);
      }
      ctl.enqueue(chunk);
    },
    flush() {
      if (buf !== "") onLine(buf);
    },
  });
}

// An ndJsonStream to an agent's standard input and output that checks every
// line the agent writes. Problems go to `invalid`, each naming the agent by
// `name`; `stats.lines` counts the agent's lines.
export function checkedStream(sdk, child, invalid, name) {
  const { acp, z } = sdk;
  const sent = new Map(); // our request ids (as JSON) -> method
  const answers = {
    initialize: z.zInitializeResponse,
    authenticate: z.zAuthenticateResponse,
    "session/new": z.zNewSessionResponse,
    "session/load": z.zLoadSessionResponse,
    "session/set_config_option": z.zSetSessionConfigOptionResponse,
    "session/prompt": z.zPromptResponse,
  };
  const requests = { "session/request_permission": z.zRequestPermissionRequest };
  const notifications = { "session/update": z.zSessionNotification, "$/cancel_request": z.zCancelRequestNotification };
  const stats = { lines: 0 };

  const theirs = (line) => {
    stats.lines++;
    const where = `${name} line ${stats.lines}`;
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      invalid.push(`${where}: not JSON: ${line.slice(0, 200)}`);
      return;
    }
    if (m === null || typeof m !== "object" || Array.isArray(m) || m.jsonrpc !== "2.0") {
      invalid.push(`${where}: not a JSON-RPC 2.0 message: ${line.slice(0, 200)}`);
      return;
    }
    if (typeof m.method === "string") {
      const table = "id" in m ? requests : notifications;
      const schema = table[m.method];
      if (!schema) {
        invalid.push(`${where}: unexpected ${"id" in m ? "request" : "notification"} ${m.method}`);
        return;
      }
      invalid.push(...check(schema, m.params, `${where} ${m.method}`));
      return;
    }
    const method = sent.get(JSON.stringify(m.id));
    if (method === undefined) {
      invalid.push(`${where}: an answer to no request of ours (id ${JSON.stringify(m.id)})`);
      return;
    }
    sent.delete(JSON.stringify(m.id));
    if ("error" in m) {
      if ("result" in m) invalid.push(`${where}: both result and error`);
      invalid.push(...check(z.zError, m.error, `${where} ${method} error`));
    } else if (answers[method]) {
      invalid.push(...check(answers[method], m.result, `${where} ${method} result`));
    } else {
      invalid.push(`${where}: an answer to ${method}, which it should not be asked`);
    }
  };
  const ours = (line) => {
    const m = JSON.parse(line);
    if (typeof m.method === "string" && "id" in m) sent.set(JSON.stringify(m.id), m.method);
  };

  const input = Readable.toWeb(child.stdout).pipeThrough(splitLines(theirs));
  const out = splitLines(ours);
  out.readable.pipeTo(Writable.toWeb(child.stdin)).catch(() => {});
  return { stream: acp.ndJsonStream(out.writable, input), stats };
}

// The exit code of a child, or 128 + its signal's number.
export function exited(child, ms) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      resolve({ code: child.exitCode, signal: child.signalCode });
      return;
    }
    const t = setTimeout(() => resolve({ code: null, signal: "timeout" }), ms);
    child.once("exit", (code, signal) => {
      clearTimeout(t);
      resolve({ code, signal });
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(pred, ms) {
  const end = Date.now() + ms;
  while (!pred() && Date.now() < end) await sleep(10);
  return pred();
}
