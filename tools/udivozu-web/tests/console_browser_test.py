#!/usr/bin/env python3
"""The web console against the demo flow, in headless Chromium.

A copy of the program folder runs the demo's setup (the sample IVR as scenario 1, central-sim with
ivr-demo.sim); the console watches it; Chromium shows the page. The page must show the script's
three calls and a node table that changes while they run; a screenshot is saved in the build
folder. Then /metrics is read with a strict parser of the Prometheus text format, `udivozu-cfg
--json sessions` is valid JSON, and the console refuses changes without the setting and the token.

usage: console_browser_test.py DIST_DIR SOURCE_DIR OUTPUT_DIR
"""
import base64
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

DIST, SOURCE, OUTPUT = sys.argv[1:4]


def wait_for(what, condition, seconds):
    """Bounded poll: the condition's value, or a failure naming what did not happen."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(url, data=None, headers=None):
    req = urllib.request.Request(url, data=data, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class DevTools:
    """The few DevTools-protocol calls the test needs, over a plain WebSocket."""

    def __init__(self, ws_url):
        u = urllib.parse.urlparse(ws_url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=20)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {u.path} HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("DevTools closed the handshake")
            head += chunk
        assert b" 101 " in head.split(b"\r\n")[0], head
        self.rest = head.split(b"\r\n\r\n", 1)[1]
        self.next_id = 0

    def _read(self, n):
        while len(self.rest) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("DevTools connection closed")
            self.rest += chunk
        data, self.rest = self.rest[:n], self.rest[n:]
        return data

    def _message(self):
        payload = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload += self._read(n)
            if b0 & 0x80:
                return json.loads(payload)

    def call(self, method, **params):
        self.next_id += 1
        data = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
        while True:
            m = self._message()
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise AssertionError(f"{method}: {m['error']}")
                return m["result"]

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", expression=expression, returnByValue=True)["result"].get("value")


METRIC_NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*\Z")
SAMPLE = re.compile(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*",?)*)\})? '
                    r"([-+]?(?:[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?|NaN|Inf))( -?[0-9]+)?\Z")


def parse_prometheus(text):
    """Strict reading of the text format: every line a HELP, a TYPE or a sample; one TYPE per family,
    before its samples; counters' samples end in _total. Gives {name or name{labels}: value}."""
    assert text.endswith("\n"), "the text ends with a line feed"
    types, samples, seen_samples = {}, {}, set()
    for number, line in enumerate(text[:-1].split("\n"), 1):
        where = f"line {number}: {line!r}"
        if line.startswith("# HELP "):
            parts = line.split(" ", 3)
            assert len(parts) == 4 and METRIC_NAME.match(parts[2]), where
        elif line.startswith("# TYPE "):
            parts = line.split(" ")
            assert len(parts) == 4 and METRIC_NAME.match(parts[2]), where
            assert parts[3] in ("counter", "gauge", "histogram", "summary", "untyped"), where
            assert parts[2] not in types and parts[2] not in seen_samples, f"{where}: TYPE twice or after samples"
            types[parts[2]] = parts[3]
        elif line.startswith("#"):
            continue
        else:
            m = SAMPLE.match(line)
            assert m, f"{where}: not a sample"
            name = m.group(1)
            assert name in types, f"{where}: sample without a TYPE"
            if types[name] == "counter":
                assert name.endswith("_total"), f"{where}: a counter's name ends in _total"
            key = name + (m.group(2) or "")
            assert key not in samples, f"{where}: the same series twice"
            seen_samples.add(name)
            samples[key] = float(m.group(4))
    return samples


