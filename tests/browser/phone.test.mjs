// The page on a phone and on the home screen: the manifest and its icons,
// the dark and light themes (axe in both), the settings kept on the device,
// the icon font and the gauges' library loaded when needed, the back-forward
// cache, the dashboard's layout, and the banner while MPD is away.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { REPO, CHROMIUM_ARGS, waitFor, waitSent, notifications, queueListed, tableRows, sleep } from './harness.mjs';
import { startPanelWorld, openPanelPage, menuEntry } from './device_fixture.mjs';

const AXE = await readFile(path.join(REPO, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
const PHONE = { width: 390, height: 844, isMobile: true };

let world;
let device;
before(async () => {
  ({ world, device } = await startPanelWorld());
  await world.setQueue(['albums/Aurora', 'albums/Basalt', 'long']);
});
after(async () => {
  if (device) await device.stop();
  if (world) await world.stop();
});

const openPage = (opts) => openPanelPage(world, opts);

// A GET of `file` from kelp as a browser sends it: { status, headers, body }.
function get(file) {
  return new Promise((resolve, reject) => {
    http.get(new URL(file, world.url), { headers: { 'Accept-Encoding': 'identity' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

// axe's serious and critical findings in the page (contrast among them),
// as "rule: target" lines.
async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: AXE });
  return page.evaluate(async () => {
    const result = await window.axe.run(document);
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
  });
}

// Relative luminance (0 black to 1 white) of the page's picture, the mean
// over its pixels: the screenshot decoded by the page itself.
async function screenLuminance(page) {
  const png = (await page.screenshot()).toString('base64');
  return page.evaluate(async (data) => {
    const img = new Image();
    img.src = `data:image/png;base64,${data}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    let sum = 0;
    for (let i = 0; i < px.length; i += 4) sum += 0.2126 * lin(px[i]) + 0.7152 * lin(px[i + 1]) + 0.0722 * lin(px[i + 2]);
    return sum / (px.length / 4);
  }, png);
}

async function queueShown(page) {
  await queueListed(page);
  await waitFor(async () => (await tableRows(page)).length === 9, { what: 'the queue page' });
}

const theme = (t) => `localStorage.setItem('kelp-theme', '${t}')`;

describe('home screen', () => {
  test('the manifest names the app, its start and its icons, served from the bundle', async () => {
    const r = await get('/manifest.webmanifest');
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-type'], 'application/manifest+json');
    assert.equal(r.headers['cache-control'], 'no-cache');
    assert.match(r.headers.etag, /^"[0-9a-f]+"$/);
    const m = JSON.parse(r.body.toString('utf8'));
    assert.equal(m.name, 'tonewell');
    assert.equal(m.short_name, 'tonewell');
    assert.equal(m.start_url, '/');
    assert.equal(m.display, 'standalone');
    assert.match(m.theme_color, /^#[0-9a-f]{6}$/);
    assert.match(m.background_color, /^#[0-9a-f]{6}$/);
    assert.ok(m.icons.some((i) => i.sizes === '192x192'), '192 px icon');
    assert.ok(m.icons.some((i) => i.sizes === '512x512' && i.purpose === 'maskable'), 'maskable 512 px icon');

    const page = await world.newPage(PHONE);
    // Each icon decodes to the size it claims.
    const decoded = await page.evaluate(async (icons) => Promise.all(icons.map(async (i) => {
      const img = new Image();
      img.src = i.src;
      await img.decode();
      return `${img.naturalWidth}x${img.naturalHeight}`;
    })), m.icons);
    assert.deepEqual(decoded, m.icons.map((i) => i.sizes));
    const head = await page.evaluate(() => ({
      manifest: document.querySelector('link[rel="manifest"]').getAttribute('href'),
      theme: document.querySelector('meta[name="theme-color"]').content,
      capable: document.querySelector('meta[name="mobile-web-app-capable"]').content,
      apple: document.querySelector('meta[name="apple-mobile-web-app-capable"]').content,
    }));
    assert.deepEqual(head, { manifest: '/manifest.webmanifest', theme: m.theme_color, capable: 'yes', apple: 'yes' });
    // Plain HTTP to a LAN address is no place for a service worker; this
    // page (http, loopback) registers none either.
    await sleep(300);
    assert.deepEqual(await page.evaluate(() => navigator.serviceWorker.getRegistrations().then((r) => r.length)), 0);
  });
});

describe('themes', () => {
  test('dark and light each pass axe, dark is dark, and the active mode buttons stand out', async () => {
    await world.mpc('random', 'on');
    try {
      const seen = {};
      for (const t of ['light', 'dark']) {
        const page = await world.newPage({ ...PHONE, beforeLoad: theme(t) });
        await queueShown(page);
        await waitFor(() => page.$eval('#btnrandom', (b) => b.classList.contains('active')), { what: 'random shown on' });
        await sleep(600); // the table's fade
        await page.evaluate(() => $('[data-notify="container"]').remove());
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), t);
        seen[t] = { luminance: await screenLuminance(page), axe: await axeViolations(page) };
        // the player slide, with the mode buttons
        await page.evaluate(() => $('#carousel-example-generic').carousel(1));
        await page.waitForSelector('#carousel-1.active', { timeout: 5000 });
        await sleep(700);
        seen[t].playerAxe = await axeViolations(page);
        seen[t].modes = await page.evaluate(() => {
          const s = (id) => { const c = getComputedStyle(document.getElementById(id)); return c.backgroundColor + c.backgroundImage; };
          return { on: s('btnrandom'), off: s('btnrepeat'),
                   mark: getComputedStyle(document.getElementById('btnrandom'), '::before').content };
        });
        // the settings dialog
        await page.evaluate(() => $('#settings').modal('show'));
        await page.waitForSelector('#settings.in', { timeout: 5000 });
        await sleep(400);
        seen[t].settingsAxe = await axeViolations(page);
      }
      for (const t of ['light', 'dark']) {
        assert.deepEqual([...seen[t].axe, ...seen[t].playerAxe, ...seen[t].settingsAxe], [], `${t}: axe`);
        assert.notEqual(seen[t].modes.on, seen[t].modes.off, `${t}: active mode button marked`);
        assert.match(seen[t].modes.mark, /✓/, `${t}: active mode button ticked`);
      }
      assert.ok(seen.light.luminance > 0.5, `light page: ${seen.light.luminance}`);
      assert.ok(seen.dark.luminance < 0.1, `dark page: ${seen.dark.luminance}`);
    } finally {
      await world.mpc('random', 'off');
    }
  });

  test('"Auto" follows the system; a choice made in the settings stays on the device', async () => {
    const page = await world.newPage(PHONE);
    await page.emulateMedia({ colorScheme: 'dark' });
    await waitFor(() => page.evaluate(() => document.documentElement.dataset.theme === 'dark'), { what: 'auto to dark' });
    await page.emulateMedia({ colorScheme: 'light' });
    await waitFor(() => page.evaluate(() => document.documentElement.dataset.theme === 'light'), { what: 'auto to light' });
    await page.evaluate(() => $('#settings').modal('show'));
    await page.click('#theme-choice button[data-theme-choice="dark"]');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    await page.click('#song-notices');
    await page.reload();
    await page.waitForSelector('#theme-choice button.active', { state: 'attached' });
    assert.deepEqual(await page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      pressed: $('#theme-choice button[aria-pressed="true"]').attr('data-theme-choice'),
      notices: document.getElementById('song-notices').checked,
    })), { theme: 'dark', pressed: 'dark', notices: false });
  });

  test('with song notices off a song change shows no notification', async () => {
    const page = await world.newPage({ ...PHONE, beforeLoad: "localStorage.setItem('kelp-song-notices', 'off')" });
    await queueShown(page);
    await page.evaluate(() => $('[data-notify="container"]').remove());
    await world.mpc('play', '2');
    try {
      await waitFor(() => page.$eval('#carousel-0 .currenttrack', (e) => e.textContent.trim() === 'Noon'), { what: 'song shown' });
      await sleep(500);
      assert.deepEqual((await notifications(page)).filter((t) => t.includes('Noon')), []);
    } finally {
      await world.mpc('stop');
    }
  });
});

describe('loaded when needed', () => {
  test('the icon font comes with the first plug-in icon, the chart library with the dashboard', async () => {
    const context = await world.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const page = await context.newPage();
    world.pages.push(page);
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.route('**/p/attach*', (r) => r.fulfill({ contentType: 'application/json', body: '[]' }));
    await page.goto(world.url);
    await waitFor(() => page.evaluate(() => window.user_script_runs === 1), { what: 'user script' });
    await sleep(500);
    const fetched = (name) => requests.some((u) => u.includes(name));
    assert.equal(fetched('material-icons.woff2'), false, 'no icon font without a plug-in');
    assert.equal(fetched('Chart.bundle.min.js'), false, 'no chart library before the dashboard');
    await page.unroute('**/p/attach*');
    await page.evaluate(() => plugin_init());
    await waitFor(() => fetched('material-icons.woff2'), { what: 'the icon font' });
    await menuEntryPhone(page);
    await waitFor(() => fetched('Chart.bundle.min.js'), { what: 'the chart library' });
    await waitFor(() => page.evaluate(() => typeof Chart !== 'undefined' && Object.keys(Chart.instances).length === 2),
                  { what: 'gauges drawn' });
  });

  for (const [width, height] of [[1440, 900], [390, 844]]) {
    test(`at ${width}x${height} the dashboard's gauges show, clear of the latency graph`, async () => {
      const page = await openPage({ width, height, isMobile: width < 768 });
      if (width < 768) await menuEntryPhone(page); else await menuEntry(page, 'DASHBOARD');
      await waitFor(() => page.evaluate(() => typeof Chart !== 'undefined' && Object.keys(Chart.instances).length === 2),
                    { what: 'gauges drawn' });
      await sleep(500);
      const box = await page.evaluate(() => {
        const r = (el) => { const b = el.getBoundingClientRect(); return { top: b.top, bottom: b.bottom, left: b.left, right: b.right }; };
        const holder = document.getElementById('canvas_holder');
        const graphTop = r(holder).top + parseFloat(getComputedStyle(holder).backgroundPositionY);
        return { arm: r(document.getElementById('arm')), core: r(document.getElementById('core')),
                 holder: r(holder), graphTop, width: innerWidth };
      });
      for (const g of ['arm', 'core']) {
        const b = box[g];
        assert.ok(b.right - b.left >= 90 && b.bottom - b.top >= 90, `${g} shown: ${JSON.stringify(box)}`);
        assert.ok(b.left >= 0 && b.right <= box.width, `${g} inside the window: ${JSON.stringify(box)}`);
        assert.ok(b.bottom <= box.graphTop, `${g} above the graph: ${JSON.stringify(box)}`);
      }
      assert.ok(box.arm.right <= box.core.left, `gauges side by side: ${JSON.stringify(box)}`);
    });
  }
});

// The dashboard from the phone's navigation bar.
async function menuEntryPhone(page) {
  await page.click('#nav_links .menu-icon-xs a.open-dashboard');
}

describe('back-forward cache', () => {
  test('a page left and come back to is restored and connects again', async () => {
    // A browser that keeps the cache on (the test driver turns it off).
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS,
                                            ignoreDefaultArgs: ['--disable-back-forward-cache'] });
    try {
      const page = await browser.newPage();
      await page.goto(world.url);
      await waitFor(() => page.evaluate(() => socket && socket.readyState === 1 && last_state !== undefined),
                    { what: 'connected' });
      await page.evaluate(() => { window.restored_marker = 1; });
      await page.goto(`${world.url}plugins/user.js`);
      await page.goBack({ waitUntil: 'commit' });
      assert.equal(await page.evaluate(() => window.restored_marker), 1, 'restored from the cache');
      const back = await page.evaluate(() => Date.now());
      // A new connection, and the states coming again on it.
      await waitFor(() => page.evaluate((t) => socket && socket.readyState === 1 && last_state_at > t, back),
                    { what: 'connected again' });
    } finally {
      await browser.close();
    }
  });
});

describe('MPD away', () => {
  const SANDBOX = path.join(REPO, 'tools', 'mpd_sandbox.sh');
  const sandbox = (...args) => new Promise((resolve, reject) => {
    execFile(SANDBOX, args, { timeout: 60000 }, (e, out) => (e ? reject(e) : resolve(out)));
  });
  const mpdDir = () => path.join(world.dir, 'mpd');
  const banner = (page) => page.evaluate(() => ({
    shown: !$('#mpd-banner').hasClass('hidden') && $('#mpd-banner').is(':visible'),
    text: $('#mpd-banner').text().trim(),
    disabled: $('#carousel-0 .btn-play').prop('disabled') && $('#btnrandom').prop('disabled'),
    seekable: getComputedStyle(document.querySelector('#carousel-0 .seekbar')).pointerEvents !== 'none',
  }));

  test('the banner and a greyed player while MPD is gone, the state again when it is back', async () => {
    const page = await world.newPage(PHONE);
    await queueShown(page);
    const before = await banner(page);
    assert.deepEqual([before.shown, before.disabled, before.seekable], [false, false, true]);
    await sandbox('stop', mpdDir());
    let opened;
    try {
      const stopped = Date.now();
      await waitFor(async () => (await banner(page)).shown, { timeout: 3000, what: 'the banner' });
      const b = await banner(page);
      assert.ok(b.text.startsWith('MPD is not reachable - retrying'), b.text);
      assert.equal(b.disabled, true, 'controls disabled');
      assert.equal(b.seekable, false, 'seek bar off');
      assert.ok(Date.now() - stopped <= 3000);
      // A page opened now shows the banner too.
      opened = await world.newPage(PHONE);
      await waitFor(async () => (await banner(opened)).shown, { timeout: 4000, what: 'the banner of a new page' });
      await sleep(2500);
      // MPD's errors go to the banner, not into notifications.
      for (const p of [page, opened]) {
        const danger = await p.$$eval('[data-notify="container"].alert-danger', (els) => els.length);
        assert.equal(danger, 0, 'no error notifications');
      }
    } finally {
      await sandbox('start', mpdDir(), '--port', String(world.mpdPort));
    }
    for (const p of [page, opened]) {
      await waitFor(async () => !(await banner(p)).shown, { timeout: 10000, what: 'the banner gone' });
      assert.equal((await banner(p)).disabled, false, 'controls enabled');
      await waitFor(() => p.evaluate(() => /\d+:\d\d \/ \d+:\d\d/.test($('#carousel-0 .counter').text())),
                    { what: 'state drawn' });
    }
    await waitSent(opened, 'MPD_API_GET_OUTPUTS');
  });
});
