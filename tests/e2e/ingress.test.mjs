// Kelvara as a Home Assistant add-on, opened from Home Assistant's sidebar:
// the browser sees it below /api/hassio_ingress/<token>/ of a proxy that
// behaves like Home Assistant's ingress (it strips the prefix, adds
// X-Ingress-Path, X-Forwarded-* and the logged-in user's X-Remote-User-*,
// passes redirects on unchanged and answers 502 while the add-on is down),
// and Kelvara reads the fake Home Assistant through its "Supervisor" at /core
// with the Supervisor's token. In one session: the set-up without an address
// or a token, a save, the restart page coming back to the dashboard, the
// chart, the admin page without a log-in, and a log-out. Every request the
// browser makes stays below the prefix; every page passes axe-core.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { once } from 'node:events';
import { after, before, describe, it } from 'node:test';

import {
  Kelvara, checkAccessibility, freePort, makeWorkDir, openBrowser, screenshot, skipReason,
  startFakeHA, storySteps, tearDown, waitForChart,
} from './lib/harness.mjs';

const supervisorToken = 'supervisor-' + randomBytes(8).toString('hex');
const prefix = '/api/hassio_ingress/' + randomBytes(24).toString('base64url');
// The address the ingress proxy connects from, which Kelvara is told to trust.
const proxyAddress = '127.0.0.2';
const installDate = new Date(Date.now() - 20 * 24 * 3600 * 1000).toISOString().slice(0, 10);

/**
 * A proxy like Home Assistant's ingress in front of `target` (a Kelvara):
 * requests outside the prefix are answered 404 and noted in `strays`.
 */
