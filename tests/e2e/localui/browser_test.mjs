// The local web UI in headless Chromium, against the vellbrim service
// installed and started through the service control manager stand-in. Each
// section leaves a screenshot in VB_LOCALUI_OUT.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { EVIL_TARGET, EVIL_VM, Manager, Service, freePort, listening, settings, sleep, waitFor } from "./service.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const s = settings();
fs.mkdirSync(s.out, { recursive: true });

// Headless, with a fresh profile, and nothing that reaches out to the
// network on its own.
async function launch(extraArgs = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vb-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: s.chromium,
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      ...extraArgs,
    ],
  });
  context.setDefaultTimeout(10_000);
  context.profile = profile;
  return context;
}

async function close(context) {
  await context.close();
  fs.rmSync(context.profile, { recursive: true, force: true });
}

// Serves the pages of another site from its own local port, each with the
// UI's address and a form token filled in.
function otherSite(target) {
  const srv = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    const file = path.join(here, "pages", path.basename(url.pathname));
    if (!file.endsWith(".html") || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const text = fs.readFileSync(file, "utf8")
      .replaceAll("{{TARGET}}", target)
      .replaceAll("{{TOKEN}}", url.searchParams.get("token") ?? "");
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end(text);
  });
  return new Promise((resolve) => srv.listen(0, "127.0.0.1", () => resolve(srv)));
}

const svc = new Service(s);

