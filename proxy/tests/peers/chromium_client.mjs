// Headless Chromium (the system's, through webrtc/tests/peers/chromium_driver.mjs) as a browser
// client of the proxy, driven by the test one JSON line at a time on stdin like
// werift_session.mjs, whose commands it takes ("offer", "answer", "send", "next", "quit",
// "die"), plus:
//   {"op":"talk","on":true}            -> {"talking": true}; the page sends its microphone: a
//     0xB0 frame of 20 ms of a 1 kHz tone (PCM, 960 samples) every 20 ms, as a browser does
//     while its operator holds PTT; "on":false stops it
//   {"op":"talk","on":true,"source":"capture"} -> the same from the page's own microphone: with
//     "tone_hz" in the options, Chromium's fake capture device plays a WAV file of that tone,
//     and the page sends what it captures in 0xB0 frames of 960 samples, as a browser page does
//   {"op":"key","changes":[["down"|"up", ms], …]} -> {"keyed": n, "started": epoch ms} once the over
//     is sent, as werift_session.mjs keys it, from the page: ptt:on, each change as
//     "cw:down:<ms>"/"cw:up:<ms>" stamped with its own moment (ms from the over's start, which is
//     "started" on the system clock) and sent when the page's timer wakes for it, then ptt:off
// Arguments: the peers folder of webrtc, then {"executable": "/usr/bin/chromium", "tone_hz": 700}.
// Prints {"skip": reason} as its first line when Chromium cannot run here, else {"ready": true}.
import { mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";

const { openPage, Unavailable } = await import(pathToFileURL(process.argv[2] + "/chromium_driver.mjs").href);
const options = JSON.parse(process.argv[3] ?? "{}");
const out = (object) => process.stdout.write(JSON.stringify(object) + "\n");

// Ten seconds of a tone at 48 kHz, 16-bit mono, which the fake capture device plays in a loop.
function tone_file(hz) {
  const rate = 48000;
  const samples = rate * 10;
  const wav = Buffer.alloc(44 + 2 * samples);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + 2 * samples, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(2 * rate, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(2 * samples, 40);
  for (let i = 0; i < samples; ++i) wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * hz * i) / rate)), 44 + 2 * i);
  const folder = mkdtempSync(join(tmpdir(), "corvat-tone-"));
  writeFileSync(join(folder, "tone.wav"), wav);
  // A microphone is for secure pages only, which a file's page is and about:blank is not.
  writeFileSync(join(folder, "page.html"), "<!doctype html><title>corvat</title>");
  return folder;
}

const tone_folder = options.tone_hz ? tone_file(options.tone_hz) : null;
const capture_args = tone_folder
  ? ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
     `--use-file-for-fake-audio-capture=${join(tone_folder, "tone.wav")}`, "--autoplay-policy=no-user-gesture-required"]
  : [];

let page;
try {
  page = await openPage({ executable: options.executable, args: capture_args });
} catch (e) {
  out(e instanceof Unavailable ? { skip: e.message } : { skip: String(e?.stack ?? e) });
  process.exit(0);
}
page.onConsole((text) => process.stderr.write(`[page] ${text}\n`));
if (tone_folder) await page.goto(pathToFileURL(join(tone_folder, "page.html")).href);
out({ ready: true });

// Set up in the page once: the connection, its two channels and their inboxes.
const setup = () => {
  const pc = new RTCPeerConnection();
  const channels = { control: pc.createDataChannel("corvat-control"), media: pc.createDataChannel("corvat-media") };
  channels.media.binaryType = "arraybuffer";
  const queues = { control: [], media: [] };
  const wakers = {};
  for (const [name, channel] of Object.entries(channels)) {
    channel.onmessage = (e) => {
      queues[name].push(e.data);
      const wake = wakers[name];
      wakers[name] = null;
      if (wake) wake();
    };
  }
  window.corvat = { pc, channels, queues, wakers, talking: null };
};

// Every process of this driver's tree (Chromium's among them), by their parents in /proc.
function descendants() {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {}
  }
  const all = [process.pid];
  for (let i = 0; i < all.length; ++i) all.push(...(children.get(all[i]) ?? []));
  return all;
}

