// Drives the agent server with the official MCP TypeScript SDK client over
// stdio: registers a small library with the command-line tool, then lists the
// tools and calls each of them the way an agent would.
//
// Usage: node client.mjs PATH/TO/tarnwick-documents PATH/TO/tarnwick-cli

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [server, cli] = process.argv.slice(2);
const home = mkdtempSync(join(tmpdir(), "twkd-interop-"));
const docs = join(home, "docs");
mkdirSync(docs);
writeFileSync(join(docs, "harbour.md"),
  "# Harbour\n\nThe lighthouse keeper logs every ship that enters the harbour at dawn.\n");
const env = {
  ...process.env,
  HOME: home,
  DBUS_SESSION_BUS_ADDRESS: "disabled:",
};
execFileSync(cli, ["add", docs], { env });
mkdirSync(join(home, ".config", "tarnwick-documents"), { recursive: true });
writeFileSync(join(home, ".config", "tarnwick-documents", "settings.json"),
  JSON.stringify({ answer_backend: "off", dense_enabled: false }));

const transport = new StdioClientTransport({ command: server, args: ["--mcp"], env, stderr: "inherit" });
const client = new Client({ name: "tarnwick-interop", version: "1.0.0" });
let passed = 0;
let failed = 0;
async function check(name, fn) {
  try {
    await fn();
    passed++;
  } catch (e) {
    failed++;
    console.error(`FAIL ${name}: ${e.message}`);
  }
}

try {
  await client.connect(transport);
  await check("server identity", async () => {
    assert.deepEqual(client.getServerVersion(), { name: "tarnwick-documents", version: "0.1.0" });
  });
  await check("tools/list", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name),
      ["documents_ask", "documents_search", "documents_status", "documents_rescan"]);
    assert.deepEqual(tools[1].inputSchema.required, ["query"]);
  });
  const text = (r) => r.content[0].text;
  await check("rescan", async () => {
    const r = await client.callTool({ name: "documents_rescan", arguments: {} });
    assert.match(text(r), /^1 added in \d+s$/);
  });
  await check("search", async () => {
    const r = await client.callTool({ name: "documents_search", arguments: { query: "lighthouse keeper" } });
    assert.equal(r.isError, undefined);
    assert.match(text(r), /^1 passages for 'lighthouse keeper':\n\n1\. Harbour/);
  });
  await check("search without match", async () => {
    const r = await client.callTool({ name: "documents_search", arguments: { query: "zebra" } });
    assert.equal(text(r), "No passages match 'zebra'.");
  });
  await check("ask", async () => {
    const r = await client.callTool({ name: "documents_ask", arguments: { question: "Who logs the ships?" } });
    assert.match(text(r), /\[1\] Harbour/);
    assert.match(text(r), /\(answered by: extractive\)$/);
  });
  await check("status", async () => {
    const r = await client.callTool({ name: "documents_status", arguments: {} });
    assert.match(text(r), /^Tarnwick Documents 0\.1\.0\nFolders: 1\n/);
    assert.match(text(r), /Documents: 1\nPassages: 1\nSkipped: 0\nAnswering backend: off$/);
  });
  await check("wrong argument type", async () => {
    const r = await client.callTool({ name: "documents_search", arguments: { query: 42 } });
    assert.equal(r.isError, true);
    assert.match(text(r), /^TypeError: /);
  });
  await check("ping", async () => {
    await client.ping();
  });
} finally {
  await client.close().catch(() => {});
  rmSync(home, { recursive: true, force: true });
}
console.log(`interop: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
