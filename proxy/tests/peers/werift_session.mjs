// werift as a browser client of the proxy, driven by the test one JSON line at a time on
// stdin; every command is answered by one JSON line on stdout. werift is the package that
// webrtc/tests/peers installs (scripts/test-peers); its folder is the first argument.
//   {"op":"offer"}                                  -> {"offer": sdp}   (every candidate in it)
//   {"op":"answer","sdp":…}                         -> {"open": true} once the channels are open
//   {"op":"send","channel":"control","text":…}      -> {"sent": true}
//   {"op":"send","channel":"media","hex":…}         -> {"sent": true}
//   {"op":"next","channel":…,"ms":N}                -> {"text":…} | {"length":n,"hex":…} | {"timeout":true}
//     ("length": a length or a list of them: other binary messages are skipped)
//     with "length":n, binary messages of other lengths are skipped here (a radio stream
//     outruns one command round trip per message on a loaded machine)
//   {"op":"drain","channel":…}                      -> {"drained": n}
//   {"op":"close","channel":…}                      -> {"closed": true}
//   {"op":"state"}                                  -> {"state": …}
//   {"op":"quit"}                                   -> {"quit": true}, then the peer ends
//   {"op":"die"}                                    -> {"dying": true}, then the peer kills itself
//     (SIGKILL: nothing more leaves it, as from a browser that is killed)
//   {"op":"mute"}                                   -> {"muted": true}; from then on the proxy's ICE
//     checks go unanswered while everything else still flows (a path that lost one direction)
//   {"op":"talk","on":true}                       -> {"talking": true}; the peer sends its microphone:
//     a 0xB0 frame of 20 ms of a 1 kHz tone (PCM, 960 samples) every 20 ms, as a browser does
//     while its operator holds PTT; "on":false stops it
//   {"op":"key","text":"PARIS","wpm":20,"stalls":[[at,ms],…]} -> {"keyed": n, "started": epoch ms} once
//     the over is sent: ptt:on, each key change as "cw:down:<ms>"/"cw:up:<ms>" stamped with its own
//     moment on this peer's clock (ms from the over's start, which is "started" on the system
//     clock), ptt:off; the peer is busy (it sends nothing) for
//     `ms` from each `at`, and its lines of that time go late with their own stamps, as a page's
//     key events do when its tab is held up; with "changes": [["down"|"up", ms], …] instead of
//     "text" and "wpm", those changes as given (a fist of the test's making)
//   {"op":"unmute"}                                 -> {"muted": false}; the proxy's checks are
//     answered again (the path is back)
// Options (second argument, JSON): {"address": "10.77.0.1", "channels": ["corvat-control", "corvat-media"]}
import { createRequire } from "node:module";
import { createInterface } from "node:readline";

const require = createRequire(process.argv[2] + "/package.json");
const { RTCPeerConnection } = require("werift");
const options = JSON.parse(process.argv[3] ?? "{}");
const out = (object) => process.stdout.write(JSON.stringify(object) + "\n");

const pc = new RTCPeerConnection({
  iceServers: [],
  iceUseIpv6: false,
  iceInterfaceAddresses: options.address ? { udp4: options.address } : undefined,
  iceAdditionalHostAddresses: options.address ? [options.address] : undefined,
});

const channels = {};
const queues = {};
const wakers = {};
for (const label of options.channels ?? ["corvat-control", "corvat-media"]) {
  const name = label.replace("corvat-", "");
  const channel = pc.createDataChannel(label);
  channels[name] = channel;
  queues[name] = [];
  channel.onMessage.subscribe((m) => {
    queues[name].push(m);
    const wake = wakers[name];
    wakers[name] = null;
    if (wake) wake();
  });
}
const opened = (c) =>
  c.readyState === "open" ? Promise.resolve() : new Promise((r) => c.stateChanged.subscribe((s) => s === "open" && r()));
const closed = (c) =>
  c.readyState === "closed" ? Promise.resolve() : new Promise((r) => c.stateChanged.subscribe((s) => s === "closed" && r()));
let talking = null;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function next(name, ms, length) {
  const until = Date.now() + ms;
  for (;;) {
    while (!queues[name].length) {
      const left = until - Date.now();
      if (left <= 0) return { timeout: true };
      await Promise.race([new Promise((r) => (wakers[name] = r)), sleep(left)]);
    }
    const m = queues[name].shift();
    if (typeof m === "string") return { text: m };
    const wanted = length === undefined || (Array.isArray(length) ? length.includes(m.length) : m.length === length);
    if (wanted) return { length: m.length, hex: m.toString("hex") };
  }
}

const morse = {
  A: ".-", B: "-...", C: "-.-.", D: "-..", E: ".", F: "..-.", G: "--.", H: "....", I: "..", J: ".---", K: "-.-",
  L: ".-..", M: "--", N: "-.", O: "---", P: ".--.", Q: "--.-", R: ".-.", S: "...", T: "-", U: "..-", V: "...-",
  W: ".--", X: "-..-", Y: "-.--", Z: "--..", 0: "-----", 1: ".----", 2: "..---", 3: "...--", 4: "....-",
  5: ".....", 6: "-....", 7: "--...", 8: "---..", 9: "----.",
};

