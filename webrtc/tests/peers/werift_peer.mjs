// werift as the offering browser for the WebRTC tests. One JSON object per line on stdout:
// {"offer": sdp} once every candidate is gathered, events, and {"result": {...}} at the end;
// the test writes {"answer": sdp} to stdin. Options come as one JSON argument:
//   {"address": "10.77.0.1", "scenario": "echo" | "media" | "hello" | "backToBack" | "wait",
//    "iceServers": [...], "relayOnly": false}
// The answering side echoes every message on the channel it came on, and answers the text
// "empty?" with an empty text and an empty binary message.
import { createInterface } from "node:readline";
import { RTCPeerConnection } from "werift";

const options = JSON.parse(process.argv[2] ?? "{}");
const out = (object) => process.stdout.write(JSON.stringify(object) + "\n");
const checks = [];
const fail = (why) => {
  out({ result: { ok: false, error: String(why), checks } });
  process.exit(1);
};
const lines = createInterface({ input: process.stdin });
const incoming = [];
let waiting = null;
lines.on("line", (line) => {
  const value = JSON.parse(line);
  if (waiting) {
    const w = waiting;
    waiting = null;
    w(value);
  } else incoming.push(value);
});
const nextInput = () => (incoming.length ? Promise.resolve(incoming.shift()) : new Promise((r) => (waiting = r)));
const withTimeout = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), ms))]);

const pc = new RTCPeerConnection({
  iceServers: options.iceServers ?? [],
  iceTransportPolicy: options.relayOnly ? "relay" : "all",
  iceUseIpv6: false,
  iceInterfaceAddresses: options.address ? { udp4: options.address } : undefined,
  iceAdditionalHostAddresses: options.address ? [options.address] : undefined,
});
pc.connectionStateChange.subscribe((state) => out({ event: "state", state }));

// Messages of one channel, awaited in order.
function inbox(channel) {
  const queue = [];
  let wake = null;
  channel.onMessage.subscribe((m) => {
    queue.push(m);
    if (wake) {
      const w = wake;
      wake = null;
      w();
    }
  });
  return async (ms = 10000) => {
    while (!queue.length) await withTimeout(new Promise((r) => (wake = r)), ms, `message on ${channel.label}`);
    return queue.shift();
  };
}

const opened = (channel) =>
  channel.readyState === "open" ? Promise.resolve() : new Promise((r) => channel.stateChanged.subscribe((s) => s === "open" && r()));
const closed = (channel) =>
  channel.readyState === "closed" ? Promise.resolve() : new Promise((r) => channel.stateChanged.subscribe((s) => s === "closed" && r()));

async function negotiate() {
  await pc.setLocalDescription(await pc.createOffer());
  while (pc.iceGatheringState !== "complete") await new Promise((r) => setTimeout(r, 20));
  out({ offer: pc.localDescription.sdp });
  const reply = await withTimeout(nextInput(), 20000, "answer");
  if (!reply.answer) return false;
  await pc.setRemoteDescription({ type: "answer", sdp: reply.answer });
  return true;
}

async function echo() {
  const control = pc.createDataChannel("corvat-control");
  const media = pc.createDataChannel("corvat-media", { ordered: true });
  const controlIn = inbox(control);
  const mediaIn = inbox(media);
  if (!(await negotiate())) return { ok: true, negotiated: false };
  await withTimeout(Promise.all([opened(control), opened(media)]), 15000, "channels open");

  control.send("hello");
  const text = await controlIn();
  checks.push(["text echo", typeof text === "string" && text === "hello"]);
  control.send(Buffer.from([0, 1, 255]));
  const bytes = await controlIn();
  checks.push(["binary echo", Buffer.isBuffer(bytes) && bytes.equals(Buffer.from([0, 1, 255]))]);
  control.send("empty?");
  const emptyText = await controlIn();
  const emptyBinary = await controlIn();
  checks.push(["empty text", typeof emptyText === "string" && emptyText === ""]);
  checks.push(["empty binary", Buffer.isBuffer(emptyBinary) && emptyBinary.length === 0]);

  // 1 MiB in 1 KiB messages, each numbered and filled with its number's low byte, paced by the
  // send buffer as a browser application would. Queued all at once, werift's single event loop
  // spends seconds per turn on its own sends on a loaded host and reads only 32 datagrams a
  // turn: its receive buffer overflows, its round-trip estimate grows to tens of seconds, and
  // the lost consent responses end the connection before its retransmissions come.
  const count = 1024;
  media.bufferedAmountLowThreshold = 16 * 1024;
  for (let i = 0; i < count; i++) {
    if (media.bufferedAmount > 64 * 1024) await new Promise((r) => media.bufferedAmountLow.once(() => r()));
    const m = Buffer.alloc(1024, i & 0xff);
    m.writeUInt32BE(i, 0);
    media.send(m);
  }
  let intact = 0;
  for (let i = 0; i < count; i++) {
    const m = await mediaIn(20000);
    const good = Buffer.isBuffer(m) && m.length === 1024 && m.readUInt32BE(0) === i && m[1023] === (i & 0xff);
    if (!good) break;
    intact++;
    checks.splice(4, 1, ["burst progress", intact]);
  }
  checks.push(["burst echoed in order", intact === count]);

  control.close();
  await withTimeout(closed(control), 10000, "control channel closed");
  media.send("after close of control");
  const still = await mediaIn();
  checks.push(["media still open", still === "after close of control"]);
  return { ok: checks.every(([, good]) => good), checks };
}

