// Drives mcp-bridge with the official MCP SDK: a Streamable HTTP server
// (HTTPS, the OAuth metadata and a token exchange, X-Tolvane-Token checked)
// and a stdio client that starts the bridge. Prints one JSON summary.
//
//   node bridge_check.mjs CONFIG.json
// CONFIG: {"node_modules", "host", "port", "cert", "key", "bin", "url", "env", "mode", "calls", "mcp_remote",
//          "bin_other", "paths"}
// mode "check" (default) runs the interop steps; "bench" times tools/call
// direct (a kept HTTPS connection), through the bridge and through
// mcp-remote when "mcp_remote" names its program.
import fs from "node:fs";
import https from "node:https";
import { createRequire } from "node:module";
import { randomUUID } from "node:crypto";
import { fork } from "node:child_process";

const cfg = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const req = createRequire(cfg.node_modules + "/");
const { McpServer } = req("@modelcontextprotocol/sdk/server/mcp.js");
const { StreamableHTTPServerTransport } = req("@modelcontextprotocol/sdk/server/streamableHttp.js");
const { Client } = req("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = req("@modelcontextprotocol/sdk/client/stdio.js");
const { StreamableHTTPClientTransport } = req("@modelcontextprotocol/sdk/client/streamableHttp.js");
const types = req("@modelcontextprotocol/sdk/types.js");
const z = req("zod");

const origin = `https://${cfg.host || "mcp.test"}:${cfg.port}`;
const issued = new Set();
const transports = {};
const seen = { gets: 0, deletes: 0, inits: [], forgot: 0, statuses404: 0, tokensChecked: 0, handshakes: 0, posts: 0, serverTimes: [] };

function makeServer() {
  const server = new McpServer({ name: "sdk-test", version: "1.0.0" }, { capabilities: { logging: {} } });
  server.registerTool("echo", { description: "echo", inputSchema: { text: z.string() } }, async ({ text }, extra) => {
    await extra.sendNotification({ method: "notifications/message", params: { level: "info", data: "echoing" } });
    return { content: [{ type: "text", text }] };
  });
  server.registerTool("announce", { description: "says the tools changed, on the server stream" }, async () => {
    setTimeout(() => server.sendToolListChanged(), 20);
    return { content: [{ type: "text", text: "ok" }] };
  });
  server.registerTool("forget", { description: "forgets every session" }, async () => {
    setTimeout(() => {
      for (const sid of Object.keys(transports)) delete transports[sid];
      seen.forgot++;
    }, 0);
    return { content: [{ type: "text", text: "forgotten" }] };
  });
  return server;
}

function json(res, status, body) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(body));
}

function readBody(r) {
  return new Promise((resolve) => {
    let data = "";
    r.on("data", (c) => (data += c));
    r.on("end", () => resolve(data));
  });
}