async function startIngress(target) {
  const strays = [];
  const server = http.createServer((req, res) => {
    if (!req.url.startsWith(prefix + '/')) {
      strays.push(`${req.method} ${req.url}`);
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('404: Not Found');
      return;
    }
    const headers = { ...req.headers };
    for (const name of Object.keys(headers)) {
      if (name.startsWith('x-remote-user') || name === 'x-ingress-path') delete headers[name];
    }
    Object.assign(headers, {
      'x-ingress-path': prefix,
      'x-forwarded-for': req.socket.remoteAddress,
      'x-forwarded-host': req.headers.host,
      'x-forwarded-proto': 'http',
      'x-remote-user-id': '7e1d3c55b6a24a1f9c04c7a8d0b1e2f3',
      'x-remote-user-name': 'alex',
      'x-remote-user-display-name': 'Alex',
    });
    const upstream = http.request({
      host: '127.0.0.1', port: target.port, localAddress: proxyAddress, method: req.method,
      path: req.url.slice(prefix.length), headers,
    }, (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      reply.pipe(res);
    });
    upstream.on('error', () => {
      if (!res.headersSent) {
        res.writeHead(502, { 'Content-Type': 'text/plain' });
        res.end('502: Bad Gateway');
      } else {
        res.destroy();
      }
    });
    req.pipe(upstream);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { server, strays, origin, url: (p) => origin + prefix + p };
}

const skip = skipReason();

describe('inside Home Assistant, below its ingress prefix', { skip: skip || false, timeout: 300000 }, () => {
  let fake;
  let dir;
  let server;
  let ingress;
  let b;
  const requests = [];
  const step = storySteps(it, () => b, () => server);

  before(async () => {
    fake = await startFakeHA(supervisorToken, ['--path-prefix', '/core']);
    dir = makeWorkDir();
    server = new Kelvara(dir, await freePort(), {
      SUPERVISOR_TOKEN: supervisorToken,
      KELVARA_SUPERVISOR_URL: `http://127.0.0.1:${fake.port}/core`,
      KELVARA_TRUSTED_PROXY: proxyAddress,
    });
    await server.start();
    ingress = await startIngress(server);
    b = await openBrowser(ingress.origin);
    b.context.on('request', (req) => requests.push(`${req.method()} ${req.url()}`));
  });

  after(() => tearDown({ b, ingress, server, fake, dir }));

  step('the set-up asks for no address and no token', async () => {
    const { page } = b;
    const response = await page.goto(ingress.url('/'));
    assert.equal(response.status(), 200);
    await page.locator('form[method="post"] #base_url').waitFor();
    assert.equal(await page.locator('#base_url').getAttribute('required'), null);
    assert.equal(await page.locator('#api_key').getAttribute('required'), null);
    assert.equal(await page.inputValue('#api_key'), '', 'the Supervisor\'s token is never in the page');
    assert.ok(!(await page.content()).includes(supervisorToken));
    await checkAccessibility(page, 'the first-run admin page under the ingress prefix');
    await screenshot(page, 'ingress-admin-first-run');
  });

  step('a save reads Home Assistant through the Supervisor and writes no token', async () => {
    const { page } = b;
    await page.fill('#polled_smart_energy_summation', 'sensor.energy_meter');
    await page.fill('#fossil_percentage', 'sensor.fossil_percentage');
    await page.fill('#installation_date', installDate);
    await page.fill('#name', 'Our home');
    await page.fill('#username', 'household');
    await page.fill('#password', 'correct horse battery');
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST', { timeout: 90000 }),
      page.click('form[method="post"] button[type="submit"]'),
    ]);
    assert.equal(new URL(response.url()).pathname, prefix + '/admin');
    assert.equal(response.status(), 200);
    await page.waitForLoadState('load');
    await page.locator('.notice').first().waitFor({ timeout: 10000 });
    const failure = page.locator('.notice--error');
    if (await failure.count()) {
      assert.fail(`the save failed: ${await failure.innerText()}`);
    }
    assert.match(await page.locator('.notice--success').innerText(), /Restart needed/);
    const saved = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
    assert.equal(saved.home_assistant.base_url, '');
    assert.equal(saved.home_assistant.api_key, '');
    assert.ok(!fs.readFileSync(path.join(dir, 'config.json'), 'utf8').includes(supervisorToken));
    await checkAccessibility(page, 'the admin page with the success notice, under the prefix');
  });

  step('the restart page comes back to the dashboard below the prefix', async () => {
    const { page } = b;
    await page.click('.notice--success a.button');
    await page.waitForURL(ingress.url('/restart'));
    await page.locator('h1', { hasText: 'restarting' }).waitFor();
    await checkAccessibility(page, 'the restart page under the prefix');
    await screenshot(page, 'ingress-restart');
    await server.restartAfterRequest();
    // The page polls its own link back through the proxy, which answers 502
    // while the add-on is down, then opens the dashboard.
    await page.waitForURL(ingress.url('/'), { timeout: 30000 });
    await page.locator('#consumption-chart').waitFor();
    const expected = /Failed to load resource: (net::ERR_|the server responded with a status of 502)/;
    const rest = b.problems.filter((p) => !expected.test(p));
    b.problems.splice(0, b.problems.length, ...rest);
  });

  step('the dashboard draws its chart', async () => {
    const { page } = b;
    await page.goto(ingress.url('/'));
    await page.locator('#consumption-chart').waitFor();
    const days = await page.evaluate(() => window.kelvaraDays);
    assert.equal(days.labels.length, 8, `labels: ${JSON.stringify(days.labels)}`);
    await waitForChart(page);
    assert.equal(await page.locator('.notice--warning').count(), 0, 'fresh figures, no banner');
    await checkAccessibility(page, 'the dashboard under the prefix');
    await screenshot(page, 'ingress-dashboard');
  });

  step('Home Assistant\'s user is the administrator, also after a log-out', async () => {
    const { page } = b;
    await page.locator('a.nav-link', { hasText: 'Admin' }).click();
    await page.waitForURL(ingress.url('/admin'));
    await page.locator('#base_url').waitFor();
    assert.equal(await page.inputValue('#name'), 'Our home', 'the admin form, no log-in');
    await checkAccessibility(page, 'the admin page under the prefix');
    await Promise.all([page.waitForNavigation(), page.click('form.logout button')]);
    assert.equal(page.url(), ingress.url('/admin'));
    await page.locator('#base_url').waitFor();
  });

  step('every request stayed below the prefix', async () => {
    const outside = requests.filter((r) => !r.split(' ')[1].startsWith(ingress.origin + prefix + '/'));
    assert.deepEqual(outside, []);
    assert.deepEqual(ingress.strays, []);
    assert.ok(requests.some((r) => r.includes('/assets/vendor/chart.umd.js')), 'the chart script was fetched');
    assert.ok(requests.some((r) => r.startsWith('HEAD ')), 'the restart page polled');
  });
});
