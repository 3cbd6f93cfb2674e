// The npm package ws as the signaling hub: an independent WebSocket implementation, with
// the hub's side of the exchange written from the message formats. ws is installed by
// scripts/test-peers in the folder given as first argument. Prints one JSON line per event:
//   {"port": N}                       listening on 127.0.0.1:N, path /ws/proxy
//   {"head": {...}}                   the upgrade request's headers
//   {"frame": "<text>"}               every text frame, exactly as received
//   {"verified": true|false}          the proxy's signature over the challenge
//   {"closed": code}                  the connection ended
// After registering the proxy it sends a ping frame and {"nonce":18446744073709551615,"t":"ping"}
// (as text: JavaScript numbers cannot hold it), and closes once the pong has come.
import crypto from "node:crypto";
import { createRequire } from "node:module";

const require = createRequire(process.argv[2] + "/package.json");
const { WebSocketServer } = require("ws");
const out = (object) => process.stdout.write(JSON.stringify(object) + "\n");
// An Ed25519 public key as SubjectPublicKeyInfo: the fixed DER prefix, then the 32 bytes.
const spki = (hex) => Buffer.concat([Buffer.from("302a300506032b6570032100", "hex"), Buffer.from(hex, "hex")]);

const server = new WebSocketServer({ host: "127.0.0.1", port: 0, path: "/ws/proxy" });
server.on("listening", () => out({ port: server.address().port }));
server.on("connection", (socket, request) => {
  out({ head: request.headers });
  let challenge = null;
  let publicKey = "";
  socket.on("message", (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString("utf8");
    out({ frame: text });
    const message = JSON.parse(text);
    if (message.t === "hello") {
      publicKey = message.public_key;
      challenge = crypto.randomBytes(32);
      socket.send(JSON.stringify({ t: "challenge", challenge: challenge.toString("hex").toUpperCase() }));
    } else if (message.t === "authenticate") {
      const key = crypto.createPublicKey({ key: spki(publicKey), format: "der", type: "spki" });
      const verified = crypto.verify(null, challenge, key, Buffer.from(message.signature, "hex"));
      out({ verified });
      if (!verified) {
        socket.send(JSON.stringify({ t: "register_rejected", reason: "bad signature" }));
        return;
      }
      socket.send(JSON.stringify({ t: "registered", proxy_id: publicKey, claimed: false, pairing_code: null }));
      socket.ping();
      socket.send('{"nonce":18446744073709551615,"t":"ping"}');
    } else if (message.t === "pong") {
      socket.close(1000);
    }
  });
  socket.on("close", (code) => out({ closed: code }));
});
