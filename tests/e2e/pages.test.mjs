// The pages that the first-run story does not reach: the dashboard without an
// installation date, before any day was recorded, and with figures days old
// while Home Assistant cannot be reached; and the layout's header and footer
// links. Each starts the binary on a hand-written config.json (and, where
// needed, a prepared cache) in a working directory of its own.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, before, describe, it } from 'node:test';

import {
  Kelvara, checkAccessibility, checkPhone, freePort, makeWorkDir, openBrowser, screenshot,
  skipReason, tearDown, withServerOutput, writeCache,
} from './lib/harness.mjs';

const skip = skipReason();

// A name that would break the markup if any part of the layout inserted it raw.
const trickyName = `Tom & Jerry's <b>"home"</b>`;

function configJSON({ installationDate, baseURL, headerLinks = null, footerLinks = null }) {
  return JSON.stringify({
    home_assistant: { installation_date: installationDate, base_url: baseURL, api_key: 'test-token' },
    sensors: { polled_smart_energy_summation: 'sensor.energy_meter', fossil_percentage: 'sensor.fossil_percentage' },
    // The hash of "secret"; these pages need no log-in.
    administrator: { username: 'admin',
      password_hash: '2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b' },
    dashboard: { name: trickyName, theme: 'default', footer_links: footerLinks, header_links: headerLinks },
  });
}

