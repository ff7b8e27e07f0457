// The browser tools through POST /api/tools/run against Debian's Chromium (through the test
// wrapper in tests/fakes/browser, first on the backend's PATH) and the pages of tests/fakes/web:
// reading, scripts, clicks and inputs, waits, tabs, the launch on a pipe with a profile of our
// own, a browser that dies, the backend's ending, and attaching to a browser the user started.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, statSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Backend, freePort, removeDataDir } from "../lib/backend.ts";
import { startNodeFake } from "../lib/node_fake.ts";

const TOKEN = "b5".repeat(32);
const WRAPPER_DIR = join(import.meta.dirname, "../../fakes/browser");
let web: ChildProcess;
let site = "";
const homes: string[] = [];

// Polls `probe` until it holds, at most `ms`; whether it came to hold.
async function waitFor(probe: () => boolean | Promise<boolean>, ms: number): Promise<boolean> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await probe()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return await probe();
}

before(async () => {
  const fake = await startNodeFake("web", "FAKE_WEB_PORT");
  web = fake.proc;
  site = fake.base;
});
after(() => {
  web?.kill();
  for (const h of homes) removeDataDir(h);
});

interface Browsing {
  backend: Backend;
  home: string;
  argsLog: string;
  run(tool: string, args?: object): Promise<string>;
}

// A backend whose HOME (and data folder) is a fresh folder, with the wrapper first on PATH.
async function startBrowsing(opts: { cookies?: Buffer; env?: Record<string, string> } = {}): Promise<Browsing> {
  const home = mkdtempSync(join(tmpdir(), "halvo-browser-"));
  homes.push(home);
  if (opts.cookies) {
    mkdirSync(join(home, ".config/chromium/Default"), { recursive: true });
    writeFileSync(join(home, ".config/chromium/Default/Cookies"), opts.cookies);
  }
  const argsLog = join(home, "chromium-args.log");
  const backend = await Backend.start({
    token: TOKEN,
    dataDir: home,
    env: {
      PATH: `${WRAPPER_DIR}:${process.env.PATH ?? "/usr/bin:/bin"}`,
      CHROMIUM_ARGS_LOG: argsLog,
      CDP_PORT: String(await freePort()),  // no browser of the user's
      ...opts.env,
    },
  });
  const run = async (tool: string, args: object = {}) => {
    const r = await fetch(`${backend.url}/api/tools/run`, {
      method: "POST",
      headers: { "X-Halvo-Zadaz-Token": TOKEN, "Content-Type": "application/json" },
      body: JSON.stringify({ tool_name: tool, args }),
    });
    const body = await r.json();
    assert.equal(r.status, 200, JSON.stringify(body));
    return body.result as string;
  };
  return { backend, home, argsLog, run };
}

function profileOf(b: Browsing) {
  return join(b.home, "data", "chrome_cdp_profile");
}

