// The vellbrim service as the browser tests meet it: installed and started
// through the service control manager stand-in, with the fake PowerShell's
// host model, a temporary volume map and a private ProgramData folder.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

export const EVIL_VM = `<img src=x onerror=alert(1)>'"`;
export const EVIL_TARGET = `a');alert(1);//`;

// Every path the tests take from CTest's settings.
export function settings() {
  const need = ["VB_VELLBRIM_EXE", "VB_POWERSHELL_FAKE_EXE", "VB_MANAGER_FAKE_EXE", "VB_LOCALUI_OUT"];
  const missing = need.filter((n) => !process.env[n]);
  if (missing.length) throw new Error(`set ${missing.join(", ")} (CTest sets them)`);
  return {
    vellbrim: process.env.VB_VELLBRIM_EXE,
    powershell: process.env.VB_POWERSHELL_FAKE_EXE,
    manager: process.env.VB_MANAGER_FAKE_EXE,
    out: process.env.VB_LOCALUI_OUT,
    chromium: process.env.VB_CHROMIUM || "/usr/bin/chromium",
  };
}

// A port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Whether something accepts connections on host:port.
export function listening(host, port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host, port });
    sock.setTimeout(2000);
    sock.once("connect", () => { sock.destroy(); resolve(true); });
    sock.once("timeout", () => { sock.destroy(); resolve(false); });
    sock.once("error", () => resolve(false));
  });
}