async function handle(command) {
  switch (command.op) {
    case "offer":
      await page.evaluate(setup);
      return {
        offer: await page.evaluate(async () => {
          const { pc } = window.corvat;
          await pc.setLocalDescription(await pc.createOffer());
          while (pc.iceGatheringState !== "complete") await new Promise((r) => setTimeout(r, 20));
          return pc.localDescription.sdp;
        }),
      };
    case "answer":
      return await page.evaluate(async (sdp) => {
        const { pc, channels } = window.corvat;
        await pc.setRemoteDescription({ type: "answer", sdp });
        const opened = (c) => (c.readyState === "open" ? Promise.resolve() : new Promise((r) => c.addEventListener("open", r)));
        await Promise.race([Promise.all(Object.values(channels).map(opened)), new Promise((r) => setTimeout(r, 20000))]);
        return { open: Object.values(channels).every((c) => c.readyState === "open") };
      }, command.sdp);
    case "send":
      return await page.evaluate(({ channel, text, hex }) => {
        const c = window.corvat.channels[channel];
        if (text !== undefined) c.send(text);
        else c.send(new Uint8Array(hex.match(/../g)?.map((b) => parseInt(b, 16)) ?? []));
        return { sent: true };
      }, command);
    case "next":
      return await page.evaluate(async ({ channel, ms, length }) => {
        const { queues, wakers } = window.corvat;
        const until = Date.now() + (ms ?? 5000);
        for (;;) {
          while (!queues[channel].length) {
            const left = until - Date.now();
            if (left <= 0) return { timeout: true };
            await Promise.race([new Promise((r) => (wakers[channel] = r)), new Promise((r) => setTimeout(r, left))]);
          }
          const m = queues[channel].shift();
          if (typeof m === "string") return { text: m };
          const bytes = new Uint8Array(m);
          if (length === undefined || length === null || bytes.length === length)
            return { length: bytes.length, hex: Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("") };
        }
      }, command);
    case "talk":
      if (command.source === "capture")
        return await page.evaluate(async (on) => {
          const state = window.corvat;
          if (state.capture) {
            state.capture.stream.getTracks().forEach((t) => t.stop());
            await state.capture.context.close();
            state.capture = null;
          }
          if (!on) return { talking: false };
          const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
          const context = new AudioContext({ sampleRate: 48000 });
          const source = context.createMediaStreamSource(stream);
          const node = context.createScriptProcessor(1024, 1, 1);
          const frame = new Uint8Array(6 + 2 * 960);
          frame.set([0xb0, 0, 0, 0, 960 & 0xff, 960 >> 8]);
          const view = new DataView(frame.buffer);
          let filled = 0;
          node.onaudioprocess = (e) => {
            for (const x of e.inputBuffer.getChannelData(0)) {
              view.setInt16(6 + 2 * filled, Math.max(-32768, Math.min(32767, Math.round(x * 32767))), true);
              if (++filled === 960) {
                filled = 0;
                if (state.channels.media.readyState === "open") state.channels.media.send(frame);
              }
            }
          };
          source.connect(node);
          node.connect(context.destination);
          state.capture = { stream, context, node };
          return { talking: true };
        }, command.on === true);
      return await page.evaluate((on) => {
        const state = window.corvat;
        clearInterval(state.talking);
        state.talking = null;
        if (on) {
          const frame = new Uint8Array(6 + 2 * 960);
          frame.set([0xb0, 0, 0, 0, 960 & 0xff, 960 >> 8]);
          const view = new DataView(frame.buffer);
          for (let i = 0; i < 960; ++i) view.setInt16(6 + 2 * i, Math.round(8000 * Math.sin((2 * Math.PI * 1000 * i) / 48000)), true);
          state.talking = setInterval(() => {
            if (state.channels.media.readyState === "open") state.channels.media.send(frame);
          }, 20);
        }
        return { talking: on };
      }, command.on === true);
    case "key":
      return await page.evaluate(async (changes) => {
        const control = window.corvat.channels.control;
        const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
        control.send("ptt:on");
        await sleep(100);
        const start = performance.now();
        for (const [state, at] of changes) {
          for (let left = at - (performance.now() - start); left > 0; left = at - (performance.now() - start))
            await sleep(left);
          control.send(`cw:${state}:${Math.round(at)}`);
        }
        await sleep(20);
        control.send("ptt:off");
        return { keyed: changes.length / 2, started: performance.timeOrigin + start };
      }, command.changes);
    case "die":
      out({ dying: true });
      for (const pid of descendants().reverse()) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {}
      }
      return await new Promise(() => {});
    case "quit":
      await page.evaluate(() => window.corvat?.pc.close()).catch(() => {});
      await page.close();
      out({ quit: true });
      process.exit(0);
  }
  return { error: `unknown op ${command.op}` };
}

let chain = Promise.resolve();
createInterface({ input: process.stdin }).on("line", (line) => {
  const command = JSON.parse(line);
  chain = chain.then(() => handle(command)).then((reply) => reply && out(reply), (e) => out({ error: String(e?.stack ?? e) }));
});
process.stdin.on("end", () => chain.then(async () => {
  await page.close().catch(() => {});
  process.exit(0);
}));