// A browser's first settings: as soon as both channels are open, three lines on the control
// channel a millisecond or less apart, each datagram on its own; every echo is timed from the
// moment its line left.
async function backToBack() {
  const control = pc.createDataChannel("corvat-control");
  const media = pc.createDataChannel("corvat-media");
  const controlIn = inbox(control);
  if (!(await negotiate())) return { ok: false, negotiated: false };
  const answered = performance.now();
  await withTimeout(Promise.all([opened(control), opened(media)]), 15000, "channels open");
  const openMs = performance.now() - answered;
  const lines = ["ping", "ping:a:b", "ping:c"];
  const sentAt = lines.map((line) => {
    control.send(line);
    return performance.now();
  });
  const answerMs = [];
  for (let i = 0; i < lines.length; i++) {
    const echo = await controlIn();
    checks.push([`echo of ${lines[i]}`, echo === lines[i]]);
    answerMs.push(performance.now() - sentAt[i]);
  }
  // A line on its own a moment later: how long an answer takes on this host now, nothing racing.
  await new Promise((r) => setTimeout(r, 200));
  const steadyAt = performance.now();
  control.send("ping:steady");
  const steady = await controlIn();
  checks.push(["echo of ping:steady", steady === "ping:steady"]);
  const steadyMs = performance.now() - steadyAt;
  return { ok: checks.every(([, good]) => good), checks, openMs, answerMs, steadyMs };
}

async function withMedia() {
  pc.addTransceiver("audio", { direction: "sendrecv" });
  pc.addTransceiver("video", { direction: "sendrecv" });
  const control = pc.createDataChannel("corvat-control");
  const controlIn = inbox(control);
  if (!(await negotiate())) return { ok: true, negotiated: false };
  await withTimeout(opened(control), 15000, "channel open");
  control.send("hello");
  const text = await controlIn();
  return { ok: text === "hello", checks: [["text echo", text === "hello"]] };
}

async function hello() {
  const control = pc.createDataChannel("corvat-control");
  const controlIn = inbox(control);
  if (!(await negotiate())) return { ok: true, negotiated: false };
  await withTimeout(opened(control), 20000, "channel open");
  control.send("hello");
  const text = await controlIn();
  const pair = pc.iceTransports?.[0]?.connection?.nominated;
  checks.push(["text echo", text === "hello"]);
  return { ok: text === "hello", checks, localCandidate: pair?.localCandidate?.type };
}

// Speed against the answering side's bench mode: "count:N" announces N binary messages of 1 KiB
// sent at once, answered by "done" when the last arrived; then 1 KiB ping-pongs, timed here.
async function bench() {
  const channel = pc.createDataChannel("bench");
  const incoming = inbox(channel);
  if (!(await negotiate())) return { ok: false, negotiated: false };
  await withTimeout(opened(channel), 20000, "channel open");
  const count = options.count ?? 20000;
  const message = Buffer.alloc(1024, 7);
  channel.send(`count:${count}`);
  const started = performance.now();
  // Paced by the send buffer, as a browser application would: werift stalls on a burst of
  // tens of thousands of queued messages.
  channel.bufferedAmountLowThreshold = 256 * 1024;
  for (let i = 0; i < count; i++) {
    if (channel.bufferedAmount > 1024 * 1024)
      await new Promise((r) => channel.bufferedAmountLow.once(() => r()));
    channel.send(message);
  }
  const done = await incoming(120000);
  const seconds = (performance.now() - started) / 1000;
  channel.send("echo");
  const rtts = [];
  for (let i = 0; i < (options.pings ?? 1000); i++) {
    const t = performance.now();
    channel.send(message);
    await incoming();
    rtts.push((performance.now() - t) * 1000);
  }
  rtts.sort((a, b) => a - b);
  return {
    ok: done === "done",
    messages_per_second: count / seconds,
    rtt_p50_us: rtts[Math.floor(rtts.length * 0.5)],
    rtt_p99_us: rtts[Math.floor(rtts.length * 0.99)],
  };
}

async function justWait() {
  pc.createDataChannel("corvat-control");
  await negotiate();
  await new Promise((r) => setTimeout(r, 60000));
  return { ok: true };
}

const scenarios = { echo, media: withMedia, hello, backToBack, bench, wait: justWait };
try {
  const run = scenarios[options.scenario ?? "echo"];
  if (!run) fail(`unknown scenario ${options.scenario}`);
  const result = await run();
  out({ result });
  await pc.close();
  process.exit(0);
} catch (e) {
  fail(e?.stack ?? e);
}
