// What the browser tests share: the real kelvara binary run the way a
// supervisor would (a fresh working directory with a copy of the repository's
// templates/, its own port, TZ=UTC), the fake Home Assistant, Debian's chromium
// driven by playwright-core, and checks that every page passes axe-core (no
// violation of any impact, light and dark, on a desktop and a 390 px phone),
// logs no console error and asks nothing of any address but the server.
//
// Paths come from the environment, with defaults for a `make build` tree:
//   KELVARA_BIN   the binary (default <repo>/build/kelvara)
//   FAKE_HA_BIN   the fake Home Assistant (default beside KELVARA_BIN, in
//                 tests/support/fake_home_assistant)
//   CHROMIUM      the browser (default /usr/bin/chromium)
//   E2E_SCREENSHOTS  where screenshots go (default <dir of KELVARA_BIN>/e2e-screenshots)
//   UPDATE_DOCS_SCREENSHOT=1  also copy the dashboard's screenshot to docs/dashboard.png
//
// Every wait is bounded; nothing sleeps for a fixed time except short polls.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));

export const repoDir = path.resolve(here, '..', '..', '..');
export const kelvaraBin = path.resolve(process.env.KELVARA_BIN || path.join(repoDir, 'build', 'kelvara'));
export const fakeHABin = path.resolve(process.env.FAKE_HA_BIN ||
    path.join(path.dirname(kelvaraBin), 'tests', 'support', 'fake_home_assistant'));
export const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
export const screenshotDir = path.resolve(process.env.E2E_SCREENSHOTS ||
    path.join(path.dirname(kelvaraBin), 'e2e-screenshots'));

/** Why the browser tests cannot run at all here, or '' when they can. */
export function skipReason() {
  if (!fs.existsSync(chromiumPath)) {
    return `chromium not found at ${chromiumPath} (install Debian's chromium or set CHROMIUM); ` +
        'the browser tests did not run';
  }
  return '';
}

/** Throws a clear error when something the tests need is missing. */
export function requireFile(file, what) {
  if (!fs.existsSync(file)) {
    throw new Error(`${what} not found at ${file}; build it first (make build) or set its variable`);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** A TCP port on 127.0.0.1 that was free a moment ago. */
export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

/** True when 127.0.0.1:port accepts a connection. */
function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.setTimeout(1000);
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
    socket.once('timeout', () => { socket.destroy(); resolve(false); });
  });
}

/** A child process whose output is kept for failure messages. */
class Child {
  constructor(file, args, options) {
    this.output = '';
    this.exit = null;
    this.proc = spawn(file, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => {
      this.proc.once('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
      this.proc.once('error', (err) => {
        this.output += `\n[spawn failed: ${err.message}]`;
        this.exit = { code: null, signal: null, error: err };
        resolve(this.exit);
      });
    });
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => { this.output += chunk; });
    }
  }

  get running() { return this.exit === null; }

  /** The exit, or null when the process still runs after `ms`. */
  async waitExit(ms) {
    return Promise.race([this.exited, sleep(ms).then(() => null)]);
  }

  async kill() {
    if (this.running) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }
}

/**
 * The fake Home Assistant on a port of its own; it prints "PORT=<n>".
 * `args` are more of its flags (tests/support/README.md).
 */
export async function startFakeHA(token, args = []) {
  requireFile(fakeHABin, 'the fake Home Assistant');
  const child = new Child(fakeHABin, ['--port', '0', '--token', token, ...args], {});
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline && child.running) {
    const match = /^PORT=(\d+)\s*$/m.exec(child.output);
    if (match) {
      child.port = Number(match[1]);
      return child;
    }
    await sleep(20);
  }
  await child.kill();
  throw new Error(`the fake Home Assistant did not print its port:\n${child.output}`);
}

/** A fresh working directory holding a copy of the repository's templates/. */
export function makeWorkDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-e2e-'));
  fs.cpSync(path.join(repoDir, 'templates'), path.join(dir, 'templates'), { recursive: true });
  return dir;
}

/**
 * Writes cache rows into `dir`/database.db with the sqlite3 program, as the
 * hourly job would have left them: `rows` are {daysBack, green, consumption}
 * and optionally `source` ("history", "statistics", "filled"; none: NULL, as
 * an older version left it), keyed by the start of that UTC day (the tests
 * run kelvara in UTC).
 */
