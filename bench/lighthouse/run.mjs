// Lighthouse scores of the dashboard "/" and the admin page "/admin" of the
// real binary, in Debian's chromium: performance, accessibility, best
// practices and SEO, with Lighthouse's mobile settings (a phone, throttled
// network and CPU) and its desktop preset. The binary runs in a fresh working
// directory with the repository's templates and eight cached days from the
// fake Home Assistant; the admin page is reached with the session cookie of
// a log-in. Not a CI test: the figures go to bench/RESULTS.md.
//
//   cd bench/lighthouse && npm ci && node run.mjs     (after make build)
//
// KELVARA_BIN, FAKE_HA_BIN and CHROMIUM as for the browser tests.

import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import * as chromeLauncher from 'chrome-launcher';
import lighthouse from 'lighthouse';
import desktopConfig from 'lighthouse/core/config/desktop-config.js';

import {
  Kelvara, chromiumPath, freePort, launchArgs, makeWorkDir, removeWorkDir, startFakeHA,
} from '../../tests/e2e/lib/harness.mjs';

const token = 'lighthouse-token';
const password = 'lighthouse password';
const hash = createHash('sha256').update(password).digest('hex');
const installDate = new Date(Date.now() - 20 * 24 * 3600 * 1000).toISOString().slice(0, 10);

const fake = await startFakeHA(token);
const dir = makeWorkDir();
fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({
  home_assistant: { installation_date: `${installDate}T00:00:00Z`, base_url: `http://127.0.0.1:${fake.port}`,
    api_key: token },
  sensors: { polled_smart_energy_summation: 'sensor.energy_meter', fossil_percentage: 'sensor.fossil_percentage' },
  administrator: { username: 'admin', password_hash: hash },
  dashboard: { name: 'Our home', theme: 'default', footer_links: null,
    header_links: [{ label: 'Admin', destination: '/admin', new_tab: false, primary: false }] },
}));
const server = new Kelvara(dir, await freePort());
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-lighthouse-profile-'));
let chrome;
const results = [];
try {
  await server.start();
  const flags = ['--headless', ...launchArgs, `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  chrome = await chromeLauncher.launch({ chromePath: chromiumPath, chromeFlags: flags,
    userDataDir: false, ignoreDefaultFlags: false });
  // A config.json of an older version (the SHA-256 above) still logs in.
  const login = await fetch(server.url('/admin'), { method: 'POST', redirect: 'manual',
    body: new URLSearchParams({ username: 'admin', password }) });
  const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
  if (!cookie.startsWith('kelvara_session=')) throw new Error('the log-in set no session cookie');
  for (const [preset, config] of [['mobile', undefined], ['desktop', desktopConfig]]) {
    for (const [page, headers] of [['/', {}], ['/admin', { Cookie: cookie }]]) {
      const run = await lighthouse(server.url(page), {
        port: chrome.port, output: 'json', logLevel: 'error', extraHeaders: headers,
        onlyCategories: ['performance', 'accessibility', 'best-practices', 'seo'],
      }, config);
      const lhr = run.lhr;
      const score = (id) => Math.round((lhr.categories[id].score ?? 0) * 100);
      const row = { preset, page, performance: score('performance'), accessibility: score('accessibility'),
        bestPractices: score('best-practices'), seo: score('seo'),
        fcp: lhr.audits['first-contentful-paint'].displayValue,
        lcp: lhr.audits['largest-contentful-paint'].displayValue,
        tbt: lhr.audits['total-blocking-time'].displayValue,
        cls: lhr.audits['cumulative-layout-shift'].displayValue,
        bytes: lhr.audits['total-byte-weight'].displayValue };
      results.push(row);
      if (process.env.LH_DETAILS) {
        for (const id of ['long-tasks', 'bootup-time']) {
          const items = lhr.audits[id]?.details?.items ?? [];
          console.log(`  ${preset} ${page} ${id}:`, JSON.stringify(items.slice(0, 6)));
        }
      }
      // What kept a category below 100, so that it can be mended.
      for (const [id, cat] of Object.entries(lhr.categories)) {
        if (cat.score === 1) continue;
        for (const ref of cat.auditRefs) {
          const audit = lhr.audits[ref.id];
          if (ref.weight > 0 && audit.score !== null && audit.score < 1) {
            console.log(`  ${preset} ${page} ${id}: ${audit.id} ${audit.score} ${audit.displayValue ?? ''}`);
          }
        }
      }
    }
  }
  console.log(`Lighthouse ${(await import('lighthouse/package.json', { with: { type: 'json' } })).default.version}`
    + ` with ${chromiumPath}, Node.js ${process.version}`);
  console.log('| settings | page | performance | accessibility | best practices | SEO | FCP | LCP | TBT | CLS | bytes |');
  console.log('|---|---|---|---|---|---|---|---|---|---|---|');
  for (const r of results) {
    console.log(`| ${r.preset} | ${r.page} | ${r.performance} | ${r.accessibility} | ${r.bestPractices} | ` +
      `${r.seo} | ${r.fcp} | ${r.lcp} | ${r.tbt} | ${r.cls} | ${r.bytes} |`);
  }
} finally {
  if (chrome) await chrome.kill();
  await server.stop();
  await fake.kill();
  removeWorkDir(dir);
  fs.rmSync(profile, { recursive: true, force: true });
}