const httpsServer = https.createServer({ cert: fs.readFileSync(cfg.cert), key: fs.readFileSync(cfg.key) }, async (r, res) => {
  const url = new URL(r.url, origin);
  if (url.pathname === "/.well-known/oauth-protected-resource/mcp") {
    return json(res, 200, { resource: origin + "/mcp", authorization_servers: [origin] });
  }
  if (url.pathname === "/.well-known/oauth-authorization-server") {
    return json(res, 200, {
      issuer: origin,
      token_endpoint: origin + "/oauth/token",
      grant_types_supported: ["urn:ietf:params:oauth:grant-type:token-exchange"],
    });
  }
  if (url.pathname === "/oauth/token") {
    const form = new URLSearchParams(await readBody(r));
    if (form.get("grant_type") !== "urn:ietf:params:oauth:grant-type:token-exchange" || !form.get("subject_token")) {
      return json(res, 400, { error: "invalid_grant" });
    }
    const token = "sdk_" + randomUUID();
    issued.add(token);
    return json(res, 200, { access_token: token, token_type: "Bearer", expires_in: 300 });
  }
  if (url.pathname !== "/mcp") return json(res, 404, {});
  if (!issued.has(r.headers["x-tolvane-token"])) return json(res, 401, { error: "invalid_token" });
  seen.tokensChecked++;
  if (r.method === "GET") seen.gets++;
  if (r.method === "POST") {
    seen.posts++;
    const t0 = process.hrtime.bigint();
    res.on("finish", () => seen.serverTimes.push(Number(process.hrtime.bigint() - t0) / 1e6));
  }
  if (r.method === "DELETE") seen.deletes++;
  const sid = r.headers["mcp-session-id"];
  if (sid && transports[sid]) return transports[sid].handleRequest(r, res);
  if (sid) {
    seen.statuses404++;
    return json(res, 404, { jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null });
  }
  if (r.method === "POST") {
    const body = JSON.parse(await readBody(r));
    if (types.isInitializeRequest(body)) {
      seen.inits.push(body.id);
      const t = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => {
          transports[id] = t;
        },
      });
      await makeServer().connect(t);
      return t.handleRequest(r, res, body);
    }
  }
  return json(res, 400, { jsonrpc: "2.0", error: { code: -32000, message: "no session" }, id: null });
});

httpsServer.on("secureConnection", () => seen.handshakes++);
// Idle connections stay open while the other paths take their turns.
httpsServer.keepAliveTimeout = 120000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(pred, ms) {
  const end = Date.now() + ms;
  while (!pred() && Date.now() < end) await sleep(10);
  return pred();
}

function bridgeClient(command, args) {
  return new StdioClientTransport({ command, args, env: cfg.env, stderr: "pipe" });
}

async function check() {
  const transport = bridgeClient(cfg.bin, ["mcp-bridge", "--url", cfg.url]);
  let stderr = "";
  transport.stderr?.on("data", (d) => (stderr += d));
  const client = new Client({ name: "interop-client", version: "1.0.0" });
  let logs = 0;
  let listChanged = 0;
  client.setNotificationHandler(types.LoggingMessageNotificationSchema, () => logs++);
  client.setNotificationHandler(types.ToolListChangedNotificationSchema, () => listChanged++);
  const out = {};
  await client.connect(transport);
  out.server = client.getServerVersion()?.name;
  out.tools = (await client.listTools()).tools.map((t) => t.name).sort();
  out.echo = (await client.callTool({ name: "echo", arguments: { text: "hello" } })).content[0].text;
  out.postStreamNotifications = logs;
  out.getOpened = await waitFor(() => seen.gets > 0, 10000);
  await sleep(200);
  await client.callTool({ name: "announce", arguments: {} });
  out.listChanged = (await waitFor(() => listChanged > 0, 10000)) ? listChanged : 0;
  await client.callTool({ name: "forget", arguments: {} });
  await waitFor(() => seen.forgot > 0, 2000);
  out.afterLoss = (await client.callTool({ name: "echo", arguments: { text: "again" } })).content[0].text;
  await client.close();
  out.deleted = await waitFor(() => seen.deletes > 0, 10000);
  out.inits = seen.inits;
  out.lost = seen.statuses404;
  out.stderr = stderr;
  return out;
}

function stats(times) {
  const s = [...times].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], p99: s[Math.floor(s.length * 0.99)] };
}

// The benchmark's server runs in a process of its own, so that no client's
// work shares its event loop: a child of this script, asked over IPC.
let serverProcess;
function askServer(what) {
  return new Promise((resolve) => {
    serverProcess.once("message", resolve);
    serverProcess.send(what);
  });
}

// Times `n` calls of one path into `into`, with the TLS handshakes and POSTs
// the server saw meanwhile (a path that opens a connection per call shows
// it) and the server's own time per POST, from its arrival to the answer's
// last byte.
async function timeCalls(client, n, into) {
  await askServer("reset");
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await client.callTool({ name: "echo", arguments: { text: "x" } });
    into.times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const counts = await askServer("counts");
  into.server.push(...counts.serverTimes);
  into.handshakes += counts.handshakes;
  into.posts += counts.posts;
}