export function writeCache(dir, rows) {
  const dayStart = (daysBack) => {
    const d = new Date();
    d.setUTCHours(0, 0, 0, 0);
    return Math.floor(d.getTime() / 1000) - daysBack * 86400;
  };
  const sql = ['CREATE TABLE IF NOT EXISTS "cache" ("time" NUMERIC NOT NULL, ' +
      '"green_energy_percentage" REAL NOT NULL, "energy_consumption" REAL NOT NULL, source TEXT, ' +
      'PRIMARY KEY("time"));', 'BEGIN;'];
  for (const r of rows) {
    const source = r.source ? `'${r.source}'` : 'NULL';
    sql.push(`INSERT OR REPLACE INTO cache VALUES (${dayStart(r.daysBack)}, ${r.green}, ${r.consumption}, ${source});`);
  }
  sql.push('COMMIT;');
  const result = spawnSync('sqlite3', [path.join(dir, 'database.db')], { input: sql.join('\n'), encoding: 'utf8' });
  if (result.status !== 0) {
    throw new Error(`sqlite3 failed (${result.error ? result.error.message : result.stderr}); ` +
        'install it with scripts/install-deps test');
  }
}

export function removeWorkDir(dir) {
  if (dir && !process.env.KELVARA_KEEP_WORKDIR) {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

/**
 * Closes what a story opened, the browser first, and removes its work folder;
 * any of them may be missing (a `before` that failed part-way).
 */
export async function tearDown({ b, ingress, server, fake, dir }) {
  if (b) await b.browser.close();
  if (ingress) ingress.server.close();
  if (server) await server.stop();
  if (fake) await fake.kill();
  removeWorkDir(dir);
}

/**
 * Runs `fn`, then fails on the problems the page logged; a failure carries the
 * server's output. `session` gives `{ b, server }` as they are once `fn` has
 * run (it may start them).
 */
export async function withServerOutput(session, fn) {
  try {
    await fn();
    takeProblems(session().b.problems);
  } catch (err) {
    const { server } = session();
    if (server) err.message += `\n--- kelvara output ---\n${server.output}`;
    throw err;
  }
}

/** The kelvara binary in `dir`, serving on `port`, with `env` added to its environment. */
export class Kelvara {
  constructor(dir, port, env = {}) {
    this.dir = dir;
    this.port = port;
    this.env = env;
    this.child = null;
  }

  get origin() { return `http://127.0.0.1:${this.port}`; }
  url(p) { return this.origin + p; }
  get output() { return this.child ? this.child.output : ''; }

  /** Starts the binary and waits until it listens (start-up may first fetch history). */
  async start(limitMs = 30000) {
    requireFile(kelvaraBin, 'the kelvara binary');
    this.child = new Child(kelvaraBin, [], {
      cwd: this.dir,
      env: { PATH: process.env.PATH || '/usr/bin:/bin', HOME: this.dir, LANG: 'C.UTF-8', TZ: 'UTC',
        PORT: String(this.port), ...this.env },
    });
    const deadline = Date.now() + limitMs;
    while (Date.now() < deadline) {
      if (!this.child.running) {
        throw new Error(`kelvara ended before listening (${JSON.stringify(this.child.exit)}):\n${this.output}`);
      }
      if (await accepts(this.port)) {
        return;
      }
      await sleep(50);
    }
    await this.child.kill();
    throw new Error(`kelvara did not listen on ${this.port} within ${limitMs} ms:\n${this.output}`);
  }

  async waitExit(ms) { return this.child ? this.child.waitExit(ms) : null; }
  async stop() { if (this.child) await this.child.kill(); }

  /** After a restart request: the process ends with status 1 within 10 s; then it is started again. */
  async restartAfterRequest() {
    const exit = await this.waitExit(10000);
    assert.ok(exit, 'kelvara still runs 10 s after the restart request');
    assert.equal(exit.code, 1);
    await this.start();
  }
}

export const launchArgs = ['--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

/**
 * A browser page that records what the tests forbid: console errors, uncaught
 * script errors and requests to anything but `origin`.
 */
export async function openBrowser(origin) {
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({ executablePath: chromiumPath, args: launchArgs });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: 'light' });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') {
      problems.push(`console error on ${page.url()}: ${msg.text()}`);
    }
  });
  page.on('pageerror', (err) => problems.push(`script error on ${page.url()}: ${err.message}`));
  context.on('request', (req) => {
    const url = req.url();
    if (!url.startsWith(origin + '/') && url !== origin) {
      problems.push(`request to ${url} (only ${origin} is allowed)`);
    }
  });
  return { browser, context, page, problems };
}

