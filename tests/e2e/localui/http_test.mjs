// The local web UI over plain HTTP, against the vellbrim service installed
// and started through the service control manager stand-in: only the holder
// of the access key gets the page, bodies over the cap cost the service no
// memory, and slow clients cannot keep the page from answering.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import { after, before, describe, it } from "node:test";

import { Service, freePort, settings, sleep, waitFor } from "./service.mjs";

const s = settings();
const svc = new Service(s);
const MiB = 1 << 20;

// The service's resident memory in bytes.
function rss(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/^VmRSS:\s+(\d+) kB/m);
  return Number(m[1]) * 1024;
}

// One request, with the access key's cookie unless keyed is false; the
// answer's status and body, or the error that ended it (also when no answer
// came within timeout).
// body is a string, or a function that writes to the request and ends it.
function request(port, path, { method = "GET", headers = {}, body, timeout = 30_000, keyed = true } = {}) {
  return new Promise((resolve) => {
    const req = http.request({
      host: "127.0.0.1", port, path, method,
      headers: { Host: `127.0.0.1:${port}`, ...(keyed ? { Cookie: svc.cookie() } : {}), ...headers },
      agent: false,
    });
    const timer = setTimeout(() => req.destroy(new Error(`no answer in ${timeout} ms`)), timeout);
    req.once("close", () => clearTimeout(timer));
    req.once("response", (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => { text += d; });
      res.once("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      res.once("error", (err) => resolve({ error: err.message }));
    });
    req.once("error", (err) => resolve({ error: err.message }));
    if (typeof body === "function") body(req);
    else req.end(body);
  });
}

const form = (fields) => new URLSearchParams(fields).toString();
const FORM = { "Content-Type": "application/x-www-form-urlencoded" };