async function bench() {
  const n = cfg.calls || 2000;
  const want = (path) => !cfg.paths || cfg.paths.includes(path);
  const tokenRes = await fetch(origin + "/oauth/token", {
    method: "POST",
    body: new URLSearchParams({ grant_type: "urn:ietf:params:oauth:grant-type:token-exchange", subject_token: "x" }),
  });
  const token = (await tokenRes.json()).access_token;
  // Direct: the SDK's own HTTP client with a token, over a kept connection.
  const paths = {
    direct: () => new StreamableHTTPClientTransport(new URL(cfg.url), { requestInit: { headers: { "X-Tolvane-Token": token } } }),
    bridge: () => bridgeClient(cfg.bin, ["mcp-bridge", "--url", cfg.url]),
    // Another build of the program, to compare two builds in one run.
    bridge_other: () => bridgeClient(cfg.bin_other, ["mcp-bridge", "--url", cfg.url]),
    mcp_remote: () =>
      bridgeClient(cfg.mcp_remote, [cfg.url, "--header", `X-Tolvane-Token:${token}`, "--transport", "http-only"]),
  };
  const clients = {};
  const results = {};
  for (const [name, transport] of Object.entries(paths)) {
    if (name !== "direct" && !want(name)) continue;
    if (name === "mcp_remote" && !cfg.mcp_remote) continue;
    if (name === "bridge_other" && !cfg.bin_other) continue;
    clients[name] = new Client({ name, version: "1" });
    await clients[name].connect(transport());
    for (let i = 0; i < 100; i++) await clients[name].callTool({ name: "echo", arguments: { text: "warm" } });
    results[name] = { times: [], server: [], handshakes: 0, posts: 0 };
  }
  // The paths take turns in rounds, so that the machine's changing load
  // falls on all of them alike.
  const rounds = 20;
  for (let r = 0; r < rounds; r++) {
    for (const name of Object.keys(clients)) {
      await timeCalls(clients[name], Math.ceil(n / rounds), results[name]);
    }
  }
  const out = {};
  for (const [name, res] of Object.entries(results)) {
    await clients[name].close();
    out[name] = { ...stats(res.times), server: stats(res.server), handshakes: res.handshakes, posts: res.posts };
  }
  return out;
}

function serve() {
  httpsServer.listen(cfg.port, "127.0.0.1", () => process.send("ready"));
  process.on("message", (what) => {
    if (what === "reset") {
      Object.assign(seen, { handshakes: 0, posts: 0, serverTimes: [] });
      return process.send("done");
    }
    process.send({ handshakes: seen.handshakes, posts: seen.posts, serverTimes: seen.serverTimes });
  });
  process.on("disconnect", () => process.exit(0));
}

async function main() {
  let code = 0;
  try {
    if (cfg.mode === "bench") {
      serverProcess = fork(process.argv[1], [process.argv[2], "serve"], { stdio: ["ignore", "ignore", "inherit", "ipc"] });
      await new Promise((resolve, reject) => {
        serverProcess.once("message", resolve);
        serverProcess.once("exit", () => reject(new Error("the benchmark's server ended")));
      });
    } else {
      await new Promise((resolve) => httpsServer.listen(cfg.port, "127.0.0.1", resolve));
    }
    const out = cfg.mode === "bench" ? await bench() : await check();
    console.log(JSON.stringify(out));
  } catch (e) {
    console.log(JSON.stringify({ failure: String(e && e.stack ? e.stack : e) }));
    code = 1;
  }
  serverProcess?.kill();
  httpsServer.close();
  httpsServer.closeAllConnections?.();
  process.exit(code);
}

if (process.argv[3] === "serve") serve();
else main();
