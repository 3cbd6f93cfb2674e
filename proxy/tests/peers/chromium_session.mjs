// Headless Chromium (the system's, through webrtc/tests/peers/chromium_driver.mjs) as a
// browser client of the proxy: it posts its offer to /api/offer, opens the two channels,
// pings, connects the passthrough relay to the radio, starts it and waits for a compact
// receive frame. Arguments: the peers folder of webrtc, then {"proxy": url, "radio": address}.
// Prints {"result": {"ok": …, "checks": […]}}, or {"skip": reason} when Chromium cannot run here.
import { pathToFileURL } from "node:url";

const { openPage, Unavailable } = await import(pathToFileURL(process.argv[2] + "/chromium_driver.mjs").href);
const options = JSON.parse(process.argv[3] ?? "{}");
const out = (object) => process.stdout.write(JSON.stringify(object) + "\n");

let page;
try {
  page = await openPage({ executable: options.executable });
  page.onConsole((text) => process.stderr.write(`[page] ${text}\n`));
  await page.expose("postOffer", async (sdp) => {
    const response = await fetch(options.proxy + "/api/offer", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ type: "offer", sdp }),
    });
    return { status: response.status, body: await response.text() };
  });
  const result = await page.evaluate(async (radio) => {
    const checks = [];
    const pc = new RTCPeerConnection();
    const control = pc.createDataChannel("corvat-control");
    const media = pc.createDataChannel("corvat-media");
    media.binaryType = "arraybuffer";
    const inbox = (channel) => {
      const queue = [];
      let wake = null;
      channel.onmessage = (e) => { queue.push(e.data); if (wake) { const w = wake; wake = null; w(); } };
      return async (ms = 10000) => {
        while (!queue.length) await new Promise((resolve, reject) => {
          wake = resolve;
          setTimeout(() => reject(new Error("timed out on " + channel.label)), ms);
        });
        return queue.shift();
      };
    };
    const controlIn = inbox(control), mediaIn = inbox(media);
    const opened = (c) => c.readyState === "open" ? Promise.resolve() : new Promise((r) => c.addEventListener("open", r));
    await pc.setLocalDescription(await pc.createOffer());
    while (pc.iceGatheringState !== "complete") await new Promise((r) => setTimeout(r, 20));
    const answer = await window.postOffer(pc.localDescription.sdp);
    checks.push(["answered", answer.status === 200 && answer.body.startsWith('{"type":"answer","sdp":"v=0')]);
    await pc.setRemoteDescription({ type: "answer", sdp: JSON.parse(answer.body).sdp });
    await Promise.all([opened(control), opened(media)]);
    control.send("ping:chromium");
    checks.push(["pong", (await controlIn()) === "pong:chromium"]);
    control.send("connect:" + radio);
    await new Promise((r) => setTimeout(r, 300));
    const start = new Uint8Array(64);
    start.set([0xef, 0xfe, 0x04, 0x01]);
    media.send(start);
    let frame = null;
    for (let i = 0; i < 50 && !frame; i++) {
      const m = new Uint8Array(await mediaIn());
      if (m.length === 515 && m[0] === 0xee) frame = m;
    }
    checks.push(["compact frame", frame !== null]);
    pc.close();
    return { ok: checks.every(([, good]) => good), checks };
  }, options.radio);
  out({ result });
} catch (e) {
  out(e instanceof Unavailable ? { skip: e.message } : { result: { ok: false, error: String(e?.stack ?? e) } });
} finally {
  await page?.close();
}
process.exit(0);