describe("local UI in a browser", () => {
  let port, base, browser, page;
  const dialogs = [];
  let answer = "dismiss";

  // Opens the page with every folded part unfolded, as an administrator
  // about to edit would.
  async function unfold() {
    const folded = page.locator("details:not([open]) > summary");
    while (await folded.count()) await folded.first().click();
  }
  async function visit(url) {
    await page.goto(url);
    await unfold();
  }
  // Clicks a form's button and waits for the redirect that names the outcome.
  async function submit(button, outcome = /\?ok=/) {
    await Promise.all([page.waitForURL(outcome), button.click()]);
    await unfold();
  }
  async function shot(name) {
    await page.screenshot({ path: path.join(s.out, `${name}.png`), fullPage: true });
  }
  const banner = (kind) => page.locator(`.banner.${kind}`).innerText();
  const row = (table, name) => page.locator(`form[action="${table}"]`).filter({
    has: page.locator(`input[name="name"][value="${name.replace(/["\\]/g, "\\$&")}"]`),
  });
  // The page's form token, as another site could not read it.
  const token = () => page.locator('input[name="csrf_token"]').first().getAttribute("value");
  const form = (action) => page.locator(`form[action="${action}"]`).first();

  before(async () => {
    port = await freePort();
    base = `http://127.0.0.1:${port}`;
    fs.mkdirSync(path.join(svc.volumes, "e", "Backups"), { recursive: true });
    await svc.start({ local_ui: `127.0.0.1:${port}` }, port);
    browser = await launch();
    page = browser.pages()[0] ?? await browser.newPage();
    page.on("dialog", async (d) => {
      dialogs.push({ type: d.type(), message: d.message() });
      await (answer === "accept" ? d.accept() : d.dismiss());
    });
  });

  after(async () => {
    if (browser) await close(browser);
    await svc.remove();
    svc.cleanup();
  });

  it("asks for the access key, and opens with it", async () => {
    const refused = await page.goto(base + "/");
    assert.equal(refused.status(), 401);
    const text = await page.locator("body").innerText();
    assert.ok(text.includes(`The key is in ${svc.keyFile()}, `), text);
    assert.ok(text.includes(`Open ${base}/?key= followed by the key`), text);
    await shot("00-access-key");
    // The address an administrator opens with the key from the file.
    await page.goto(`${base}/?key=${svc.key()}`);
    assert.equal(page.url(), base + "/");
    assert.equal(await page.locator("h2:has-text('Backup destinations')").count(), 1);
    const [cookie] = await browser.cookies(base);
    assert.deepEqual({ name: cookie.name, httpOnly: cookie.httpOnly, sameSite: cookie.sameSite, path: cookie.path },
      { name: "vellbrim_key", httpOnly: true, sameSite: "Strict", path: "/" });
  });

  it("shows an empty configuration and the host's VMs and volumes", async () => {
    await visit(base + "/");
    const card = await page.locator(".card").innerText();
    assert.match(card, /PBS server\s+not set/);
    assert.match(card, /Manager\s+not enrolled/);
    const vms = await page.locator("h2:has-text('Virtual machines') + table").innerText();
    for (const name of ["Web", "db", "App", EVIL_VM]) assert.ok(vms.includes(name), `${name} in ${vms}`);
    const volumes = await page.locator("details:has(summary:has-text('Volumes')) table").innerText();
    assert.match(volumes, /E:\\\s+Backup\s+NTFS\s+fixed/);
    assert.match(volumes, /X:\\\s+exFAT\s+removable/);
    await shot("01-empty-config");
  });

  it("answers health checks and sends a stray GET to the page", async () => {
    const health = await fetch(base + "/healthz");
    assert.equal(health.status, 200);
    assert.equal(await health.text(), "ok\n");
    const stray = await fetch(base + "/destinations", { redirect: "manual", headers: { Cookie: svc.cookie() } });
    assert.equal(stray.status, 303);
    assert.equal(stray.headers.get("location"), "/");
  });

  it("adds a destination and a job", async () => {
    await visit(base + "/");
    const dest = form("/destinations");
    await dest.locator('input[name="name"]').fill("usb");
    await dest.locator('select[name="type"]').selectOption("local");
    await dest.locator('input[name="root"]').fill("E:\\Backups");
    await submit(dest.locator("button"));
    assert.equal(await banner("ok"), "destination usb added");
    assert.equal(svc.stored().targets.usb.root, "E:\\Backups");

    const job = form("/schedule");
    await job.locator('input[name="name"]').fill("Nightly");
    assert.equal(await job.locator('input[name="time"]').inputValue(), "22:00");
    await job.locator('input[name="destinations"][value="usb"]').check();
    await job.locator('input[name="destinations"][value=""]').check();
    await job.locator('input[name="vms"][value="Web"]').check();
    await job.locator('input[name="vms"][value="db"]').check();
    await submit(job.locator("button"));
    assert.equal(await banner("ok"), "job Nightly added");
    const [nightly] = svc.stored().schedule.jobs;
    assert.equal(nightly.name, "Nightly");
    assert.deepEqual(nightly.times, ["22:00"]);
    assert.deepEqual(nightly.vms, ["Web", "db"]);
    const jobs = await page.locator("h2:has-text('Schedule') + table").innerText();
    assert.match(jobs, /Nightly\s+22:00\s+usb then PBS\s+Web, db/);
    await shot("02-destination-and-job");
  });

  it("refuses to remove a destination a job uses, and keeps its keep count and spelling", async () => {
    const before = svc.configText();
    answer = "accept";
    await submit(row("/destinations/delete", "usb").locator("button"), /\?error=/);
    answer = "dismiss";
    assert.equal(await banner("error"), 'usb is used by the job "Nightly"; change that job first');
    assert.equal(svc.configText(), before);
    assert.deepEqual(dialogs.at(-1), { type: "confirm", message: "Remove the destination usb?" });
    await shot("03-remove-refused");

    // A keep count set elsewhere survives a save from the page, and a name
    // typed in other letter case keeps the spelling the job names.
    const cfg = svc.stored();
    cfg.targets.usb.keep = 30;
    svc.writeConfig(cfg);
    await visit(base + "/");
    const dest = form("/destinations");
    await dest.locator('input[name="name"]').fill("USB");
    await dest.locator('input[name="root"]').fill("E:\\Backups");
    await submit(dest.locator("button"));
    assert.equal(await banner("ok"), "destination usb updated");
    const stored = svc.stored();
    assert.deepEqual(Object.keys(stored.targets), ["usb"]);
    assert.equal(stored.targets.usb.keep, 30);
    assert.deepEqual(stored.schedule.jobs[0].destinations, ["usb", ""]);
    const jobs = await page.locator("h2:has-text('Schedule') + table").innerText();
    assert.match(jobs, /Nightly\s+22:00\s+usb then PBS/);
    await shot("04-destination-updated");
  });

  it("keeps a share's stored password when its name is saved in other letter case", async () => {
    const save = async (name, password) => {
      await visit(base + "/");
      const dest = form("/destinations");
      await dest.locator('input[name="name"]').fill(name);
      await dest.locator('select[name="type"]').selectOption("smb");
      await dest.locator('input[name="root"]').fill("\\\\nas\\backup");
      await dest.locator('input[name="username"]').fill("NAS\\backup");
      await dest.locator('input[name="password"]').fill(password);
      await submit(dest.locator("button"));
    };
    await save("nas2", "s3cret");
    assert.equal(await banner("ok"), "destination nas2 added");
    const secret = svc.stored().targets.nas2.secret;
    assert.ok(secret && !secret.includes("s3cret"), JSON.stringify(svc.stored().targets.nas2));

    await save("NAS2", "");
    assert.equal(await banner("ok"), "destination nas2 updated");
    const targets = svc.stored().targets;
    assert.deepEqual(Object.keys(targets).sort(), ["nas2", "usb"]);
    assert.equal(targets.nas2.secret, secret);
    const rows = await page.locator("h2:has-text('Backup destinations') + table").innerText();
    assert.match(rows, /nas2[^\n]*SMB[\s\S]*password stored/);

    answer = "accept";
    await submit(row("/destinations/delete", "nas2").locator("button"));
    answer = "dismiss";
    assert.equal(await banner("ok"), "nas2 removed");
  });

  it("leaves out a ticked disk", async () => {
    const cfg = svc.stored();
    cfg.hyperv = { ...cfg.hyperv, exclude_disks: ["zeta/z.vhdx", "Web/old.vhdx", "alpha/a.vhdx"] };
    svc.writeConfig(cfg);
    await visit(base + "/");
    const disks = page.locator('form[action="/disks"]').filter({ has: page.locator('input[name="vm"][value="Web"]') });
    assert.equal(await disks.locator('input[value="os.vhdx"]').isDisabled(), true);
    await disks.locator('input[value="data.vhdx"]').check();
    await submit(disks.locator("button"));
    assert.equal(await banner("ok"), "Web: 1 disk(s) left out");
    assert.deepEqual(svc.stored().hyperv.exclude_disks, ["Web/data.vhdx", "alpha/a.vhdx", "zeta/z.vhdx"]);
    await shot("05-disks");

    // An entry written with a backslash, in other letter case, is the
    // VM's too: unticking every disk removes it.
    const written = svc.stored();
    written.hyperv.exclude_disks = ["web\\data.vhdx", "WEB/logs.vhdx", "Webby/x.vhdx"];
    svc.writeConfig(written);
    await visit(base + "/");
    for (const disk of ["data.vhdx", "logs.vhdx"]) {
      assert.equal(await disks.locator(`input[value="${disk}"]`).isChecked(), true, disk);
      await disks.locator(`input[value="${disk}"]`).uncheck();
    }
    await submit(disks.locator("button"));
    assert.equal(await banner("ok"), "Web: 0 disk(s) left out");
    assert.deepEqual(svc.stored().hyperv.exclude_disks, ["Webby/x.vhdx"]);
  });

  it("shows markup in names and messages as text", async () => {
    const cfg = svc.stored();
    cfg.targets[EVIL_TARGET] = { type: "local", root: "X:\\evil" };
    svc.writeConfig(cfg);
    const before = svc.configText();
    const seen = dialogs.length;
    await visit(base + "/?error=" + encodeURIComponent("<img src=x onerror=alert(2)>") +
      "&ok=" + encodeURIComponent("<script>alert(3)</script>"));
    assert.equal(await banner("error"), "<img src=x onerror=alert(2)>");
    assert.equal(await banner("ok"), "<script>alert(3)</script>");
    const targets = await page.locator("h2:has-text('Backup destinations') + table").innerText();
    assert.ok(targets.includes(EVIL_TARGET), targets);
    assert.equal(await page.locator("td", { hasText: EVIL_VM }).count() > 0, true);
    assert.equal(await page.evaluate(() => document.images.length), 0);
    assert.equal(await page.evaluate(() => document.scripts.length), 0);

    // The prompt holds the name as it stands; dismissing it sends nothing.
    await row("/destinations/delete", EVIL_TARGET).locator("button").click();
    await sleep(300);
    assert.deepEqual(dialogs.slice(seen), [{ type: "confirm", message: `Remove the destination ${EVIL_TARGET}?` }]);
    assert.equal(svc.configText(), before);
    assert.ok(dialogs.every((d) => d.type === "confirm"), JSON.stringify(dialogs));
    await shot("06-markup-as-text");
  });

  it("refuses requests from another site", async () => {
    const before = svc.configText();
    const site = await otherSite(base);
    const other = `http://127.0.0.1:${site.address().port}`;
    const valid = await token();
    try {
      const cases = [
        ["autosubmit.html", ""],            // a form that submits itself
        ["nocors.html", ""],                // fetch(..., {mode: "no-cors", credentials: "include"})
        ["autosubmit.html", valid],         // the page's own token, from a foreign origin
        ["nocors.html", valid],
      ];
      for (const [file, tok] of cases) {
        const what = `${file} with ${tok ? "a valid" : "no"} token`;
        const answered = page.waitForResponse((r) => r.url() === base + "/destinations", { timeout: 15_000 });
        await page.goto(`${other}/${file}?token=${tok}`);
        const res = await answered;
        assert.equal(res.status(), 403, what);
        if (file === "nocors.html") await page.locator("#done", { hasText: "posted" }).waitFor();
        await shot(`07-other-site-${path.basename(file, ".html")}${tok ? "-token" : ""}`);
      }
      assert.equal(svc.configText(), before);
    } finally {
      site.close();
    }
  });

  it("refuses a page reached by another host name", async () => {
    const rebind = await launch(["--host-resolver-rules=MAP rebind.test 127.0.0.1"]);
    try {
      const p = rebind.pages()[0] ?? await rebind.newPage();
      const res = await p.goto(`http://rebind.test:${port}/`);
      assert.equal(res.status(), 403);
      const text = await p.locator("body").innerText();
      assert.match(text, /^forbidden/);
      for (const leak of ["Backup destinations", "Nightly", svc.config]) assert.ok(!text.includes(leak), leak);
      await p.screenshot({ path: path.join(s.out, "08-rebinding.png") });
    } finally {
      await close(rebind);
    }
  });

  it("lets a manager command and a page change both land", async () => {
    const manager = await Manager.start(s);
    try {
      // The live channel starts with the service: restart it enrolled.
      assert.equal(svc.run("stop").code, 0);
      const cfg = svc.stored();
      cfg.report = { url: manager.url };
      cfg.agent_token = "e2e-agent-token";
      delete cfg.targets[EVIL_TARGET];
      svc.writeConfig(cfg);
      assert.equal(svc.run("start").code, 0);
      await waitFor("the local UI", 60_000, () => listening("127.0.0.1", port));
      // The new start has a new key: the browser's cookie opens nothing.
      await svc.keyed(port);
      assert.equal((await page.goto(base + "/")).status(), 401);
      await page.goto(`${base}/?key=${svc.key()}`);
      await waitFor("a live post from the service", 60_000,
        () => manager.livePosts().some((p) => p.state?.mode === "service"));

      await visit(base + "/");
      const dest = form("/destinations");
      await dest.locator('input[name="name"]').fill("usb2");
      await dest.locator('input[name="root"]').fill("E:\\Backups");
      manager.command({
        id: 1, action: "schedule", by: "e2e",
        jobs: [
          { name: "Nightly", times: ["22:00"], vms: ["Web", "db"], destinations: ["usb", ""] },
          { name: "Weekly", times: ["03:00"], vms: ["App"], destinations: [""] },
        ],
      });
      await submit(dest.locator("button"));

      const disks = page.locator('form[action="/disks"]').filter({ has: page.locator('input[name="vm"][value="Web"]') });
      await disks.locator('input[value="logs.vhdx"]').check();
      manager.command({ id: 2, action: "disks", by: "e2e", vms: ["App"], exclude: ["app-data.vhdx"] });
      await submit(disks.locator("button"));

      const landed = () => {
        const c = svc.stored();
        return Boolean(c.targets?.usb2 && c.schedule?.jobs?.some((j) => j.name === "Weekly") &&
          c.hyperv?.exclude_disks?.includes("Web/logs.vhdx") && c.hyperv.exclude_disks.includes("App/app-data.vhdx"));
      };
      await waitFor("both manager commands", 30_000, () => manager.results().length >= 2);
      assert.deepEqual(manager.results(), [{ id: 1, ok: true }, { id: 2, ok: true }]);
      assert.ok(landed(), svc.configText());
      await visit(base + "/");
      await shot("09-manager-and-page");
    } finally {
      await manager.stop();
    }
  });

  // Restarts the service with local_ui set to value; the service log's
  // lines from this start on once they hold want.
  async function restartWith(value, want) {
    assert.equal(svc.run("stop").code, 0);
    const cfg = svc.stored();
    cfg.local_ui = value;
    svc.writeConfig(cfg);
    const from = svc.serviceLog().length;
    assert.equal(svc.run("start").code, 0);
    await waitFor(`"${want}" in the service log`, 60_000, () => svc.serviceLog().slice(from).includes(want));
    return svc.serviceLog().slice(from);
  }

  it("opens no port when the UI is off", async () => {
    await restartWith("OFF", "local UI disabled by config");
    assert.equal(await listening("127.0.0.1", port), false);
  });

  it("opens no port on an address that is not loopback, and the service runs on", async () => {
    const other = await freePort();
    const log = await restartWith(`0.0.0.0:${other}`, "the local UI could not start");
    assert.match(log, /listens on loopback only/);
    assert.equal(await listening("127.0.0.1", other), false);
    assert.equal(await listening("127.0.0.1", port), false);
    await sleep(1000);
    assert.match(svc.run("status", "-config", svc.config).out, /^service {5}: running\n/);
  });
});