// Processes whose command line names this profile (the browser and its helpers).
function browserPids(profile: string): number[] {
  try {
    return execFileSync("pgrep", ["-f", "--", `--user-data-dir=${profile}`], { encoding: "utf8" })
      .split("\n").filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

// Waits until the active tab shows `path` whole ("Page loaded" alone can still be the document
// before a navigation commits).
async function loaded(b: Browsing, path: string) {
  assert.equal(await b.run("chrome_wait_for_page", { wait_for: "load", timeout_seconds: 20 }), "Page loaded");
  const want = `JavaScript result: ${path} complete`;
  assert.ok(await waitFor(async () => (await b.run("chrome_execute_javascript", { script: "location.pathname + ' ' + document.readyState" })) === want, 20000), path);
}

test("pages are read, scripted, clicked and filled in a browser launched on a pipe with a profile of its own", async () => {
  const cookies = Buffer.from([0x53, 0x51, 0x4c, 0x00, 0xff, 0x01, 0x02, 0x0a, 0x0d]);
  const b = await startBrowsing({ cookies });
  try {
    assert.equal(await b.run("chrome_open_url", { url: `${site}/browser/doc` }), `Opened in Chrome: ${site}/browser/doc`);
    await loaded(b, "/browser/doc");

    // The launch: a pipe, our profile (0700) with the user's cookies, headless without a display.
    const launches = readFileSync(b.argsLog, "utf8").trim().split("\n");
    assert.equal(launches.length, 1);
    const args = launches[0];
    assert.ok(args.includes("--remote-debugging-pipe"), args);
    assert.ok(args.includes(`--user-data-dir=${profileOf(b)}`), args);
    assert.ok(!args.includes("--remote-debugging-port"), args);
    assert.ok(args.includes("--headless=new"), args);
    assert.equal(statSync(profileOf(b)).mode & 0o777, 0o700);
    assert.deepEqual(readFileSync(`${b.argsLog}.cookies`), cookies);
    assert.equal(statSync(`${b.argsLog}.cookies`).mode & 0o777, 0o600);
    const pids = browserPids(profileOf(b));
    assert.ok(pids.length > 0);
    const listening = spawnSync("lsof", ["-a", "-p", pids.join(","), "-iTCP", "-sTCP:LISTEN", "-Fn"], { encoding: "utf8" });
    assert.equal(listening.error, undefined);
    assert.equal(listening.stdout.trim(), "");

    const md = await b.run("chrome_get_page_content", { format: "markdown", wait_seconds: 0 });
    assert.ok(md.startsWith("# T\n\n"), md);
    assert.ok(md.includes("\n## H\n"), md);
    assert.ok(md.includes("\nThe paragraph text.\n"), md);
    assert.ok(md.includes(`[L](${site}/x)`), md);
    assert.ok(!md.includes("HIDDEN"), md);
    const text = await b.run("chrome_get_page_content", { format: "text", wait_seconds: 0 });
    assert.ok(text.includes("The paragraph text."), text);
    assert.ok(!text.includes("HIDDEN-header"), text);  // outside main
    const html = await b.run("chrome_get_page_content", { format: "html", wait_seconds: 0 });
    assert.ok(html.startsWith("<html><head><title>T</title>"), html.slice(0, 80));

    for (const [script, expected] of [
      ["1+1", "JavaScript result: 2"],
      ["true", "JavaScript result: True"],
      ["[1,'a']", 'JavaScript result: [1, "a"]'],
      ["Promise.resolve('ok')", "JavaScript result: ok"],
      ["null", "JavaScript executed successfully (no return value)"],
      ["undefined", "JavaScript executed successfully (no return value)"],
      ["", "Error: No script provided"],
    ]) {
      assert.equal(await b.run("chrome_execute_javascript", { script }), expected, script);
    }
    const thrown = await b.run("chrome_execute_javascript", { script: "throw new Error('boom')" });
    assert.ok(thrown.startsWith("JavaScript result: JavaScript error: Error: boom"), thrown);

    assert.equal(await b.run("chrome_open_url", { url: `${site}/browser/empty`, new_tab: false }), `Navigated to: ${site}/browser/empty`);
    await loaded(b, "/browser/empty");
    assert.equal(await b.run("chrome_get_page_content", { wait_seconds: 0 }), "Page appears empty or is still loading");

    assert.equal(await b.run("chrome_open_url", { url: `${site}/browser/form`, new_tab: false }), `Navigated to: ${site}/browser/form`);
    await loaded(b, "/browser/form");
    assert.equal(await b.run("chrome_wait_for_page", { wait_for: "#late", timeout_seconds: 20 }), "Element found: #late");
    assert.equal(await b.run("chrome_click_element", { selector: `button[title="it's"]` }), "Clicked: BUTTON (Go)");
    assert.equal(await b.run("chrome_execute_javascript", { script: "window.clicked === true" }), "JavaScript result: True");
    assert.equal(await b.run("chrome_click_element", { selector: "#nope", wait_seconds: 0.3 }), "Error: Element not found: #nope");
    const value = `it's "q" \\ \r\u2028 '); alert(1); ('`;
    // A hidden input keeps the carriage return a text input would strip.
    assert.equal(await b.run("chrome_fill_input", { selector: "#t", value }), "Filled input: #t");
    assert.equal(await b.run("chrome_execute_javascript", { script: "JSON.stringify([document.querySelector('#t').value, window.alerted])" }),
      `JavaScript result: ${JSON.stringify([value, false])}`);
    assert.equal(await b.run("chrome_fill_input", { selector: "#q", value: "x", submit: true }), "Filled input: #q");
    assert.equal(await b.run("chrome_execute_javascript", { script: "window.submitted" }), "JavaScript result: 1");
    assert.equal(await b.run("chrome_fill_input", { selector: "#none", value: "x" }), "Error: Input not found: #none");
    assert.equal(await b.run("chrome_wait_for_page", { wait_for: "#never", timeout_seconds: 1 }), "Timeout waiting for: #never");
    assert.equal(await b.run("chrome_open_url", { url: "127.0.0.1:1/x" }), "Opened in Chrome: https://127.0.0.1:1/x");
    assert.equal(await b.run("chrome_open_url", {}), "Error: No URL provided");
  } finally {
    await b.backend.stop();
  }
});

test("tabs keep their positions, close by position, match and others, and respect the limit", async () => {
  const b = await startBrowsing();
  try {
    const tab = (n: number) => `${site}/browser/tab?n=${n}`;
    assert.equal(await b.run("chrome_open_url", { url: tab(1), new_tab: false }), `Navigated to: ${tab(1)}`);
    await b.run("chrome_open_url", { url: tab(2) });
    await b.run("chrome_open_url", { url: tab(3) });
    const listing = `Chrome tabs:\n1 | Tab 1 | ${tab(1)}\n2 | Tab 2 | ${tab(2)}\n3 | Tab 3 | ${tab(3)}`;
    assert.ok(await waitFor(async () => (await b.run("chrome_get_tabs")) === listing, 20000), await b.run("chrome_get_tabs"));

    assert.equal(await b.run("chrome_switch_tab", { index: 0 }), "Error: Provide either 'index' or 'match' parameter");
    assert.equal(await b.run("chrome_switch_tab", { index: 9 }), "Error: Tab index 9 out of range (1-3)");
    assert.equal(await b.run("chrome_switch_tab", { index: 2 }), "Switched to tab 2: Tab 2");
    assert.equal(await b.run("chrome_execute_javascript", { script: "document.title" }), "JavaScript result: Tab 2");
    assert.equal(await b.run("chrome_get_tabs"), listing);  // positions stay after a switch
    assert.equal(await b.run("chrome_switch_tab", { match: "TAB 3" }), "Switched to: Tab 3");
    assert.equal(await b.run("chrome_switch_tab", { match: "nowhere" }), "No tab matching: nowhere");
    assert.match(await b.run("chrome_switch_tab", { index: "two" }), /^Error switching tab: /);

    assert.equal(await b.run("chrome_close_tab", { index: 0 }), "Error: Tab index 0 out of range");
    assert.equal(await b.run("chrome_close_tab", {}),
      "Error: Provide one of 'index', 'indices', 'match', or 'others' (true to close all except current).");
    assert.equal(await b.run("chrome_close_tab", { indices: [1, 9] }), "Closed tab(s): 9, 1");
    assert.equal(await b.run("chrome_get_tabs"), `Chrome tabs:\n1 | Tab 2 | ${tab(2)}\n2 | Tab 3 | ${tab(3)}`);
    await b.run("chrome_open_url", { url: tab(4) });
    assert.equal(await b.run("chrome_close_tab", { others: true, indices: [2] }), "Closed 2 tab(s). Kept current.");
    assert.ok(await waitFor(async () => (await b.run("chrome_get_tabs")) === `Chrome tabs:\n1 | Tab 4 | ${tab(4)}`, 20000));

    // The active tab closes: the oldest tab is the one acted on.
    await b.run("chrome_open_url", { url: tab(5) });
    await b.run("chrome_open_url", { url: tab(6) });
    assert.equal(await b.run("chrome_close_tab", { index: 3 }), "Closed tab 3");
    assert.equal(await b.run("chrome_execute_javascript", { script: "location.href" }), `JavaScript result: ${tab(4)}`);
    assert.equal(await b.run("chrome_close_tab", { match: "n=5" }), "Closed 1 tab(s) matching: n=5");
    assert.equal(await b.run("chrome_close_tab", { match: "n=5" }), "No tab matching: n=5");

    for (let n = 7; n <= 10; n++) await b.run("chrome_open_url", { url: tab(n) });
    assert.equal(await b.run("chrome_open_url", { url: tab(11) }),
      "Error: Tab limit reached (5/5 tabs open). Close unused tabs with chrome_close_tab before opening a new one, or navigate in the current tab with new_tab=false.");
    assert.equal(await b.run("chrome_open_url", { url: tab(11), new_tab: false }), `Navigated to: ${tab(11)}`);
  } finally {
    await b.backend.stop();
  }
});

test("a browser that dies is launched again; the backend's end takes its browser along", async () => {
  const b = await startBrowsing();
  const profile = profileOf(b);
  try {
    await b.run("chrome_open_url", { url: `${site}/browser/tab?n=1`, new_tab: false });
    const main = Number(execFileSync("pgrep", ["-o", "-f", "--", `--user-data-dir=${profile}`], { encoding: "utf8" }).trim());
    process.kill(main, "SIGKILL");
    assert.ok(await waitFor(() => !browserPids(profile).includes(main), 10000), "the killed browser stays");
    assert.match(await b.run("chrome_get_tabs"), /^Chrome tabs:\n1 \| /);
    assert.equal(readFileSync(b.argsLog, "utf8").trim().split("\n").length, 2);
    assert.ok(browserPids(profile).length > 0, "no browser after the relaunch");
  } finally {
    await b.backend.stop();
  }
  assert.ok(b.backend.output.includes("CDP Chrome process terminated"), b.backend.output);
  assert.ok(await waitFor(() => browserPids(profile).length === 0, 10000), `left: ${browserPids(profile)}`);

  // A backend killed outright: its browser sees the pipe close and goes.
  const k = await startBrowsing();
  await k.run("chrome_get_tabs");
  assert.ok(browserPids(profileOf(k)).length > 0, "no browser launched");
  k.backend.proc.kill("SIGKILL");
  await k.backend.wait(10000);
  const killedAt = Date.now();
  assert.ok(await waitFor(() => browserPids(profileOf(k)).length === 0, 10000), `left after a kill: ${browserPids(profileOf(k))}`);
  assert.ok(Date.now() - killedAt < 2000, `the browser outlived the backend by ${Date.now() - killedAt} ms`);
});

test("a browser the user started with a debugging port is attached to and left running", async () => {
  const port = await freePort();
  const userProfile = mkdtempSync(join(tmpdir(), "halvo-user-browser-"));
  homes.push(userProfile);
  const user = spawn(join(WRAPPER_DIR, "chromium"), [
    "--headless=new", `--remote-debugging-port=${port}`, `--user-data-dir=${userProfile}`, `${site}/browser/tab?n=42`,
  ], { stdio: "ignore" });
  try {
    assert.ok(await waitFor(async () => {
      try {
        return (await fetch(`http://127.0.0.1:${port}/json/version`)).status === 200;
      } catch {
        return false;
      }
    }, 20000));
    const b = await startBrowsing({ env: { CDP_PORT: String(port) } });
    try {
      assert.ok(await waitFor(async () => (await b.run("chrome_get_tabs")) === `Chrome tabs:\n1 | Tab 42 | ${site}/browser/tab?n=42`, 20000),
        await b.run("chrome_get_tabs"));
      assert.ok(!existsSync(b.argsLog));  // nothing launched
    } finally {
      await b.backend.stop();
    }
    assert.equal(user.exitCode, null);
    assert.equal((await fetch(`http://127.0.0.1:${port}/json/version`)).status, 200);
  } finally {
    user.kill("SIGKILL");
  }
});
