// The console page: the state and log arrive as server-sent events from /events.
"use strict";
const $ = (id) => document.getElementById(id);
const logLines = [];
const kLogShown = 500;

function cell(row, text) {
  const td = document.createElement("td");
  td.textContent = text === undefined || text === null ? "" : String(text);
  row.appendChild(td);
}

function fill(id, rows, make) {
  const body = $(id).querySelector("tbody");
  body.replaceChildren();
  for (const r of rows) {
    const tr = document.createElement("tr");
    make(tr, r);
    body.appendChild(tr);
  }
}

function drawChart(samples) {
  const c = $("chart"), g = c.getContext("2d");
  g.clearRect(0, 0, c.width, c.height);
  if (!samples.length) return;
  const maxCalls = Math.max(1, ...samples.map((s) => s[1]));
  const maxLatency = Math.max(1, ...samples.map((s) => s[2]));
  const step = c.width / 300;
  const x0 = c.width - samples.length * step;
  g.fillStyle = "#1f77b4";
  samples.forEach((s, i) => {
    const h = (s[1] / maxCalls) * (c.height - 20);
    g.fillRect(x0 + i * step, c.height - h, Math.max(1, step - 1), h);
  });
  g.strokeStyle = "#d62728";
  g.beginPath();
  let started = false;
  samples.forEach((s, i) => {
    if (s[2] < 0) { started = false; return; }
    const x = x0 + i * step + step / 2, y = c.height - (s[2] / maxLatency) * (c.height - 20);
    if (started) g.lineTo(x, y); else g.moveTo(x, y);
    started = true;
  });
  g.stroke();
  g.fillStyle = "#333";
  g.font = "11px sans-serif";
  g.fillText(`max ${maxCalls} calls/s, ${maxLatency} ms`, 4, 12);
}

function showState(s) {
  const connection = $("connection");
  connection.textContent = s.connected ? "connected to the service" : "service not reachable";
  connection.className = "badge " + (s.connected ? "ok" : "bad");
  $("link").textContent = s.link.name;
  $("linkText").textContent = s.link.text;
  $("registration").textContent = s.registration ? `${s.registration.name} (${s.registration.result})` : "–";
  $("offered").textContent = s.counters.offered;
  $("completed").textContent = s.counters.completed;
  $("failed").textContent = s.counters.failed;
  $("sessionsOpen").textContent = s.stats ? s.stats.sessions : s.sessions.length;
  $("nodesServed").textContent = s.nodes.filter((n) => n.session).length;
  fill("nodes", s.nodes, (tr, n) => {
    if (!n.session) tr.className = "free";
    cell(tr, n.node);
    cell(tr, n.session || "free");
    cell(tr, n.scenario);
    cell(tr, n.session ? n.step || "in a session" : "");
    cell(tr, n.since);
  });
  fill("sessions", s.sessions, (tr, x) => {
    cell(tr, x.session);
    cell(tr, x.node < 0 ? "" : x.node);
    cell(tr, x.scenario);
    cell(tr, x.step);
    cell(tr, x.since);
  });
  fill("drivers", s.stats ? s.stats.drivers : [], (tr, d) => {
    cell(tr, d.driver);
    cell(tr, d.state);
    cell(tr, d.state === "ready" ? d.written : "");
    cell(tr, d.state === "ready" ? d.pending : "");
    cell(tr, d.queue);
  });
  fill("scenarios", s.scenarios, (tr, x) => {
    cell(tr, x.id);
    cell(tr, x.library);
    cell(tr, x.scenario);
    cell(tr, x.state);
  });
  drawChart(s.samples);
}

function showLog() {
  const filter = $("filter").value.toLowerCase();
  const shown = filter ? logLines.filter((l) => l.toLowerCase().includes(filter)) : logLines;
  const pre = $("log");
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.textContent = shown.join("\n");
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

let logPending = false;
function addLog(line) {
  logLines.push(line);
  if (logLines.length > kLogShown) logLines.shift();
  if (!logPending) {
    logPending = true;
    requestAnimationFrame(() => { logPending = false; showLog(); });
  }
}

$("filter").addEventListener("input", showLog);
const events = new EventSource("events");
events.addEventListener("state", (e) => showState(JSON.parse(e.data)));
events.addEventListener("log", (e) => addLog(JSON.parse(e.data)));
events.onerror = () => { $("connection").textContent = "console not reachable"; $("connection").className = "badge bad"; };
