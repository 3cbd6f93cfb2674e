// Drives the system's headless Chromium (chromium_driver.mjs): the test page offers, this
// script relays the offer and answer over standard input and output as JSON lines (as
// werift_peer.mjs does) and prints {"result": {...}}, or {"skip": reason} when Chromium cannot
// run here. Options: {"executable": "/usr/bin/chromium", "hold_ms": 35000} (how long the
// connection idles, channels open, before the echoes).
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { openPage, Unavailable } from "./chromium_driver.mjs";

const options = JSON.parse(process.argv[2] ?? "{}");
const out = (object) => process.stdout.write(JSON.stringify(object) + "\n");
const lines = createInterface({ input: process.stdin });
const answers = [];
let waiting = null;
lines.on("line", (line) => {
  const value = JSON.parse(line);
  if (waiting) { const w = waiting; waiting = null; w(value); } else answers.push(value);
});
const nextInput = () => (answers.length ? Promise.resolve(answers.shift()) : new Promise((r) => (waiting = r)));

let page;
try {
  page = await openPage({ executable: options.executable });
  page.onConsole((text) => process.stderr.write(`[page] ${text}\n`));
  await page.expose("getAnswer", async (offer) => {
    out({ offer });
    return (await nextInput()).answer;
  });
  await page.goto("file://" + fileURLToPath(new URL("./chromium_page.html", import.meta.url)));
  const result = await page.evaluate((holdMs) => runEcho(holdMs), options.hold_ms ?? 0);
  out({ result });
} catch (e) {
  out(e instanceof Unavailable ? { skip: e.message } : { result: { ok: false, error: String(e?.stack ?? e) } });
} finally {
  await page?.close();
}
process.exit(0);