describe("local UI over HTTP", () => {
  let port, pid, token;

  before(async () => {
    port = await freePort();
    await svc.start({ local_ui: `127.0.0.1:${port}` }, port);
    pid = svc.pid();
    const page = await request(port, "/");
    assert.equal(page.status, 200);
    token = page.body.match(/name="csrf_token" value="([0-9a-f]+)"/)[1];
  });

  after(async () => {
    await svc.remove();
    svc.cleanup();
  });

  it("answers only the health check without the access key, and opens with it", async () => {
    const text = fs.readFileSync(svc.keyFile(), "utf8");
    assert.match(text, /^[0-9a-f]{64}\n$/);
    assert.equal(fs.statSync(svc.keyFile()).mode & 0o777, 0o600);
    const key = svc.key();
    const log = svc.serviceLog();
    assert.ok(log.includes(`key_file=${svc.keyFile()}`), log);
    assert.ok(!log.includes(key), "the key is in the service log");

    const before = svc.configText();
    const change = form({ csrf_token: token, name: "evil", type: "local", root: "E:\\Evil" });
    for (const [what, path, opts] of [
      ["the page", "/", {}],
      ["a change", "/destinations", { method: "POST", headers: FORM, body: change }],
      ["a wrong key", "/", { headers: { Cookie: `vellbrim_key=${"0".repeat(64)}` } }],
      ["a wrong key in the query", `/?key=${"0".repeat(64)}`, {}],
    ]) {
      const res = await request(port, path, { ...opts, keyed: false });
      assert.equal(res.status, 401, `${what}: ${JSON.stringify(res)}`);
      assert.ok(res.body.includes(`The key is in ${svc.keyFile()}, `), `${what}: ${res.body}`);
      assert.ok(res.body.includes(`Open http://127.0.0.1:${port}/?key= followed by the key`), `${what}: ${res.body}`);
      assert.ok(!res.body.includes(key), what);
    }
    assert.equal(svc.configText(), before);
    assert.equal((await request(port, "/healthz", { keyed: false })).status, 200);

    const opened = await request(port, `/?key=${key}`, { keyed: false });
    assert.equal(opened.status, 303, JSON.stringify(opened));
    assert.equal(opened.headers.location, "/");
    assert.deepEqual(opened.headers["set-cookie"], [`vellbrim_key=${key}; Path=/; HttpOnly; SameSite=Strict`]);
    const page = await request(port, "/", { keyed: false, headers: { Cookie: opened.headers["set-cookie"][0].split(";")[0] } });
    assert.equal(page.status, 200);
    assert.ok(!svc.serviceLog().includes(key), "the key is in the service log");
  });

  it("takes a form up to its cap and refuses a larger body before reading it", async () => {
    // A form of 40 KiB, as a page with many VMs may post: taken.
    const big = form({ csrf_token: token, vm: "Web", pad: "x".repeat(40 << 10) });
    const taken = await request(port, "/disks", { method: "POST", headers: FORM, body: big });
    assert.equal(taken.status, 303, JSON.stringify(taken));
    assert.equal(taken.headers.location, "/?ok=Web%3A+0+disk%28s%29+left+out");

    // A declared length over the cap is refused at once, with its reason.
    const declared = await request(port, "/disks", {
      method: "POST", headers: { ...FORM, "Content-Length": String(256 * MiB) },
      body: (req) => req.write("csrf_token="),
    });
    assert.equal(declared.status, 413, JSON.stringify(declared));
    assert.equal(declared.body, "the request body is larger than 64 KiB\n");
  });

  it("refuses a chunked body over the cap without holding it", async () => {
    const before = rss(pid);
    const chunk = "x".repeat(64 << 10);
    let sent = 0;
    const answered = await request(port, "/destinations", {
      method: "POST", headers: { ...FORM, "Transfer-Encoding": "chunked" },
      body: (req) => {
        // Up to 256 MiB, as fast as the service reads, until it answers.
        let stopped = false;
        req.once("response", () => { stopped = true; });
        req.once("error", () => { stopped = true; });
        const pump = () => {
          while (!stopped && sent < 256 * MiB) {
            sent += chunk.length;
            if (!req.write(chunk)) return req.once("drain", pump);
          }
          if (!stopped) req.end();
        };
        pump();
      },
    });
    const grown = rss(pid) - before;
    assert.ok(grown < 48 * MiB, `the service grew by ${grown / MiB} MiB after ${sent / MiB} MiB sent`);
    if (answered.status !== undefined) {
      assert.equal(answered.status, 413, JSON.stringify(answered));
      assert.equal(answered.body, "the request body is larger than 64 KiB\n");
    }
    assert.ok(sent < 256 * MiB, `the service read all of ${sent / MiB} MiB`);
    const health = await request(port, "/healthz");
    assert.equal(health.status, 200);
  });

  it("answers at once while slow clients trickle their headers, and closes them", async () => {
    const slow = [];
    const closed = [];
    for (let i = 0; i < 400; i++) {
      const sock = net.connect({ host: "127.0.0.1", port });
      sock.on("error", () => {});
      sock.once("connect", () => sock.write(`POST /destinations HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`));
      closed.push(new Promise((r) => sock.once("close", () => r(Date.now()))));
      slow.push(sock);
    }
    const opened = Date.now();
    const drip = setInterval(() => {
      for (const [i, sock] of slow.entries()) if (!sock.destroyed) sock.write(`X-Slow-${i}: ${Date.now()}\r\n`);
    }, 4000);
    try {
      await sleep(1500);
      for (let round = 0; round < 3; round++) {
        const start = Date.now();
        const health = await request(port, "/healthz", { timeout: 15_000 });
        const took = Date.now() - start;
        assert.equal(health.status, 200, JSON.stringify(health));
        assert.ok(took < 5000, `/healthz took ${took} ms with 400 slow clients`);
        await sleep(1000);
      }
      // Each slow client is closed once its deadline has passed.
      let timer;
      const ends = await Promise.race([
        Promise.all(closed),
        new Promise((r) => { timer = setTimeout(() => r(null), 45_000); }),
      ]);
      clearTimeout(timer);
      assert.ok(ends, "the slow clients were still open after 45 s");
      const longest = Math.max(...ends) - opened;
      assert.ok(longest < 40_000, `a slow client stayed open ${longest} ms`);
    } finally {
      clearInterval(drip);
      for (const sock of slow) sock.destroy();
    }
    await waitFor("the page", 10_000, async () => (await request(port, "/")).status === 200);
  });
});
