// The whole first run as an administrator lives it, in one browser session:
// the admin form at "/", a save against the fake Home Assistant, the restart
// (the test plays the supervisor and starts the binary again), the log-in, and
// the dashboard with its chart. Each page is checked with axe-core in both
// colour schemes and photographed; no page may log a console error or ask
// anything of an address other than the server.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  Kelvara, checkAccessibility, checkPhone, freePort, makeWorkDir, openBrowser, phone, repoDir,
  screenshot, skipReason, startFakeHA, storySteps, tearDown, waitFor, waitForChart,
} from './lib/harness.mjs';

const token = 'test-token';
const admin = { username: 'household', password: 'correct horse battery' };
const installDate = new Date(Date.now() - 20 * 24 * 3600 * 1000).toISOString().slice(0, 10);
const form = {
  polled_smart_energy_summation: 'sensor.energy_meter',
  fossil_percentage: 'sensor.fossil_percentage',
  name: 'Our home',
};

const skip = skipReason();

describe('first run, from the admin form to the dashboard', { skip: skip || false, timeout: 300000 }, () => {
  let fake;
  let dir;
  let server;
  let b;
  const step = storySteps(it, () => b, () => server);

  before(async () => {
    // Besides the two sensors, a meter in Wh and a share that is no fossil
    // share, so that the lists offer a choice.
    fake = await startFakeHA(token, ['sensor.energy_meter', 'sensor.fossil_percentage',
      'sensor.attic_wh={"unit_of_measurement":"Wh","device_class":"energy","state_class":"total","friendly_name":"Attic"}',
      'sensor.battery={"unit_of_measurement":"%","friendly_name":"Phone battery"}'].flatMap((e) => ['--entity', e]));
    dir = makeWorkDir();
    server = new Kelvara(dir, await freePort());
    await server.start();
    b = await openBrowser(server.origin);
  });

  after(() => tearDown({ b, server, fake, dir }));

  step('"/" shows the empty admin form on the first run', async () => {
    const { page } = b;
    const response = await page.goto(server.url('/'));
    assert.equal(response.status(), 200);
    await page.locator('form[action="admin"]').waitFor();
    assert.equal(await page.locator('.notice').count(), 0, 'no notice before a save');
    // With no password configured yet there is none to keep: no such box.
    assert.equal(await page.locator('#keep_old_password').count(), 0);
    assert.equal(await page.getAttribute('#api_key', 'type'), 'password');
    assert.deepEqual(await page.$$eval('#theme option', (os) => os.map((o) => o.value)), ['default']);
    await checkAccessibility(page, 'the first-run admin page');
    await screenshot(page, 'admin-first-run');
    await checkPhone(page, 'admin-first-run');
  });

  step('once the address and token are in, both sensors are picked from lists', async () => {
    const { page } = b;
    await page.fill('#base_url', `http://127.0.0.1:${fake.port}`);
    await page.fill('#api_key', token);
    await page.locator('#api_key').dispatchEvent('change');
    const meters = page.locator('#polled_smart_energy_summation-picker');
    await meters.waitFor({ state: 'visible', timeout: 10000 });
    assert.deepEqual(await meters.locator('option').allInnerTexts(), [
      'Choose one of 2', 'Attic (sensor.attic_wh, Wh)', 'Energy meter (sensor.energy_meter, kWh)']);
    const shares = page.locator('#fossil_percentage-picker');
    assert.deepEqual(await shares.locator('option').allInnerTexts(), [
      'Choose one of 2', 'Grid fossil fuel percentage (sensor.fossil_percentage, %)',
      'Phone battery (sensor.battery, %)']);
    await meters.selectOption(form.polled_smart_energy_summation);
    await shares.selectOption(form.fossil_percentage);
    assert.equal(await page.inputValue('#polled_smart_energy_summation'), form.polled_smart_energy_summation);
    assert.equal(await page.inputValue('#fossil_percentage'), form.fossil_percentage);
    await checkAccessibility(page, 'the first-run admin page with the sensor lists');
    await screenshot(page, 'admin-sensor-lists');
  });

  step('saving the form shows the success notice and writes every field', async () => {
    const { page } = b;
    await page.fill('#installation_date', installDate);
    await page.fill('#name', form.name);
    await page.selectOption('#theme', 'default');
    await page.fill('#username', admin.username);
    await page.fill('#password', admin.password);
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/admin',
        { timeout: 90000 }),
      page.click('button[type="submit"]'),
    ]);
    assert.equal(response.status(), 200);
    await page.waitForLoadState('load');
    await page.locator('.notice').first().waitFor({ timeout: 10000 });
    const failure = page.locator('.notice--error');
    if (await failure.count()) {
      assert.fail(`the save failed: ${await failure.innerText()}`);
    }
    const notice = page.locator('.notice--success');
    assert.match(await notice.innerText(), /Restart needed/);
    // The notice's own HTML arrives as markup, not as escaped text.
    assert.equal(await notice.locator('b').innerText(), 'restart Kelvara');

    const saved = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
    assert.deepEqual(saved.home_assistant, {
      installation_date: `${installDate}T00:00:00Z`,
      base_url: `http://127.0.0.1:${fake.port}`,
      api_key: token,
    });
    assert.deepEqual(saved.sensors, {
      polled_smart_energy_summation: form.polled_smart_energy_summation,
      fossil_percentage: form.fossil_percentage,
    });
    assert.equal(saved.administrator.username, admin.username);
    assert.match(saved.administrator.password_hash, /^\$y\$/, 'a salted yescrypt hash');
    assert.equal(saved.dashboard.name, form.name);
    assert.equal(saved.dashboard.theme, 'default');

    // The form shows what was saved, marked as pending until the restart,
    // and the first-run hints are gone.
    assert.equal(await page.inputValue('#base_url'), `http://127.0.0.1:${fake.port}`);
    assert.equal(await page.inputValue('#name'), form.name);
    assert.equal(await page.inputValue('#installation_date'), installDate);
    assert.equal(await page.inputValue('#password'), '', 'never the password');
    assert.match(await page.locator('.pending-note').innerText(), /take effect when Kelvara restarts/);
    for (const field of ['base_url', 'api_key', 'installation_date', 'polled_smart_energy_summation',
      'fossil_percentage', 'name', 'username', 'password']) {
      assert.equal(await page.locator(`label[for="${field}"] .badge`).count(), 1, `${field} is pending`);
    }
    assert.ok(!(await page.locator('main').innerText()).includes('No password is set yet'));
    await checkAccessibility(page, 'the admin page with the success notice');
    await screenshot(page, 'admin-saved');
    await checkPhone(page, 'admin-saved');
  });

  step('the restart page is shown and the process ends with status 1', async () => {
    const { page } = b;
    await page.click('a[href="restart"]');
    await page.waitForURL(server.url('/restart'));
    await page.locator('h1', { hasText: 'restarting' }).waitFor();
    await checkAccessibility(page, 'the restart page');
    await screenshot(page, 'restart');
    await checkPhone(page, 'restart');
    // Leave before the server goes away, so that the page's polling does not
    // log refused connections as console errors.
    await page.goto('about:blank');
    await server.restartAfterRequest();
  });

  step('/admin asks for a log-in and says so after a failed one', async () => {
    const { page } = b;
    await page.goto(server.url('/admin'));
    await page.locator('form[action="admin"] #password').waitFor();
    assert.equal(await page.locator('.notice--error').count(), 0, 'no failure notice on the first visit');
    assert.equal(await page.locator('#base_url').count(), 0, 'the admin form is not shown before a log-in');
    await checkAccessibility(page, 'the log-in page');
    await screenshot(page, 'login');
    await checkPhone(page, 'login');

    await page.fill('#username', admin.username);
    await page.fill('#password', 'wrong password');
    await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
    const failure = page.locator('.notice--error[role="alert"]');
    await failure.waitFor();
    assert.match(await failure.innerText(), /wrong user name or password/i);
    await checkAccessibility(page, 'the log-in page after a failed attempt');
    await screenshot(page, 'login-failed');
    await checkPhone(page, 'login-failed');
  });

  step('a log-in opens the admin form filled from the running configuration', async () => {
    const { page } = b;
    await page.fill('#username', admin.username);
    await page.fill('#password', admin.password);
    await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
    await page.locator('#base_url').waitFor();
    const values = await page.$$eval('form[action="admin"] [name]', (els) =>
      Object.fromEntries(els.map((e) => [e.name, e.type === 'checkbox' ? e.checked : e.value])));
    assert.deepEqual(values, {
      base_url: `http://127.0.0.1:${fake.port}`,
      api_key: token,
      installation_date: installDate,
      polled_smart_energy_summation: form.polled_smart_energy_summation,
      fossil_percentage: form.fossil_percentage,
      name: form.name,
      theme: 'default',
      username: admin.username,
      password: '',
      keep_old_password: true,
    });
    assert.equal(await page.getAttribute('#api_key', 'type'), 'password', 'the token stays masked');
    const saved = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
    assert.ok(!(await page.content()).includes(saved.administrator.password_hash),
      'the password hash is never in the page');
    const cookies = await b.context.cookies();
    assert.deepEqual(cookies.map((c) => [c.name, c.httpOnly, c.sameSite]), [['kelvara_session', true, 'Lax']]);
    await checkAccessibility(page, 'the admin page');
    await screenshot(page, 'admin');
    await checkPhone(page, 'admin');
  });

  step('saving the unchanged form says there was nothing to save, styled apart', async () => {
    const { page } = b;
    await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
    const info = page.locator('.notice--info[role="status"]');
    await info.waitFor();
    assert.match(await info.innerText(), /Nothing to save\s+no changes from previous config/);
    assert.equal(await page.locator('.notice--success, .notice--error').count(), 0);
    assert.equal(await page.locator('[aria-invalid]').count(), 0, 'no field is at fault');
    const [bad, good] = await Promise.all([
      info.evaluate((el) => getComputedStyle(el).backgroundColor),
      page.evaluate(() => {
        const probe = document.createElement('div');
        probe.className = 'notice notice--success';
        document.body.append(probe);
        const colour = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return colour;
      }),
    ]);
    assert.notEqual(bad, good, 'success and information notices look alike');
    assert.match(await info.innerText(), /Every field matches the running settings/, 'advice');
    await checkAccessibility(page, 'the admin page with nothing to save');
    await screenshot(page, 'admin-nothing-to-save');
    await checkPhone(page, 'admin-nothing-to-save');
  });

  step('a save with a misspelt sensor is refused and keeps what was typed', async () => {
    const { page } = b;
    await page.fill('#polled_smart_energy_summation', 'sensor.enrgy_meter');
    await page.fill('#name', 'Renamed home');
    await page.fill('#password', 'a new password');
    await Promise.all([page.waitForNavigation(), page.click('form[action="admin"] button[type="submit"]')]);
    const failure = page.locator('.notice--error[role="alert"]');
    await failure.waitFor();
    const text = await failure.innerText();
    assert.match(text, /^Unknown sensor\s+Home Assistant does not know the energy meter "sensor.enrgy_meter"/);
    assert.match(text, /Check the entity ID in Home Assistant/);
    // The field at fault is marked and has the focus; no other is marked.
    assert.equal(await page.getAttribute('#polled_smart_energy_summation', 'aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'polled_smart_energy_summation');
    assert.equal(await page.locator('[aria-invalid]').count(), 1);
    assert.equal(await page.inputValue('#polled_smart_energy_summation'), 'sensor.enrgy_meter');
    assert.equal(await page.inputValue('#name'), 'Renamed home');
    assert.equal(await page.inputValue('#fossil_percentage'), form.fossil_percentage);
    assert.equal(await page.inputValue('#api_key'), token);
    assert.equal(await page.inputValue('#password'), '', 'the password is typed again');
    assert.equal(await page.isChecked('#keep_old_password'), false, 'as it was sent');
    const saved = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
    assert.equal(saved.dashboard.name, form.name, 'nothing was written');
    await checkAccessibility(page, 'the admin page after a refused sensor');
    await screenshot(page, 'admin-refused-sensor');
    await checkPhone(page, 'admin-refused-sensor');
  });

  step('the dashboard draws its chart of eight days', async () => {
    const { page } = b;
    await page.goto(server.url('/'));
    await page.locator('#consumption-chart').waitFor();
    const days = await page.evaluate(() => window.kelvaraDays);
    assert.equal(days.labels.length, 8, `labels: ${JSON.stringify(days.labels)}`);
    for (const label of days.labels) {
      assert.match(label, /^\d\d\/\d\d$/);
    }
    assert.equal(days.consumption.length, 8);
    assert.equal(days.green.length, 8);
    assert.deepEqual(await page.$$eval('.data-table tbody th', (ths) => ths.map((th) => th.firstChild.textContent.trim())),
      days.labels, 'the table has one row per label, in the same order');
    // Fresh figures: "today" on today's row only, the time of the update, no banner.
    assert.equal(days.today, days.labels[7]);
    assert.equal(await page.locator('.data-table tbody tr:last-child .today').count(), 1);
    assert.equal(await page.locator('.data-table .today').count(), 1);
    assert.match(await page.locator('.updated').innerText(), /^Updated \d\d:\d\d$/);
    assert.equal(await page.locator('.notice--warning').count(), 0);

    await waitForChart(page);

    const stats = await page.$$eval('.stat__value', (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
    assert.equal(stats.length, 2);
    assert.match(stats[0], /^\d+(\.\d+)? kWh\/day$/);
    assert.match(stats[1], /^\d+(\.\d+)? % green$/);
    await checkAccessibility(page, 'the dashboard');
    const shot = await screenshot(page, 'dashboard');
    if (process.env.UPDATE_DOCS_SCREENSHOT) {
      await page.screenshot({ path: path.join(repoDir, 'docs', 'dashboard.png') });
    }
    assert.ok(fs.statSync(shot).size > 0);
  });

  step('the dashboard fits a phone screen and works from the keyboard', async () => {
    const { page } = b;
    await page.setViewportSize(phone);
    await page.goto(server.url('/'));
    await page.locator('#consumption-chart').waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth -
        document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `the page is ${overflow} px wider than a phone screen`);
    // All eight dates under the bars, none skipped; "today" under the last.
    const ticks = await waitFor(() => page.evaluate(() => {
      const chart = window.Chart && window.Chart.getChart(document.getElementById('consumption-chart'));
      return chart && chart.scales.x.ticks.length ? chart.scales.x.ticks.map((t) => chart.scales.x.getLabelForValue(t.value)) : null;
    }), 10000, 'the chart has no ticks');
    assert.equal(ticks.length, 8, `ticks: ${JSON.stringify(ticks)}`);
    // The table fits, and its region is reachable and named for the keyboard.
    const region = page.locator('.table-scroll[role="region"][tabindex="0"]');
    assert.equal(await region.getAttribute('aria-labelledby'), 'table-title');
    assert.ok(await region.evaluate((el) => el.scrollWidth <= el.clientWidth), 'the table scrolls sideways');
    await checkPhone(page, 'dashboard');

    // The first Tab reaches the skip link, which then shows, and leads to the content.
    await page.keyboard.press('Tab');
    const skipLink = await page.evaluate(() => {
      const el = document.activeElement;
      const box = el.getBoundingClientRect();
      return { text: el.textContent, top: box.top, bottom: box.bottom };
    });
    assert.equal(skipLink.text, 'Skip to content');
    assert.ok(skipLink.top >= 0 && skipLink.bottom > skipLink.top, 'the focused skip link is on screen');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'main');
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  step('the accuracy notice explains the figures', async () => {
    const { page } = b;
    const response = await page.goto(server.url('/accuracy-notice'));
    assert.equal(response.status(), 200);
    assert.match(await page.locator('main').innerText(), /midnight/);
    await checkAccessibility(page, 'the accuracy notice');
    await screenshot(page, 'accuracy-notice');
    await checkPhone(page, 'accuracy-notice');
  });

  step('the restart page returns to the dashboard once the server is back', async () => {
    const { page } = b;
    await page.goto(server.url('/restart'));
    await page.locator('h1', { hasText: 'restarting' }).waitFor();
    await server.restartAfterRequest();
    await page.waitForURL(server.url('/'), { timeout: 20000 });
    await page.locator('#consumption-chart').waitFor();
    // While the server was down the page's polls may have been refused; the
    // browser logs those itself, and they are the expected part of the wait.
    const refused = /Failed to load resource: net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE)/;
    const rest = b.problems.filter((p) => !refused.test(p));
    b.problems.splice(0, b.problems.length, ...rest);
  });

  step('a restart logs everyone out, and logging out ends the session', async () => {
    const { page } = b;
    await page.goto(server.url('/admin'));
    // Sessions live in the server's memory: after the restart the log-in again.
    await page.locator('form[action="admin"] #password').waitFor();
    await page.fill('#username', admin.username);
    await page.fill('#password', admin.password);
    await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
    await page.locator('#base_url').waitFor();
    await Promise.all([page.waitForNavigation(), page.click('form[action="logout"] button')]);
    assert.equal(new URL(page.url()).pathname, '/admin');
    await page.locator('form[action="admin"] #password').waitFor();
    assert.equal(await page.locator('#base_url').count(), 0, 'the log-in page, not the form');
    const cookies = (await b.context.cookies()).map((c) => c.name);
    assert.deepEqual(cookies.filter((n) => n === 'kelvara_session'), [], 'the session cookie cleared');
  });
});