// The status of a GET of path on 127.0.0.1:port with headers.
function status(port, path, headers) {
  return new Promise((resolve) => {
    const req = http.get({ host: "127.0.0.1", port, path, headers, agent: false, timeout: 10_000 }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.once("timeout", () => req.destroy());
    req.once("error", () => resolve(0));
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls check every 100 ms until it answers a truthy value or ms pass.
export async function waitFor(what, ms, check) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// The host the fake PowerShell reports: Web with three disks (os.vhdx
// boots), db switched off, App with two disks, and a VM whose name is
// markup.
const HOST = {
  host: "HV01",
  vms: [
    {
      id: "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7",
      name: "Web",
      disks: ["D:\\VMs\\os.vhdx", "D:\\VMs\\data.vhdx", "D:\\VMs\\logs.vhdx"],
      boot_order: ["SCSI:0:0"],
    },
    { id: "6b1c6a4e-2f0d-4c57-9a43-0e5d8f1a2b3c", name: "db", state: "Off" },
    {
      id: "7c2d7b5f-3a1e-4d68-8b54-1f6e9a2b3c4d",
      name: "App",
      disks: ["D:\\VMs\\app-os.vhdx", "D:\\VMs\\app-data.vhdx"],
      boot_order: ["SCSI:0:0"],
    },
    { id: "11111111-2222-3333-4444-555555555555", name: EVIL_VM },
  ],
};

export class Service {
  constructor(s) {
    this.s = s;
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), "vb-localui-"));
    this.config = path.join(this.home, "vellbrim", "config.json");
    this.volumes = path.join(this.home, "volumes");
    fs.mkdirSync(path.dirname(this.config), { recursive: true });
    for (const v of ["e", "x"]) fs.mkdirSync(path.join(this.volumes, v), { recursive: true });
    fs.writeFileSync(path.join(this.home, "volumes.json"), JSON.stringify([
      { volume: "E:", path: path.join(this.volumes, "e"), label: "Backup", filesystem: "NTFS" },
      { volume: "X:", path: path.join(this.volumes, "x"), filesystem: "exFAT", drivetype: "removable" },
    ]));
    const ps = path.join(this.home, "powershell");
    fs.mkdirSync(ps);
    fs.writeFileSync(path.join(ps, "host.json"), JSON.stringify(HOST, null, 2));
    // The stand-in hands a service only the machine settings; the fake's
    // own folder reaches it through this wrapper.
    const wrapper = path.join(this.home, "powershell.sh");
    fs.writeFileSync(wrapper, `#!/bin/sh\nVB_PS_FAKE_DIR='${ps}' exec '${s.powershell}' "$@"\n`, { mode: 0o755 });
    this.env = {
      PATH: process.env.PATH,
      ProgramData: this.home,
      TZ: "UTC",
      VELLBRIM_SERVICE_MANAGER: path.join(this.home, "services"),
      VELLBRIM_EVENTLOG: path.join(this.home, "eventlog"),
      VELLBRIM_MACHINE_KEY: path.join(this.home, "machine.key"),
      VELLBRIM_POWERSHELL: wrapper,
      VELLBRIM_VOLUMES: path.join(this.home, "volumes.json"),
      VELLBRIM_SCHTASKS: "/bin/false",
    };
  }

  // Runs "vellbrim service <args...>" to its end.
  run(...args) {
    const r = spawnSync(this.s.vellbrim, ["service", ...args], {
      env: this.env, encoding: "utf8", timeout: 120_000,
    });
    return { code: r.status, out: r.stdout, err: r.stderr };
  }

  writeConfig(cfg) { fs.writeFileSync(this.config, JSON.stringify(cfg, null, 2)); }
  configText() { return fs.readFileSync(this.config, "utf8"); }
  stored() { return JSON.parse(this.configText()); }

  // The service's process id while the stand-in shows it running.
  pid() {
    const file = path.join(this.env.VELLBRIM_SERVICE_MANAGER, "vellbrim", "status.jsonl");
    if (!fs.existsSync(file)) return 0;
    const lines = fs.readFileSync(file, "utf8").split("\n").filter((l) => l.trim());
    for (let i = lines.length - 1; i >= 0; i--) {
      try {
        const st = JSON.parse(lines[i]);
        return st.state === 4 ? st.pid : 0;
      } catch { /* a torn line */ }
    }
    return 0;
  }

  // The access key the service wrote at its last start, and the cookie
  // that the page sets from it.
  keyFile() { return path.join(this.home, "vellbrim", "local-ui.key"); }
  key() { return fs.readFileSync(this.keyFile(), "utf8").trim(); }
  cookie() { return `vellbrim_key=${this.key()}`; }

  // Waits until the page opens with the key in the key file: a start
  // writes its new key just after it begins to listen.
  async keyed(port) {
    await waitFor("the page to open with this start's key", 60_000,
      async () => fs.existsSync(this.keyFile()) && (await status(port, "/", { Cookie: this.cookie() })) === 200);
  }

  serviceLog() {
    const file = path.join(this.home, "vellbrim", "logs", "service.log");
    return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
  }

  // Installs and starts the service with cfg, and waits until it runs and,
  // when port is given, the UI answers there to this start's key.
  async start(cfg, port) {
    this.writeConfig(cfg);
    const r = this.run("install", "-start", "-config", this.config);
    if (r.code !== 0) throw new Error(`service install -start: ${r.err}`);
    await waitFor("the service to run", 60_000, () => this.pid());
    if (port) {
      await waitFor(`the local UI on port ${port}`, 60_000, () => listening("127.0.0.1", port));
      await this.keyed(port);
    }
  }

  // Stops and removes the service; a process that outlives that is killed.
  async remove() {
    const pid = this.pid();
    const r = this.run("uninstall");
    if (!pid) return;
    const gone = () => { try { process.kill(pid, 0); return false; } catch { return true; } };
    try {
      await waitFor(`process ${pid} to end`, 30_000, gone);
    } catch (err) {
      process.kill(pid, "SIGKILL");
      throw new Error(`service uninstall: ${r.err}: ${err.message}`);
    }
  }

  cleanup() { fs.rmSync(this.home, { recursive: true, force: true }); }
}

// vb-manager-fake over plain HTTP: its live replies ask for a post every
// second, and a command written to it rides on the next reply.
export class Manager {
  static async start(s) {
    const m = new Manager();
    m.proc = spawn(s.manager, ["-http", "-live-interval", "1", "-agent-token", "e2e-agent-token"], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    m.requests = [];
    const lines = readline.createInterface({ input: m.proc.stdout });
    m.url = await new Promise((resolve, reject) => {
      m.proc.once("error", reject);
      m.proc.once("exit", (code) => reject(new Error(`vb-manager-fake ended with ${code}`)));
      lines.once("line", (first) => resolve(first.split(" ")[0].replace(/^url=/, "")));
    });
    lines.on("line", (l) => { try { m.requests.push(JSON.parse(l)); } catch { /* not a request */ } });
    return m;
  }

  command(cmd) { this.proc.stdin.write(JSON.stringify({ command: cmd }) + "\n"); }

  // The command results the service posted, each once, in order.
  results() {
    const byID = new Map();
    for (const p of this.livePosts()) {
      const r = p.state?.command_result;
      if (r && !byID.has(r.id)) byID.set(r.id, r);
    }
    return [...byID.values()];
  }

  livePosts() {
    return this.requests.filter((r) => r.route === "live").map((r) => JSON.parse(r.body));
  }

  async stop() {
    if (this.proc.exitCode !== null) return;
    const done = new Promise((r) => this.proc.once("exit", r));
    this.proc.kill("SIGTERM");
    await done;
  }
}
