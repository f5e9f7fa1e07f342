// The history pages (all years, a year, a month) and the dashboard's marks
// of filled days, over a cache of 75 days of which some were gap-filled.
// Each page is checked on a desktop and a phone, in the light and the dark
// scheme, with axe; screenshots of each go to the screenshot folder.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  Kelvara, checkAccessibility, checkPhone, freePort, makeWorkDir, openBrowser, screenshot,
  skipReason, tearDown, withServerOutput, writeCache,
} from './lib/harness.mjs';

const skip = skipReason();
const age = 75; // days from the installation date to today
const filledBack = new Set([2, 40, 41]); // days back that Home Assistant had no reading of

const iso = (d) => d.toISOString().slice(0, 10);
function daysBack(n) {
  const d = new Date();
  d.setUTCHours(0, 0, 0, 0);
  d.setUTCDate(d.getUTCDate() - n);
  return d;
}

describe('history pages', { skip: skip || false, timeout: 300000 }, () => {
  let dir;
  let server;
  let b;

  before(async () => {
    dir = makeWorkDir();
    const installed = daysBack(age);
    fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({
      home_assistant: { installation_date: `${iso(installed)}T00:00:00Z`,
        base_url: `http://127.0.0.1:${await freePort()}`, api_key: 'test-token' },
      sensors: { polled_smart_energy_summation: 'sensor.energy_meter', fossil_percentage: 'sensor.fossil_percentage' },
      administrator: { username: 'admin',
        password_hash: '2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b' },
      dashboard: { name: 'Home', theme: 'default', footer_links: null, header_links: null },
    }));
    // A filled day repeats the figures of the day before, as gap filling does.
    const rows = [];
    for (let n = age; n >= 0; n -= 1) {
      const before = rows[rows.length - 1];
      const figures = filledBack.has(n)
        ? { green: before.green, consumption: before.consumption }
        : { green: 30 + (n * 7) % 50, consumption: 6 + (n % 5) * 1.5 };
      rows.push({ daysBack: n, ...figures,
        source: filledBack.has(n) ? 'filled' : (n > 10 ? 'statistics' : 'history') });
    }
    writeCache(dir, rows);
    server = new Kelvara(dir, await freePort());
    await server.start();
    b = await openBrowser(server.origin);
  });

  after(() => tearDown({ b, server, dir }));

  const withOutput = (fn) => () => withServerOutput(() => ({ b, server }), fn);

  // The page's chart was drawn, its table has `rows` rows, the export is linked
  // and every link of the period navigation leads to a page that answers.
  async function checkHistoryPage(page, pathname, rows, name) {
    const response = await page.goto(server.url(pathname));
    assert.equal(response.status(), 200, pathname);
    assert.equal(await page.locator('#chart-fallback').isHidden(), true, 'the chart was drawn');
    const days = await page.evaluate(() => window.kelvaraDays);
    assert.equal(days.labels.length, rows);
    assert.equal(await page.locator('.data-table').last().locator('tbody tr').count(), rows);
    assert.match(await page.locator('main').innerText(), /differs from the dashboard's average green share/);
    assert.equal(await page.locator('a[href$="export.csv"]').count(), 1);
    for (const href of await page.$$eval('.period-nav a', (as) => as.map((a) => a.href))) {
      const r = await page.request.get(href);
      assert.equal(r.status(), 200, href);
    }
    await checkAccessibility(page, name);
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      await screenshot(page, `${name}-${colorScheme}`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await checkPhone(page, name);
  }

  it('all years', { timeout: 120000 }, withOutput(async () => {
    const years = new Set([daysBack(age).getUTCFullYear(), daysBack(0).getUTCFullYear()]).size;
    await checkHistoryPage(b.page, '/history', years, 'history-all');
    const stat = await b.page.locator('.stat').first().innerText();
    assert.match(stat, new RegExp(`${age + 1} days counted, 3 filled, today as far as it goes`));
  }));

  it('a year', { timeout: 120000 }, withOutput(async () => {
    const year = daysBack(0).getUTCFullYear();
    await checkHistoryPage(b.page, `/history/${year}`, 12, 'history-year');
    assert.match(await b.page.locator('h1').innerText(), new RegExp(`History: ${year}`));
  }));

  it('a month, with its filled days marked', { timeout: 120000 }, withOutput(async () => {
    const d = daysBack(41);
    const month = iso(d).slice(0, 7);
    const length = new Date(Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + 1, 0)).getUTCDate();
    await checkHistoryPage(b.page, `/history/${month}`, length, 'history-month');
    const days = await b.page.evaluate(() => window.kelvaraDays);
    const filledLabels = days.labels.filter((_, i) => days.filled[i]);
    const expected = [41, 40].map(daysBack).filter((x) => iso(x).startsWith(month))
      .map((x) => `${iso(x).slice(8, 10)}/${iso(x).slice(5, 7)}`);
    assert.deepEqual(filledLabels, expected);
    assert.equal(await b.page.locator('.data-table .filled-tag').count(), expected.length);
    assert.match(await b.page.locator('.data-table').first().innerText(), /Change/);
  }));

  it('a path that names no period answers 404', { timeout: 60000 }, withOutput(async () => {
    for (const p of ['/history/2026-13', '/history/abc', '/history/1999']) {
      const r = await b.page.request.get(server.url(p));
      assert.equal(r.status(), 404, p);
    }
  }));

  it('the dashboard marks its filled days and links to the history', { timeout: 120000 }, withOutput(async () => {
    const page = b.page;
    await page.goto(server.url('/'));
    assert.equal(await page.locator('#chart-fallback').isHidden(), true, 'the chart was drawn');
    const days = await page.evaluate(() => window.kelvaraDays);
    assert.deepEqual(days.filled, days.labels.map((_, i) => i === days.labels.length - 3));
    const tags = page.locator('.data-table .filled-tag');
    assert.equal(await tags.count(), 1);
    const row = await page.locator('.data-table tbody tr').nth(days.labels.length - 3).innerText();
    assert.match(row, /filled/);
    assert.match(await page.locator('main').innerText(), /Filled days had no reading from Home Assistant/);
    assert.equal(await page.locator('main a[href="history"]').count(), 1);
    await checkAccessibility(page, 'the dashboard with a filled day');
    await screenshot(page, 'dashboard-filled');
    await checkPhone(page, 'dashboard-filled');
  }));
});