/** Throws when the page recorded any problem since the last call. */
export function takeProblems(problems) {
  const found = problems.splice(0, problems.length);
  if (found.length) {
    throw new Error(found.join('\n'));
  }
}

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

/**
 * Runs axe-core on the page as it is, in the light and the dark scheme, and
 * throws when it finds any violation, whatever its impact.
 */
export async function checkAccessibility(page, name) {
  const report = [];
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    const loaded = await page.evaluate(() => typeof window.axe === 'object');
    if (!loaded) {
      await page.addScriptTag({ content: axeSource });
    }
    const violations = await page.evaluate(async () => {
      const result = await window.axe.run(document, { resultTypes: ['violations'] });
      return result.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.slice(0, 5).map((n) => `${n.target.join(' ')}: ${n.failureSummary}`) }));
    });
    for (const v of violations) {
      report.push(`[${colorScheme}] ${v.id} (${v.impact}): ${v.help}\n    ${v.nodes.join('\n    ')}`);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  if (report.length) {
    throw new Error(`axe found violations on ${name}:\n${report.join('\n')}`);
  }
}

/** The phone the pages are checked on: 390 × 844 CSS pixels. */
export const phone = { width: 390, height: 844 };

/**
 * The page as it is, on a phone: no wider than the screen, no axe violation
 * in either scheme, and a screenshot of each scheme (`<name>-phone-light`,
 * `<name>-phone-dark`). The viewport is put back afterwards.
 */
export async function checkPhone(page, name) {
  const before = page.viewportSize();
  await page.setViewportSize(phone);
  try {
    // The chart follows a new width on its next resize callback: wait for it.
    const overflow = () => page.evaluate(() => document.documentElement.scrollWidth -
        document.documentElement.clientWidth);
    const deadline = Date.now() + 3000;
    while ((await overflow()) > 0 && Date.now() < deadline) {
      await sleep(50);
    }
    const wider = await overflow();
    if (wider > 0) {
      throw new Error(`${name} is ${wider} px wider than a 390 px phone screen`);
    }
    await checkAccessibility(page, `${name} on a phone`);
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      await screenshot(page, `${name}-phone-${colorScheme}`);
    }
  } finally {
    await page.emulateMedia({ colorScheme: 'light' });
    if (before) await page.setViewportSize(before);
  }
}

/** Writes a full-page screenshot; returns its path. */
export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

/**
 * The steps of a story in one browser session, each a test (`it`) that builds
 * on the ones before: once a step fails, the later ones are skipped with a
 * pointer to it instead of failing for the same reason. A step also fails
 * when the browser recorded a problem (takeProblems), and a failure carries
 * the server's output. `session()` and `server()` give the openBrowser
 * result and the Kelvara of the story once they exist.
 */
export function storySteps(it, session, server) {
  let failedStep = '';
  return (name, fn) => it(name, { timeout: 120000 }, async (t) => {
    if (failedStep) {
      t.skip(`an earlier step failed: ${failedStep}`);
      return;
    }
    try {
      await fn();
      takeProblems(session().problems);
    } catch (err) {
      failedStep = name;
      if (server()) {
        err.message += `\n--- kelvara output ---\n${server().output}`;
      }
      throw err;
    }
  });
}

/** Waits until the dashboard's chart canvas holds painted pixels (Chart.js animates). */
export async function waitForChart(page) {
  await waitFor(() => page.evaluate(() => {
    const canvas = document.getElementById('consumption-chart');
    if (!canvas || canvas.width === 0 || canvas.height === 0) return false;
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let painted = 0;
    for (let i = 3; i < pixels.length; i += 4) {
      if (pixels[i] !== 0) painted += 1;
    }
    return painted > 1000;
  }), 10000, 'the chart canvas stayed blank');
}

/** Polls `fn` until it returns a truthy value; throws `message` after `ms`. */
export async function waitFor(fn, ms, message) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(message);
    }
    await sleep(50);
  }
}
