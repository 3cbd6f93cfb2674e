// Drives the system's headless Chromium over the DevTools protocol on a pipe
// (--remote-debugging-pipe: commands go to its descriptor 3, replies and events come from its
// descriptor 4, each message a JSON text ended by a NUL byte). Node's own modules only, so it
// runs on the Node.js that Debian 12 ships (18).
//
//   const page = await openPage({ executable: "/usr/bin/chromium" });  // throws Unavailable
//   page.onConsole((text) => process.stderr.write(text + "\n"));
//   await page.expose("getAnswer", async (offer) => answer);           // window.getAnswer in the page
//   await page.goto("file:///…/page.html");
//   const result = await page.evaluate((arg) => work(arg), arg);      // the function runs in the page
//   await page.close();
//
// A peer script that catches `Unavailable` prints {"skip": reason}: the test is skipped, not failed.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export class Unavailable extends Error {}

// Our scripts use what Node.js 18 has (global fetch, top-level await).
export function checkNode() {
  const major = Number(process.versions.node.split(".")[0]);
  if (major < 18) throw new Unavailable(`Node.js ${process.versions.node} is too old for the test peers (18 or newer)`);
}

// How long Chromium may take to answer its first command: a cold start on a loaded host.
const launch_limit_ms = 60000;

class Connection {
  constructor(child) {
    this.child = child;
    this.next_id = 1;
    this.pending = new Map();
    this.listeners = new Map();
    this.buffer = "";
    // A browser that died closes its pipes: the exit below reports it, not the write.
    child.stdio[3].on("error", () => {});
    child.stdio[4].on("error", () => {});
    child.stdio[4].setEncoding("utf8");
    child.stdio[4].on("data", (chunk) => this.receive(chunk));
    child.on("exit", (code, signal) => {
      this.exited = `chromium exited (${signal ?? code})`;
      for (const { reject } of this.pending.values()) reject(new Error(this.exited));
      this.pending.clear();
    });
  }
  receive(chunk) {
    this.buffer += chunk;
    for (let end = this.buffer.indexOf("\0"); end >= 0; end = this.buffer.indexOf("\0")) {
      const message = JSON.parse(this.buffer.slice(0, end));
      this.buffer = this.buffer.slice(end + 1);
      if (message.id !== undefined) {
        const waiter = this.pending.get(message.id);
        this.pending.delete(message.id);
        if (!waiter) continue;
        if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
        else waiter.resolve(message.result);
      } else {
        const listener = this.listeners.get(`${message.sessionId ?? ""}/${message.method}`);
        if (listener) listener(message.params);
      }
    }
  }
  send(method, params = {}, sessionId = undefined) {
    if (this.exited) return Promise.reject(new Error(this.exited));
    const id = this.next_id++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    this.child.stdio[3].write(JSON.stringify(message) + "\0");
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject, method }));
  }
  on(sessionId, method, listener) {
    this.listeners.set(`${sessionId ?? ""}/${method}`, listener);
  }
}

// The page's side of exposed functions: each call becomes one binding call with an id, and the
// driver settles it by that id.
const page_bridge = `
  window.__corvatPending ??= new Map();
  window.__corvatSettle ??= (id, ok, value) => {
    const call = window.__corvatPending.get(id);
    window.__corvatPending.delete(id);
    if (ok) call.resolve(value); else call.reject(new Error(value));
  };
  window.__corvatExpose ??= (name) => {
    window[name] = (...args) => new Promise((resolve, reject) => {
      const id = (window.__corvatNext = (window.__corvatNext ?? 0) + 1);
      window.__corvatPending.set(id, { resolve, reject });
      window.__corvatCall(JSON.stringify({ name, id, args }));
    });
  };`;

