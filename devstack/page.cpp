// The status page: plain HTML and a little JavaScript that polls /api/devstack/state once a second.
// Every value from the state goes in through textContent, never as markup.
#include "stack.hpp"

namespace quorvane::devstack {

// The script waits for a fetch and its render to finish before setTimeout arms the next poll, so
// polls cannot overlap and the page keeps asking after a failure. A reply that is not ok leaves
// the previous view standing, while a failed fetch replaces just the detail text. The two history
// tables show their newest rows first. The log's scroll position is measured before the box is
// emptied: a reader within 4 pixels of the bottom follows new lines, one who scrolled up is not
// pulled down. Statuses and levels double as CSS class names, so the style rules must match them.
const char* const STATUS_PAGE = R"QVPAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quorvane devstack</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1d2433; background: #f6f7f9; }
  h1 { font-size: 1.4em; margin: 0 0 .6em; }
  h2 { font-size: 1.05em; margin: 1.4em 0 .4em; }
  table { border-collapse: collapse; width: 100%; background: #fff; }
  th, td { border: 1px solid #d5d9e0; padding: .3em .5em; text-align: left; vertical-align: top; }
  th { background: #eceff3; }
  .pill { display: inline-block; padding: .1em .6em; border-radius: 1em; color: #fff; font-weight: 600; }
  .up { background: #2d8a4e; } .down { background: #b3261e; }
  .built, .published { color: #2d8a4e; font-weight: 600; } .failed { color: #b3261e; font-weight: 600; }
  .building { color: #a86b00; font-weight: 600; }
  #log { background: #111826; color: #d7dde8; font: 12px/1.35 monospace; padding: .6em; height: 16em;
         overflow-y: auto; white-space: pre-wrap; }
  .warning { color: #ffcc66; } .error, .critical { color: #ff7b72; }
  .muted { color: #6b7385; }
</style>
</head>
<body>
<h1>Quorvane devstack</h1>
<p>Agent link: <span id="link-pill" class="pill down">disconnected</span>
   <span id="link-detail" class="muted"></span></p>
<p class="muted" id="counts"></p>

<h2>Portfolio records</h2>
<table id="projects">
  <thead><tr><th>Name</th><th>Skill</th><th>Status</th><th>Repository</th><th>Instruction</th></tr></thead>
  <tbody></tbody>
</table>

<h2>Live log (agent link)</h2>
<div id="log"></div>

<h2>Development log (backend)</h2>
<table id="devlog">
  <thead><tr><th>Time (UTC)</th><th>Project</th><th>Message</th></tr></thead>
  <tbody></tbody>
</table>

<h2>Telemetry transactions</h2>
<table id="transactions">
  <thead><tr><th>Transaction</th><th>Operation</th><th>Status</th></tr></thead>
  <tbody></tbody>
</table>

<script>
"use strict";
function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text == null ? "" : String(text);
  if (cls) td.className = cls;
  row.appendChild(td);
}
function fill(id, rows, columns) {
  const body = document.querySelector("#" + id + " tbody");
  body.replaceChildren();
  for (const r of rows) {
    const tr = document.createElement("tr");
    for (const c of columns) cell(tr, c(r), c.cls ? c.cls(r) : null);
    body.appendChild(tr);
  }
}
function render(s) {
  const link = s.link;
  const pill = document.getElementById("link-pill");
  pill.textContent = link.connected ? "connected" : "disconnected";
  pill.className = "pill " + (link.connected ? "up" : "down");
  const parts = [];
  if (link.instance_id) parts.push(link.instance_id);
  if (link.status) parts.push("status " + link.status + (link.task ? " (" + link.task + ")" : ""));
  if (link.detail && link.detail.skill) parts.push("skill " + link.detail.skill);
  parts.push(link.connections + " connection(s)");
  document.getElementById("link-detail").textContent = parts.join(" · ");
  const c = s.counts;
  document.getElementById("counts").textContent =
    "Storage: " + s.storage + " · model requests " + c.model_requests + " · marketplace requests " +
    c.marketplace_requests + " · telemetry envelopes " + c.envelopes + " · refused requests " + c.refused;

  const status = r => r.status;
  status.cls = r => r.status;
  fill("projects", s.projects, [r => r.name, r => r.skill, status, r => r.github_url || "",
       r => r.instruction ? r.instruction + " — " + (r.instruction_status || "") : ""]);
  fill("devlog", s.development_log.slice(-40).reverse(), [r => r.time, r => r.project, r => r.message]);
  fill("transactions", s.transactions.slice(-20).reverse(), [r => r.transaction, r => r.op, r => r.status]);

  const log = document.getElementById("log");
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  log.replaceChildren();
  for (const line of link.log.slice(-200)) {
    const div = document.createElement("div");
    div.className = line.level;
    div.textContent = line.time + " [" + line.level.toUpperCase() + "] " + line.message;
    log.appendChild(div);
  }
  if (atEnd) log.scrollTop = log.scrollHeight;
}
async function poll() {
  try {
    const reply = await fetch("/api/devstack/state", {cache: "no-store"});
    if (reply.ok) render(await reply.json());
  } catch (e) {
    document.getElementById("link-detail").textContent = "devstack unreachable";
  }
  setTimeout(poll, 1000);
}
poll();
</script>
</body>
</html>
)QVPAGE";

}  // namespace quorvane::devstack
