#!/usr/bin/python3
# The administrator's page in a real browser: a cockpit-ws of its own on loopback with a local
# session, headless chromium driven over its DevTools pipe. It chooses a user and reads the
# preview, loads a changed domain, reads the diff, publishes, reads the fleet and the site
# check, and checks the DOM at each step: texts with markup, quotes and Japanese titles come
# out as text, a failed command shows its one line, and no script error reaches the console.
#
# usage: page_test.py --bin BUILD/bin --source SOURCE [--screenshots DIR]
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "fixture")
WAIT_SECONDS = 60


class Failure(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Browser:
    """Headless chromium over --remote-debugging-pipe: requests on fd 3, answers and events on
    fd 4, each a JSON message ended by a NUL byte."""

    def __init__(self, scratch):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        command = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--disable-breakpad", "--hide-scrollbars",
                   "--window-size=1200,900", "--remote-debugging-pipe",
                   "--user-data-dir=" + os.path.join(scratch, "profile"), "about:blank"]
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")  # chromium's sandbox cannot run as root
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                   XDG_CACHE_HOME=os.path.join(scratch, "cache"))

        def pipes():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.process = subprocess.Popen(command, env=env, preexec_fn=pipes, pass_fds=(3, 4),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def _read_message(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise Failure("the browser closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=True, **params):
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params}
        if session and self.session:
            request["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(request).encode() + b"\0")
        while True:
            message = self._read_message()
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise Failure(method + ": " + json.dumps(message["error"]))
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def open(self, url):
        target = self.call("Target.createTarget", session=False, url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", session=False, targetId=target, flatten=True)["sessionId"]
        for domain in ("Runtime.enable", "Log.enable", "Page.enable", "DOM.enable"):
            self.call(domain)
        self.call("Page.navigate", url=url)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            raise Failure("script failed: " + json.dumps(result["exceptionDetails"])[:500])
        return result["result"].get("value")

    def wait(self, expression, what):
        deadline = time.time() + WAIT_SECONDS
        while time.time() < deadline:
            if self.evaluate("Boolean(" + expression + ")"):
                return
            time.sleep(0.1)
        raise Failure("timed out waiting for " + what)

    def errors(self):
        """The console's errors and the page's uncaught exceptions so far."""
        self.evaluate("1")  # takes in the events that came meanwhile
        found = []
        for event in self.events:
            method, params = event["method"], event.get("params", {})
            if method == "Runtime.exceptionThrown":
                found.append(json.dumps(params["exceptionDetails"])[:400])
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                found.append(" ".join(str(arg.get("value", arg.get("description"))) for arg in params["args"]))
            elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
                found.append(params["entry"]["text"] + " " + params["entry"].get("url", ""))
        return found

    def screenshot(self, path):
        import base64
        height = self.evaluate("Math.ceil(document.documentElement.scrollHeight)")
        self.call("Emulation.setDeviceMetricsOverride", width=1200, height=max(600, min(height, 4000)),
                  deviceScaleFactor=1, mobile=False)
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))
        self.call("Emulation.clearDeviceMetricsOverride")

    def close(self):
        try:
            self.call("Browser.close", session=False)
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()
            self.process.wait()


def start_cockpit(scratch, env):
    port = free_port()
    ws = shutil.which("cockpit-ws", path="/usr/lib/cockpit:/usr/libexec:" + os.environ.get("PATH", ""))
    bridge = shutil.which("cockpit-bridge")
    if not ws or not bridge:
        raise Failure("cockpit-ws or cockpit-bridge is missing (Debian packages cockpit-ws, cockpit-bridge)")
    log = open(os.path.join(scratch, "cockpit-ws.log"), "wb")
    process = subprocess.Popen([ws, "--port", str(port), "--address", "127.0.0.1", "--local-session=" + bridge],
                               env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.time() + WAIT_SECONDS
    while time.time() < deadline:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/cockpit/@localhost/manifests.json" % port,
                                        timeout=2) as answer:
                manifests = json.load(answer)
            # The page is found, and listed among Cockpit's tools.
            label = manifests.get("deskrefresh", {}).get("tools", {}).get("index", {}).get("label")
            if label != "Desktop policy":
                raise Failure("cockpit-ws does not list the page: %r" % manifests.get("deskrefresh"))
            return process, port
        except Failure:
            raise
        except Exception:
            if process.poll() is not None:
                raise Failure("cockpit-ws ended: " + open(log.name, errors="replace").read()[-500:])
            time.sleep(0.2)
    raise Failure("cockpit-ws did not answer on port %d" % port)


def text(browser, selector):
    return browser.evaluate("(document.querySelector(%s) || {}).textContent || ''" % json.dumps(selector))


def expect(condition, what):
    if not condition:
        raise Failure(what)


def expect_as_text(browser, scope, shown):
    """Each text shows whole in the scope, and no markup of the domain became an element."""
    content = text(browser, scope)
    for piece in shown:
        expect(piece in content, "%s does not show %r" % (scope, piece))
    injected = browser.evaluate(
        "document.querySelectorAll('%s script, %s b, %s i, %s img').length" % ((scope,) * 4))
    expect(injected == 0, "markup of the domain became %d elements in %s" % (injected, scope))


def click(browser, selector):
    browser.evaluate("document.querySelector(%s).click()" % json.dumps(selector))


def drive(browser, port, shots, domain_file, site_file, journals):
    base = "http://127.0.0.1:%d/cockpit/@localhost/deskrefresh/index.html" % port
    browser.open(base)
    browser.wait("document.body && document.body.dataset.ready === 'yes'", "the page to start")

    # Domain: the domain in effect, its applications, users, folders and the check's warning.
    browser.wait("document.querySelector('#domain-location')", "the domain report")
    expect(text(browser, "#domain-location") == domain_file, "the domain's location: " + text(browser, "#domain-location"))
    expect(site_file in text(browser, "#domain-body .facts"), "the site file is not named")
    expect_as_text(browser, "#domain-body", ["文書<script>x()</script>", "道具 \"A&B\"", "<b>文書</b>", "山田",
                                             "editor --title='<i>x</i>' %F", "JIMU_KEISAN of application KEISAN"])
    browser.evaluate("(() => { const s = document.getElementById('domain-search'); s.value = 'MAIL';"
                     " s.dispatchEvent(new Event('input')); })()")
    shown_rows = browser.evaluate("[...document.querySelectorAll('#domain-body table.searchable tbody tr')]"
                                  ".filter(r => !r.hidden).map(r => r.cells[0].textContent)")
    expect(shown_rows == ["MAIL", "suzuki"], "the search for MAIL shows %r" % shown_rows)
    browser.evaluate("(() => { const s = document.getElementById('domain-search'); s.value = '';"
                     " s.dispatchEvent(new Event('input')); })()")
    if shots:
        browser.screenshot(os.path.join(shots, "cockpit-domain.png"))

    # Preview: the Japanese user's Linux desktop and menu.
    click(browser, "#tabs button[data-page=preview]")
    browser.wait("document.querySelector('#preview-user option')", "the users to choose from")
    options = browser.evaluate("[...document.querySelectorAll('#preview-user option')].map(o => o.value)")
    expect(options == ["山田", "suzuki"], "the users offered: %r" % options)
    browser.evaluate("document.getElementById('preview-user').value = '山田'")
    click(browser, "#preview-show")
    browser.wait("document.querySelector('#preview-menu')", "the preview")
    desktop = browser.evaluate(
        "[...document.querySelectorAll('#preview-desktop li')].map(li => li.querySelector('.name').textContent)")
    expect(desktop == ["道具 \"A&B\"", "<b>文書</b>", "文書<script>x()</script>", "事務", "計算", "表計算ソフト"],
           "the desktop's nesting: %r" % desktop)
    expect_as_text(browser, "#preview-menu", ["文書<script>x()</script>", "x-office-document",
                                              "editor --title='<i>x</i>' %F", "文書を書く \"quoted\""])
    for hidden in ("KOVELRUN", "ZR_FOLDERID", "<WP_"):
        expect(hidden not in text(browser, "#preview-body"), "the preview shows the workstation's " + hidden)
    click(browser, "#preview-draw")
    browser.wait("(document.getElementById('preview-image') || {}).complete || "
                 "!document.getElementById('preview-error').hidden", "the preview's picture")
    expect(document_error(browser, "preview") == "", "the picture failed: " + document_error(browser, "preview"))
    expect(browser.evaluate("document.getElementById('preview-image').naturalWidth") > 0, "the picture shows nothing")
    if shots:
        browser.screenshot(os.path.join(shots, "cockpit-preview.png"))

    # A failed command shows its one line.
    browser.evaluate("document.getElementById('preview-user').appendChild(new Option('nobody', 'nobody'));"
                     "document.getElementById('preview-user').value = 'nobody'")
    click(browser, "#preview-show")
    browser.wait("!document.getElementById('preview-error').hidden", "the preview's error line")
    expect(text(browser, "#preview-error") == "deskctl: the domain does not know the user 'nobody'",
           "the error line: " + text(browser, "#preview-error"))

    # Change: upload the changed domain, read the diff, publish after the confirmation.
    click(browser, "#tabs button[data-page=change]")
    # A field's text reaches deskctl as an operand, never as an option.
    browser.evaluate("document.getElementById('change-url').value = '--help'")
    click(browser, "#change-diff")
    browser.wait("!document.getElementById('change-error').hidden", "the diff's error line")
    expect(document_error(browser, "change") == "deskctl: --help cannot be read: No such file or directory",
           "the diff of '--help': " + document_error(browser, "change"))
    browser.evaluate("document.getElementById('change-url').value = ''")
    node = browser.call("DOM.getDocument")["root"]["nodeId"]
    file_input = browser.call("DOM.querySelector", nodeId=node, selector="#change-file")["nodeId"]
    browser.call("DOM.setFileInputFiles", nodeId=file_input, files=[os.path.join(FIXTURE, "changed.toml")])
    click(browser, "#change-diff")
    browser.wait("document.querySelector('#change-total') || !document.getElementById('change-error').hidden",
                 "the diff")
    expect(document_error(browser, "change") == "", "the diff failed: " + document_error(browser, "change"))
    expect(text(browser, "#change-total").startswith("1 changed, 0 added, 0 removed, 1 unchanged of 2 users"),
           "the diff's total: " + text(browser, "#change-total"))
    suzuki = text(browser, "#change-body .user[data-user=suzuki]")
    expect("Comes" in suzuki and "文書<script>x()</script>" in suzuki and "Goes" in suzuki and "メール" in suzuki,
           "suzuki's diff: " + suzuki)
    expect(browser.evaluate("document.querySelectorAll('#change-body script').length") == 0, "a script in the diff")
    if shots:
        browser.screenshot(os.path.join(shots, "cockpit-change.png"))
    # Another administrator publishes after the diff was shown: the page's publish refuses
    # instead of overwriting what it never showed, and goes ahead after the diff is read again.
    with open(domain_file, encoding="utf-8") as live:
        shown_live = live.read()
    with open(domain_file, "w", encoding="utf-8") as live:
        live.write(shown_live + "\n# changed by another administrator\n")
    click(browser, "#change-publish")
    browser.wait("document.getElementById('change-confirm').open", "the confirmation")
    click(browser, "#change-confirm-yes")
    browser.wait("!document.getElementById('change-error').hidden", "the refused publication")
    expect("is no longer what the change was shown against" in document_error(browser, "change"),
           "the refusal: " + document_error(browser, "change"))
    with open(domain_file, encoding="utf-8") as live:
        expect(live.read().endswith("# changed by another administrator\n"), "the other change was overwritten")
    click(browser, "#change-diff")
    browser.wait("document.querySelector('#change-total') || !document.getElementById('change-error').hidden",
                 "the diff read again")
    expect(document_error(browser, "change") == "", "the diff failed: " + document_error(browser, "change"))
    click(browser, "#change-publish")
    browser.wait("document.getElementById('change-confirm').open", "the confirmation")
    named = browser.evaluate("[...document.querySelectorAll('#change-confirm-users li')].map(li => li.textContent)")
    expect(named == ["suzuki"], "the confirmation names %r" % named)
    click(browser, "#change-confirm-yes")
    browser.wait("!document.getElementById('change-notice').hidden || !document.getElementById('change-error').hidden",
                 "the publication")
    expect(document_error(browser, "change") == "", "publishing failed: " + document_error(browser, "change"))
    expect("suzuki" in text(browser, "#change-notice"), "the notice: " + text(browser, "#change-notice"))
    with open(domain_file, encoding="utf-8") as published, \
            open(os.path.join(FIXTURE, "changed.toml"), encoding="utf-8") as changed:
        expect(published.read() == changed.read(), "the domain file was not published in place")

    # Fleet: the journal's failures, offline desktops, silent workstations and durations.
    click(browser, "#tabs button[data-page=fleet]")
    browser.wait("document.querySelector('#fleet-summary') || !document.getElementById('fleet-error').hidden",
                 "the fleet")
    expect(document_error(browser, "fleet") == "", "the fleet failed: " + document_error(browser, "fleet"))
    # A collecting host's folder of journal files, as systemd-journal-remote writes them.
    browser.evaluate("document.getElementById('fleet-journals').value = %s" % json.dumps(journals))
    browser.evaluate("document.getElementById('fleet-body').textContent = ''")
    click(browser, "#fleet-reload")
    browser.wait("document.querySelector('#fleet-failures') || !document.getElementById('fleet-error').hidden",
                 "the collected fleet")
    expect(document_error(browser, "fleet") == "", "the fleet failed: " + document_error(browser, "fleet"))
    expect_as_text(browser, "#fleet-failures", ["ws-01", "山田", "<img src=x onerror=alert(1)> the directory"])
    expect_as_text(browser, "#fleet-offline", ["ws-02", "\"quoted\""])
    expect("3 journal entries" in text(browser, "#fleet-summary"), text(browser, "#fleet-summary"))
    expect(browser.evaluate("document.querySelectorAll('#fleet-body img, #fleet-body script').length") == 0,
           "markup from the journal in the page")
    if shots:
        browser.screenshot(os.path.join(shots, "cockpit-fleet.png"))
    browser.evaluate("document.getElementById('fleet-since').value = 'yesterday'")
    click(browser, "#fleet-reload")
    browser.wait("!document.getElementById('fleet-error').hidden", "the fleet's error line")
    line = document_error(browser, "fleet")
    expect(line.startswith("deskctl: ") and "\n" not in line, "the fleet's error line: %r" % line)

    # Site: the check of the site file and what a logon does.
    click(browser, "#tabs button[data-page=site]")
    browser.wait("document.querySelector('#site-verdict') || !document.getElementById('site-error').hidden",
                 "the site check")
    expect(document_error(browser, "site") == "", "the site check failed: " + document_error(browser, "site"))
    expect(text(browser, "#site-verdict") == "The site file is sound.", "the verdict: " + text(browser, "#site-verdict"))
    expect(browser.evaluate("document.querySelectorAll('#site-logon li').length") > 0, "no logon lines")
    if shots:
        browser.screenshot(os.path.join(shots, "cockpit-site.png"))

    errors = browser.errors()
    expect(errors == [], "errors in the console: %r" % errors)


# Runs of three workstations, one failed and one from the offline copy, with texts that are
# markup and quotes, in a journal file that systemd-journal-remote writes from the export
# format; the folder that holds it.
def write_journal(folder):
    ids = {"done": "c9a18ef158a245a59306fabee7fa2d25", "offline": "6c51b26deb42450e982373bf382035ec",
           "failed": "83a2342af67b4a71b664d5f2e00ed9e4"}
    runs = [
        ("ws-01", "山田", "failed", 2453, "<img src=x onerror=alert(1)> the directory did not answer", None),
        ("ws-02", "\"quoted\"", "offline", 0, "", 90000),
        ("ws-03", "suzuki", "done", 0, "", None),
    ]
    now = int(time.time() * 1000000)
    text = b""
    for number, (host, user, outcome, code, cause, age) in enumerate(runs):
        fields = ["__REALTIME_TIMESTAMP=%d" % (now - 60000000 * (3 - number)), "__MONOTONIC_TIMESTAMP=%d" % (number + 1),
                  "_BOOT_ID=5e8c0d2b0f7e4c4fa1d2b3c4d5e6f708", "_HOSTNAME=" + host, "MESSAGE_ID=" + ids[outcome],
                  "MESSAGE=deskrefresh: a run", "DESKREFRESH_KIND=refresh", "DESKREFRESH_OUTCOME=" + outcome,
                  "DESKREFRESH_USER=" + user, "DESKREFRESH_HOST=" + host, "DESKREFRESH_EXIT_CODE=%d" % code,
                  "DESKREFRESH_DURATION_MS=%d" % (400 + 100 * number),
                  "DESKREFRESH_DOMAIN_KIND=" + ("copy" if outcome == "offline" else "directory")]
        if cause:
            fields.append("DESKREFRESH_CAUSE=" + cause)
        if age is not None:
            fields.append("DESKREFRESH_COPY_AGE=%d" % age)
        text += "".join(field + "\n" for field in fields).encode("utf-8") + b"\n"
    os.makedirs(folder)
    program = next((p for p in ("/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote")
                    if os.path.exists(p)), None)
    if program is None:
        raise Failure("systemd-journal-remote is not installed (scripts/install-deps)")
    written = subprocess.run([program, "--output=" + os.path.join(folder, "remote.journal"), "-"], input=text,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if written.returncode != 0:
        raise Failure("systemd-journal-remote: " + written.stdout.decode(errors="replace"))
    return folder


def document_error(browser, page):
    return browser.evaluate("(() => { const e = document.getElementById('%s-error'); return e.hidden ? '' :"
                            " e.textContent; })()" % page)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--screenshots")
    options = parser.parse_args()
    real = os.path.join(os.path.abspath(options.bin), "deskctl")
    scratch = tempfile.mkdtemp(prefix="deskrefresh-cockpit-")
    processes = []
    try:
        home = os.path.join(scratch, "home")
        data = os.path.join(home, ".local", "share")
        os.makedirs(os.path.join(data, "cockpit"))
        # The page as the package installs it, from the source tree.
        os.symlink(os.path.join(os.path.dirname(os.path.dirname(HERE)), "packaging", "cockpit"),
                   os.path.join(data, "cockpit", "deskrefresh"))
        work = os.path.join(scratch, "tmp")
        os.makedirs(work)
        domain_file = os.path.join(scratch, "domain.toml")
        shutil.copy(os.path.join(FIXTURE, "domain.toml"), domain_file)
        site_file = os.path.join(scratch, "site.toml")
        with open(site_file, "w", encoding="utf-8") as site:
            site.write('domain = %s\ncode_page = 932\n' % json.dumps(domain_file))
        programs = os.path.dirname(real)
        journals = write_journal(os.path.join(scratch, "remote"))
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=data, TMPDIR=work, WKS_HOME=os.path.join(scratch, "wks"),
                   WKS_DOMAIN=domain_file, WKS_CODEPAGE="932", WKS_SITE_CONFIG=site_file,
                   LANG="C.UTF-8", LC_ALL="C.UTF-8", PATH=programs + ":" + os.path.dirname(real) + ":" + os.environ["PATH"])
        for name in ("XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        cockpit, port = start_cockpit(scratch, env)
        processes.append(cockpit)
        browser = Browser(scratch)
        try:
            shots = os.path.abspath(options.screenshots) if options.screenshots else None
            drive(browser, port, shots, domain_file, site_file, journals)
        finally:
            browser.close()
        print("page test passed")
        return 0
    except Failure as failure:
        print("page test failed: %s" % failure, file=sys.stderr)
        log = os.path.join(scratch, "cockpit-ws.log")
        if os.path.exists(log):
            print(open(log, errors="replace").read()[-2000:], file=sys.stderr)
        return 1
    finally:
        for process in processes:
            os.killpg(process.pid, signal.SIGTERM)
            process.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
