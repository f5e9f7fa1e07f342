// The pages that the first-run story does not reach: the dashboard without an
// installation date, the dashboard before any day was recorded, and the
// layout's header and footer links. Each starts the binary on a hand-written
// config.json in a working directory of its own.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, before, describe, it } from 'node:test';

import {
  Kelvara, checkAccessibility, freePort, makeWorkDir, openBrowser, removeWorkDir, screenshot,
  skipReason, takeProblems,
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

  async function serve(config) {
    dir = makeWorkDir();
    fs.writeFileSync(path.join(dir, 'config.json'), configJSON(config));
    server = new Kelvara(dir, await freePort());
    await server.start();
    b = await openBrowser(server.origin);
    return b.page;
  }

  afterEach(async () => {
    if (b) await b.browser.close();
    if (server) await server.stop();
    removeWorkDir(dir);
    b = server = dir = undefined;
  });

  const withOutput = (fn) => async () => {
    try {
      await fn();
      takeProblems(b.problems);
    } catch (err) {
      if (server) err.message += `\n--- kelvara output ---\n${server.output}`;
      throw err;
    }
  };

  it('without an installation date "/" says what to do', { timeout: 120000 }, withOutput(async () => {
    const page = await serve({ installationDate: null, baseURL: deadURL });
    const response = await page.goto(server.url('/'));
    assert.equal(response.status(), 200);
    const main = await page.locator('main').innerText();
    assert.match(main, /The installation date is not set!/);
    assert.match(main, /installation date/i);
    assert.equal(await page.locator('main a[href="/admin"]').count() > 0, true, 'a way to the admin panel');
    assert.equal(await page.locator('#consumption-chart').count(), 0);
    await checkAccessibility(page, 'the configuration-error page');
    await screenshot(page, 'config-error');
  }));

  it('a dashboard with no recorded day shows an empty state', { timeout: 120000 }, withOutput(async () => {
    const page = await serve({ installationDate: '2024-01-15T00:00:00Z', baseURL: deadURL });
    const response = await page.goto(server.url('/'));
    assert.equal(response.status(), 200);
    await page.locator('.empty-state').waitFor();
    assert.match(await page.locator('.empty-state').innerText(), /No days recorded yet/);
    assert.equal(await page.locator('#consumption-chart').count(), 0, 'no chart without days');
    const stats = await page.$$eval('.stat__number', (els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(stats, ['0', '0']);
    await checkAccessibility(page, 'the empty dashboard');
    await screenshot(page, 'dashboard-empty');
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
        { text: 'Admin', href: '/admin', target: null, rel: null, button: false },
        { text: 'Project (opens in a new tab)', href: 'https://example.org/', target: '_blank',
          rel: 'noopener noreferrer', button: true },
      ]);
      const footer = await page.$$eval('.footer-links a', (as) => as.map((a) => [a.textContent, a.getAttribute('href')]));
      assert.deepEqual(footer, [['Imprint', '/imprint'], ['How these figures are computed', '/accuracy-notice']]);
      await checkAccessibility(page, 'a page with header and footer links');
    }));
});