// The key changes of `text` at `wpm`: [state, ms from the first key-down].
function keyed(text, wpm) {
  const unit = 1200 / wpm;
  const changes = [];
  let t = 0;
  for (const c of text.toUpperCase()) {
    if (c === " ") {
      t += 4 * unit;
      continue;
    }
    for (const e of morse[c] ?? "") {
      const mark = e === "-" ? 3 * unit : unit;
      changes.push(["down", t], ["up", t + mark]);
      t += mark + unit;
    }
    t += 2 * unit;
  }
  return changes;
}

// Holds this process's event loop for `ms`, as a busy page is held.
function busy(ms) {
  const until = performance.now() + ms;
  while (performance.now() < until);
}

async function key(command) {
  const changes = command.changes ?? keyed(command.text, command.wpm);
  const stalls = [...(command.stalls ?? [])];
  channels.control.send("ptt:on");
  await sleep(100);
  const start = performance.now();
  for (const [state, at] of changes) {
    for (;;) {
      const now = performance.now() - start;
      if (stalls.length && stalls[0][0] <= Math.min(now, at)) {
        busy(stalls.shift()[1]);
        continue;
      }
      if (now >= at) break;
      await sleep(Math.min(at - now, stalls.length ? Math.max(stalls[0][0] - now, 0) : at - now));
    }
    channels.control.send(`cw:${state}:${Math.round(at)}`);
  }
  await sleep(20);
  channels.control.send("ptt:off");
  return { keyed: changes.length / 2, started: performance.timeOrigin + start };
}

async function handle(command) {
  switch (command.op) {
    case "offer":
      await pc.setLocalDescription(await pc.createOffer());
      while (pc.iceGatheringState !== "complete") await sleep(20);
      return { offer: pc.localDescription.sdp };
    case "answer":
      await pc.setRemoteDescription({ type: "answer", sdp: command.sdp });
      await Promise.race([Promise.all(Object.values(channels).map(opened)), sleep(20000)]);
      return { open: Object.values(channels).every((c) => c.readyState === "open") };
    case "send": {
      const channel = channels[command.channel];
      channel.send(command.text !== undefined ? command.text : Buffer.from(command.hex, "hex"));
      return { sent: true };
    }
    case "next":
      return await next(command.channel, command.ms ?? 5000, command.length);
    case "drain": {
      const n = queues[command.channel].length;
      queues[command.channel].length = 0;
      return { drained: n };
    }
    case "close":
      channels[command.channel].close();
      await Promise.race([closed(channels[command.channel]), sleep(10000)]);
      return { closed: channels[command.channel].readyState === "closed" };
    case "state":
      return { state: pc.connectionState };
    case "die":
      // Standard output is a pipe, written synchronously: the reply is out before the kill.
      out({ dying: true });
      process.kill(process.pid, "SIGKILL");
      return await new Promise(() => {});
    case "mute":
      for (const transport of pc.iceTransports) {
        const options = transport.connection.options;
        if (!("unmuted" in transport)) transport.unmuted = options.filterStunResponse;
        options.filterStunResponse = () => false;
      }
      return { muted: true };
    case "unmute":
      for (const transport of pc.iceTransports)
        if ("unmuted" in transport) transport.connection.options.filterStunResponse = transport.unmuted;
      return { muted: false };
    case "talk":
      clearInterval(talking);
      talking = null;
      if (command.on === true) {
        const frame = Buffer.alloc(6 + 2 * 960);
        frame.set([0xb0, 0, 0, 0, 960 & 0xff, 960 >> 8]);
        for (let i = 0; i < 960; ++i) frame.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 1000 * i) / 48000)), 6 + 2 * i);
        talking = setInterval(() => channels.media.readyState === "open" && channels.media.send(frame), 20);
      }
      return { talking: command.on === true };
    case "key":
      return await key(command);
    case "quit":
      // A browser's close aborts the association before it drops the transport; werift's own
      // close drops the transport first and sends nothing, so the proxy would only learn of it
      // when its consent checks go unanswered. The abort leaves the socket a turn of the event
      // loop after its send returns: the socket closes after that turn, not before.
      await pc.sctpTransport?.stop();
      await sleep(50);
      await pc.close();
      out({ quit: true });
      process.exit(0);
  }
  return { error: `unknown op ${command.op}` };
}

// Commands run one after another, in order.
let chain = Promise.resolve();
createInterface({ input: process.stdin }).on("line", (line) => {
  const command = JSON.parse(line);
  chain = chain.then(() => handle(command)).then((reply) => reply && out(reply), (e) => out({ error: String(e?.stack ?? e) }));
});
process.stdin.on("end", () => chain.then(() => process.exit(0)));