describe('pages outside the first-run story', { skip: skip || false, timeout: 300000 }, () => {
  let dir;
  let server;
  let b;

  // A closed port: start-up's history update fails at once and records nothing.
  let deadURL;
  before(async () => {
    deadURL = `http://127.0.0.1:${await freePort()}`;
  });

  async function serve(config, rows = []) {
    dir = makeWorkDir();
    fs.writeFileSync(path.join(dir, 'config.json'), configJSON(config));
    if (rows.length) writeCache(dir, rows);
    server = new Kelvara(dir, await freePort());
    await server.start();
    b = await openBrowser(server.origin);
    return b.page;
  }

  afterEach(async () => {
    await tearDown({ b, server, dir });
    b = server = dir = undefined;
  });

  const withOutput = (fn) => () => withServerOutput(() => ({ b, server }), fn);

  it('without an installation date "/" says what to do', { timeout: 120000 }, withOutput(async () => {
    const page = await serve({ installationDate: null, baseURL: deadURL });
    const response = await page.goto(server.url('/'));
    assert.equal(response.status(), 200);
    const main = await page.locator('main').innerText();
    assert.match(main, /The installation date is not set!/);
    assert.match(main, /installation date/i);
    assert.equal(await page.locator('main a[href="admin"]').count() > 0, true, 'a way to the admin panel');
    assert.equal(await page.locator('#consumption-chart').count(), 0);
    await checkAccessibility(page, 'the configuration-error page');
    await screenshot(page, 'config-error');
    await checkPhone(page, 'config-error');
  }));

  it('a dashboard with no recorded day shows an empty state', { timeout: 120000 }, withOutput(async () => {
    const page = await serve({ installationDate: '2024-01-15T00:00:00Z', baseURL: deadURL });
    const response = await page.goto(server.url('/'));
    assert.equal(response.status(), 200);
    await page.locator('.empty-state').waitFor();
    assert.match(await page.locator('.empty-state').innerText(), /No figures yet/);
    assert.equal(await page.locator('#consumption-chart').count(), 0, 'no chart without days');
    assert.equal(await page.locator('.stat').count(), 0, 'no averages that look measured');
    // The start-up update failed: said so, with no figures to date.
    const banner = page.locator('.notice--warning');
    assert.match(await banner.innerText(), /The last update, at \d\d\/\d\d \d\d:\d\d, failed: could not read/);
    await checkAccessibility(page, 'the empty dashboard');
    await screenshot(page, 'dashboard-empty');
    await checkPhone(page, 'dashboard-empty');
  }));

  it('figures two days old with Home Assistant unreachable are visibly stale', { timeout: 120000 },
    withOutput(async () => {
      const rows = [];
      for (let daysBack = 8; daysBack >= 2; daysBack -= 1) {
        rows.push({ daysBack, green: 40 + daysBack, consumption: 8 + daysBack / 4 });
      }
      const page = await serve({ installationDate: '2024-01-15T00:00:00Z', baseURL: deadURL }, rows);
      await page.goto(server.url('/'));
      const days = await page.evaluate(() => window.kelvaraDays);
      const newest = days.labels[days.labels.length - 1];
      assert.equal(days.labels.length, 6, 'the window holds the days 7 to 2 back');
      assert.equal(days.today, '', 'no day is today');

      const banner = page.locator('.notice--warning[role="status"]');
      const text = await banner.innerText();
      assert.match(text, /These figures may be out of date/);
      assert.match(text, /failed: could not read sensor\.fossil_percentage from Home Assistant/, 'what failed');
      assert.match(text, /The last update, at \d\d\/\d\d \d\d:\d\d/, 'since when');
      assert.ok(text.includes(`The newest figures are from ${newest}.`), `which day: ${text}`);
      assert.equal(await page.locator('.updated').count(), 0, 'no update has succeeded');
      // "today" marks only today's date, and the averages say which day they leave out.
      assert.equal(await page.locator('.data-table .today').count(), 0);
      assert.ok(!(await page.locator('.stats').innerText()).includes('today'));
      assert.match(await page.locator('.stats').innerText(), new RegExp(`before ${newest}`));
      // One precision per kind: kWh with two decimals, percentages whole.
      const cells = await page.$$eval('.data-table tbody tr', (trs) => trs.map((tr) =>
        [...tr.querySelectorAll('td')].map((td) => td.textContent)));
      for (const [use, green, share] of cells) {
        assert.match(use, /^\d+\.\d\d$/);
        assert.match(green, /^\d+\.\d\d$/);
        assert.match(share, /^\d+$/);
      }
      assert.match(await page.locator('.stat__number').first().innerText(), /^\d+\.\d\d$/);
      assert.match(await page.locator('.stat__number').nth(1).innerText(), /^\d+$/);
      await checkAccessibility(page, 'the stale dashboard');
      await screenshot(page, 'dashboard-stale');
      await checkPhone(page, 'dashboard-stale');
    }));

  it('the layout shows the name as text and renders the header and footer links', { timeout: 120000 },
    withOutput(async () => {
      const page = await serve({
        installationDate: null,
        baseURL: deadURL,
        headerLinks: [
          { label: 'Admin', destination: '/admin', new_tab: false, primary: false },
          { label: 'Project', destination: 'https://example.org/', new_tab: true, primary: true },
        ],
        footerLinks: [{ label: 'Imprint', destination: '/imprint', new_tab: false, primary: false }],
      });
      await page.goto(server.url('/accuracy-notice'));
      assert.equal(await page.locator('.brand__name').innerText(), trickyName);
      assert.equal(await page.locator('.brand__name b').count(), 0, 'the name is text, not markup');
      assert.ok((await page.title()).endsWith(trickyName), `title: ${await page.title()}`);

      const header = await page.$$eval('.site-nav a', (as) => as.map((a) => ({
        text: a.textContent, href: a.getAttribute('href'), target: a.getAttribute('target'),
        rel: a.getAttribute('rel'), button: a.classList.contains('button') })));
      assert.deepEqual(header, [
        { text: 'Admin', href: 'admin', target: null, rel: null, button: false },
        { text: 'Project (opens in a new tab)', href: 'https://example.org/', target: '_blank',
          rel: 'noopener noreferrer', button: true },
      ]);
      const footer = await page.$$eval('.footer-links a', (as) => as.map((a) => [a.textContent, a.getAttribute('href')]));
      assert.deepEqual(footer, [['Imprint', 'imprint'], ['How these figures are computed', 'accuracy-notice']]);
      assert.match(await page.getAttribute('meta[name="description"]', 'content'), /electricity use/);
      await checkAccessibility(page, 'a page with header and footer links');
      await checkPhone(page, 'accuracy-notice-links');
    }));
});