class Page {
  constructor(connection, sessionId, profile) {
    this.connection = connection;
    this.sessionId = sessionId;
    this.profile = profile;
    this.exposed = new Map();
    connection.on(sessionId, "Runtime.bindingCalled", (event) => this.called(event));
  }
  send(method, params) {
    return this.connection.send(method, params, this.sessionId);
  }
  onConsole(listener) {
    this.connection.on(this.sessionId, "Runtime.consoleAPICalled", (event) =>
      listener(event.args.map((a) => (a.value !== undefined ? String(a.value) : a.description ?? a.type)).join(" ")),
    );
  }
  // window[name](...args) in the page awaits fn(...args) here; it stays across navigations.
  async expose(name, fn) {
    this.exposed.set(name, fn);
    const script = `${page_bridge}\nwindow.__corvatExpose(${JSON.stringify(name)});`;
    await this.send("Page.addScriptToEvaluateOnNewDocument", { source: script });
    await this.send("Runtime.evaluate", { expression: script });
  }
  async called(event) {
    if (event.name !== "__corvatCall") return;
    const { name, id, args } = JSON.parse(event.payload);
    let settle;
    try {
      const value = await this.exposed.get(name)(...args);
      settle = `window.__corvatSettle(${id}, true, ${JSON.stringify(value ?? null)})`;
    } catch (e) {
      settle = `window.__corvatSettle(${id}, false, ${JSON.stringify(String(e?.stack ?? e))})`;
    }
    await this.send("Runtime.evaluate", { expression: settle }).catch(() => {});
  }
  async goto(url) {
    const loaded = new Promise((resolve) => this.connection.on(this.sessionId, "Page.loadEventFired", resolve));
    const navigated = await this.send("Page.navigate", { url });
    if (navigated.errorText) throw new Error(`navigating to ${url}: ${navigated.errorText}`);
    await loaded;
  }
  // Runs `fn(arg)` in the page and gives its (awaited) value, which must be JSON.
  async evaluate(fn, arg) {
    const reply = await this.send("Runtime.evaluate", {
      expression: `(${fn.toString()})(${JSON.stringify(arg ?? null)})`,
      awaitPromise: true,
      returnByValue: true,
    });
    if (reply.exceptionDetails) {
      const d = reply.exceptionDetails;
      throw new Error(`in the page: ${d.exception?.description ?? d.text}`);
    }
    return reply.result.value;
  }
  async close() {
    const { child } = this.connection;
    const gone = new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.on("exit", resolve)));
    this.connection.send("Browser.close").catch(() => {});
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await gone;
    clearTimeout(timer);
    rmSync(this.profile, { recursive: true, force: true });
  }
}

// Starts Chromium with a fresh profile and opens one blank page. Throws `Unavailable` when the
// browser cannot be started here (missing, or it dies or stays mute at start-up).
export async function openPage({ executable = "/usr/bin/chromium", args = [] } = {}) {
  checkNode();
  const profile = mkdtempSync(join(tmpdir(), "corvat-chromium-"));
  const child = spawn(
    executable,
    ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
     "--remote-debugging-pipe", `--user-data-dir=${profile}`, ...args, "about:blank"],
    { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] },
  );
  let stderr = "";
  child.stdio[2].setEncoding("utf8");
  child.stdio[2].on("data", (chunk) => {
    if (stderr.length < 4000) stderr += chunk;
  });
  const spawned = await new Promise((resolve) => {
    child.once("spawn", () => resolve(null));
    child.once("error", (e) => resolve(e));
  });
  if (spawned) {
    rmSync(profile, { recursive: true, force: true });
    throw new Unavailable(`${executable} cannot be started: ${spawned.message}`);
  }
  const connection = new Connection(child);
  const unusable = (why) => {
    child.kill("SIGKILL");
    rmSync(profile, { recursive: true, force: true });
    return new Unavailable(`${executable} is unusable here: ${why}${stderr ? "\n" + stderr.trim() : ""}`);
  };
  let timer;
  try {
    await Promise.race([
      connection.send("Browser.getVersion"),
      new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`no answer in ${launch_limit_ms} ms`)), launch_limit_ms))),
    ]);
  } catch (e) {
    throw unusable(e.message);
  } finally {
    clearTimeout(timer);
  }
  const { targetId } = await connection.send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await connection.send("Target.attachToTarget", { targetId, flatten: true });
  const page = new Page(connection, sessionId, profile);
  await page.send("Page.enable");
  await page.send("Runtime.enable");
  await page.send("Runtime.addBinding", { name: "__corvatCall" });
  return page;
}
