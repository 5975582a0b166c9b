// Drives mcp-bridge with the official MCP SDK: a Streamable HTTP server
// (HTTPS, the OAuth metadata and a token exchange, X-Tolvane-Token checked)
// and a stdio client that starts the bridge. Prints one JSON summary.
//
//   node bridge_check.mjs CONFIG.json
// CONFIG: {"node_modules", "host", "port", "cert", "key", "bin", "url", "env", "mode", "calls", "mcp_remote"}
// mode "check" (default) runs the interop steps; "bench" times tools/call
// direct (a kept HTTPS connection), through the bridge and through
// mcp-remote when "mcp_remote" names its program.
import fs from "node:fs";
import https from "node:https";
import { createRequire } from "node:module";
import { randomUUID } from "node:crypto";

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
const seen = { gets: 0, deletes: 0, inits: [], forgot: 0, statuses404: 0, tokensChecked: 0 };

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

async function timeCalls(client, n) {
  for (let i = 0; i < 100; i++) await client.callTool({ name: "echo", arguments: { text: "warm" } });
  const times = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await client.callTool({ name: "echo", arguments: { text: "x" } });
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return stats(times);
}

async function bench() {
  const n = cfg.calls || 2000;
  const out = {};
  // Direct: the SDK's own HTTP client with a token, over a kept connection.
  const tokenRes = await fetch(origin + "/oauth/token", {
    method: "POST",
    body: new URLSearchParams({ grant_type: "urn:ietf:params:oauth:grant-type:token-exchange", subject_token: "x" }),
  });
  const token = (await tokenRes.json()).access_token;
  const direct = new Client({ name: "direct", version: "1" });
  await direct.connect(
    new StreamableHTTPClientTransport(new URL(cfg.url), { requestInit: { headers: { "X-Tolvane-Token": token } } }),
  );
  out.direct = await timeCalls(direct, n);
  await direct.close();
  const viaBridge = new Client({ name: "bridge", version: "1" });
  await viaBridge.connect(bridgeClient(cfg.bin, ["mcp-bridge", "--url", cfg.url]));
  out.bridge = await timeCalls(viaBridge, n);
  await viaBridge.close();
  if (cfg.mcp_remote) {
    const viaRemote = new Client({ name: "remote", version: "1" });
    await viaRemote.connect(
      bridgeClient(cfg.mcp_remote, [cfg.url, "--header", `X-Tolvane-Token:${token}`, "--transport", "http-only"]),
    );
    out.mcp_remote = await timeCalls(viaRemote, n);
    await viaRemote.close();
  }
  return out;
}

httpsServer.listen(cfg.port, "127.0.0.1", async () => {
  let code = 0;
  try {
    const out = cfg.mode === "bench" ? await bench() : await check();
    console.log(JSON.stringify(out));
  } catch (e) {
    console.log(JSON.stringify({ failure: String(e && e.stack ? e.stack : e) }));
    code = 1;
  }
  httpsServer.close();
  httpsServer.closeAllConnections?.();
  process.exit(code);
});