def main():
    # The parser itself refuses what is outside the format.
    for bad in ("x 1", "# TYPE a counter\na 1\n", "# TYPE a_total gauge\na_total one\n",
                "# TYPE a gauge\na{b=c} 1\n", "# TYPE a gauge\n# TYPE a gauge\na 1\n"):
        try:
            parse_prometheus(bad)
        except AssertionError:
            continue
        raise AssertionError(f"the parser took {bad!r}")

    work = tempfile.mkdtemp(prefix=f"udivozu-web-{os.getpid()}-")
    procs = []

    def start(args, log, **kw):
        p = subprocess.Popen(args, stdout=open(os.path.join(work, log), "wb"), stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, **kw)
        procs.append(p)
        return p

    try:
        program = os.path.join(work, "program")
        shutil.copytree(DIST, program, symlinks=True)
        subprocess.run(["./RoruduzuvUdivozu", "-T"], cwd=program, check=True, stdout=subprocess.DEVNULL)
        # The simulator starts only once the console watches the service, so the console sees every
        # call; the service connects at its next attempt.
        cfg_port, sim_port = free_port(), free_port()
        with open(os.path.join(program, "RoruduzuvUdivozu.ini"), "w") as f:
            f.write(f"[Common]\nLogLevel=255\nConfigIPPort={cfg_port}\n[Server]\nName=127.0.0.1:{sim_port}\n"
                    "[Scenario.1]\nName=IVR.so|Greeting\nGreetingPhrase=1,1,1\nOption1Phrase=2\nInvalidPhrase=3\n"
                    "TimeoutPhrase=4\nDigitTimeout=3000\nPlayOnes=1\n")
        # The console first, so it sees every call; its configuration port from the settings file.
        web = os.path.join(program, "tools", "udivozu-web")
        web_port_file = os.path.join(work, "web.port")
        console = start([web, "--port", "0", "--port-file", web_port_file], "web.out")
        web_port = int(wait_for("the console's port", lambda: open(web_port_file).read().strip()
                                if os.path.exists(web_port_file) else "", 10))
        base = f"http://127.0.0.1:{web_port}/"
        start(["./RoruduzuvUdivozu", "-d"], "program.out", cwd=program)
        wait_for("the console connected to the service",
                 lambda: json.loads(http(base + "api/state")[1])["connected"], 20)
        record = os.path.join(work, "sim.record")
        start([os.path.join(program, "tools", "central-sim"), "-p", str(sim_port), "--linger", "-r", record, "-s",
               os.path.join(SOURCE, "tools/central-sim/examples/ivr-demo.sim")], "sim.out")
        wait_for("the service registered, as the console sees it",
                 lambda: json.loads(http(base + "api/state")[1])["link"]["state"] == 2, 30)
        banner = open(os.path.join(work, "web.out")).read()
        assert f"http://127.0.0.1:{web_port}/" in banner and f"127.0.0.1:{cfg_port}" in banner, banner

        profile = os.path.join(work, "chromium")
        args = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={profile}", "--remote-debugging-port=0", "--window-size=1280,1500"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to start as root without it
        start(args + [base], "chromium.out")
        active = os.path.join(profile, "DevToolsActivePort")
        devtools_port = int(wait_for("Chromium's DevTools port",
                                     lambda: open(active).read().split("\n")[0] if os.path.exists(active) else "", 30))
        page = wait_for("the console's page in Chromium", lambda: next(
            (t for t in json.loads(http(f"http://127.0.0.1:{devtools_port}/json/list")[1])
             if t.get("type") == "page" and t.get("url", "").startswith(base)), None), 20)
        tab = DevTools(page["webSocketDebuggerUrl"])

        # While the calls run: the node table as the page shows it, and the sessions as udivozu-cfg
        # gives them to scripts.
        tables, json_sessions = [], []
        cfg = os.path.join(program, "tools", "udivozu-cfg")

        def calls_done():
            nodes = tab.evaluate("document.querySelector('#nodes tbody').innerText")
            if nodes and (not tables or tables[-1] != nodes):
                tables.append(nodes)
                if "\tfree" not in nodes.split("\n")[-1] and not json_sessions:
                    out = subprocess.run([cfg, "--port", str(cfg_port), "--json", "sessions"], capture_output=True,
                                         text=True, timeout=20)
                    assert out.returncode == 0, out.stderr
                    json_sessions.append(json.loads(out.stdout))
            done = open(record, encoding="utf-8", errors="replace").read()
            assert "!! FAIL" not in done, done
            return "demo script finished" in done and tab.evaluate("document.getElementById('completed').textContent") == "3"

        wait_for("the three calls on the page", calls_done, 60)
        offered = tab.evaluate("document.getElementById('offered').textContent")
        assert offered == "3", offered
        final = tab.evaluate("document.querySelector('#nodes tbody').innerText")
        rows = [r.split("\t") for r in final.split("\n")]
        assert [r[0] for r in rows] == ["1", "2", "3"] and all(r[1] == "free" for r in rows), final
        assert len(tables) >= 3, f"the node table changed only {len(tables)} times: {tables}"
        assert any("Greeting" in t and "\tfree" not in t.split("\n")[-1] for t in tables), tables
        assert json_sessions and isinstance(json_sessions[0], list), json_sessions
        scenarios = tab.evaluate("document.querySelector('#scenarios tbody').innerText")
        assert "IVR.so\tGreeting\tActive" in scenarios, scenarios
        tab.evaluate("document.getElementById('filter').value = 'AutoOpenSession';"
                     "document.getElementById('filter').dispatchEvent(new Event('input'))")
        log = tab.evaluate("document.getElementById('log').textContent")
        assert log.count("AutoOpenSession()->OK") == 3 and "[CFGServer]" not in log, log
        shot = tab.call("Page.captureScreenshot", format="png")["data"]
        os.makedirs(OUTPUT, exist_ok=True)
        with open(os.path.join(OUTPUT, "console.png"), "wb") as f:
            f.write(base64.b64decode(shot))

        status, text = http(base + "metrics")
        assert status == 200, status
        m = parse_prometheus(text)
        expected = {"udivozu_calls_offered_total": 3, "udivozu_calls_completed_total": 3, "udivozu_calls_failed_total": 0,
                    "udivozu_sessions_open": 0, "udivozu_nodes_served": 0, "udivozu_link_state": 2,
                    "udivozu_reconnects_total": 0, "udivozu_console_connected": 1}
        for name, value in expected.items():
            assert m.get(name) == value, f"{name}: {m.get(name)} in\n{text}"
        assert m["udivozu_log_lines_total"] > 20 and m["udivozu_config_clients"] >= 1, text
        assert m['udivozu_tariff_records_written{driver="0"}'] == 3, text

        # Changes: off by default; with the setting on, only with the token.
        change = urllib.parse.urlencode({"id": "1", "params": "GreetingPhrase=1\nDigitTimeout=2000"}).encode()
        status, text = http(base + "api/scenario/change", change)
        assert status == 403 and "turned off" in text, (status, text)
        with open(os.path.join(program, "tools", "udivozu-web.ini"), "w") as f:
            f.write("[Web]\nAllowChanges=1\n")
        token = base64.b32encode(os.urandom(20)).decode()
        with open(os.path.join(program, "tools", "udivozu-web.token"), "w") as f:
            f.write(token + "\n")
        console.send_signal(signal.SIGTERM)
        console.wait(timeout=10)
        os.remove(web_port_file)
        start([web, "--port", "0", "--port-file", web_port_file], "web2.out")
        base = "http://127.0.0.1:%d/" % int(wait_for("the second console's port", lambda: open(web_port_file).read()
                                                     .strip() if os.path.exists(web_port_file) else "", 10))
        wait_for("the second console connected", lambda: json.loads(http(base + "api/state")[1])["connected"], 10)
        for headers, code in (({}, 401), ({"X-Console-Token": token[:-1] + "x"}, 401),
                              ({"X-Console-Token": token}, 200)):
            status, text = http(base + "api/scenario/change", change, headers)
            assert status == code, (headers, status, text)
        assert "Mod Scenario" in text and "ScnIndex=1," in text and "Result=OK" in text, text
        out = subprocess.run([cfg, "--port", str(cfg_port), "scenarios", "show", "1"], capture_output=True, timeout=20)
        assert out.stdout == b"GreetingPhrase=1\r\nDigitTimeout=2000\r\n", out.stdout
        print("console browser test: 1 passed, 0 failed")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if os.environ.get("KEEP_WORK"):
            print("work folder:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
