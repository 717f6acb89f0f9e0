// The page on a phone and on the home screen: the manifest and its icons,
// the dark and light themes (axe in both), the settings kept on the device,
// the icon font and the gauges' library loaded when needed, the back-forward
// cache, the dashboard's layout, the banner while MPD is away, and the
// buttons of rows far down a big page.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { REPO, CHROMIUM_ARGS, WAIT_MS, animationsDone, axeFindings, waitFor, waitSent, notifications, queueListed, tableRows, sleep } from './harness.mjs';
import { panelSuite, menuEntry } from './device_fixture.mjs';

const PHONE = { width: 390, height: 844, isMobile: true };

const panel = panelSuite({ queue: ['albums/Aurora', 'albums/Basalt', 'long'] });
const openPage = panel.openPage;

// A GET of `file` from kelp as a browser sends it: { status, headers, body }.
function get(file) {
  return new Promise((resolve, reject) => {
    http.get(new URL(file, panel.world.url), { headers: { 'Accept-Encoding': 'identity' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject);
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

    const page = await panel.world.newPage(PHONE);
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
    await panel.world.mpc('random', 'on');
    try {
      const seen = {};
      for (const t of ['light', 'dark']) {
        const page = await panel.world.newPage({ ...PHONE, beforeLoad: theme(t) });
        await queueShown(page);
        await waitFor(() => page.$eval('#btnrandom', (b) => b.classList.contains('active')), { what: 'random shown on' });
        await sleep(600); // the table's fade
        await animationsDone(page);
        await page.evaluate(() => $('[data-notify="container"]').remove());
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), t);
        seen[t] = { luminance: await screenLuminance(page), axe: await axeFindings(page) };
        // the player slide, with the mode buttons
        await page.evaluate(() => $('#carousel-example-generic').carousel(1));
        await page.waitForSelector('#carousel-1.active', { timeout: WAIT_MS });
        await sleep(700);
        await animationsDone(page);
        seen[t].playerAxe = await axeFindings(page);
        seen[t].modes = await page.evaluate(() => {
          const s = (id) => { const c = getComputedStyle(document.getElementById(id)); return c.backgroundColor + c.backgroundImage; };
          return { on: s('btnrandom'), off: s('btnrepeat'),
                   mark: getComputedStyle(document.getElementById('btnrandom'), '::before').content };
        });
        // the settings dialog
        await page.evaluate(() => $('#settings').modal('show'));
        await page.waitForSelector('#settings.in', { timeout: WAIT_MS });
        await sleep(400);
        await animationsDone(page);
        seen[t].settingsAxe = await axeFindings(page);
      }
      for (const t of ['light', 'dark']) {
        assert.deepEqual([...seen[t].axe, ...seen[t].playerAxe, ...seen[t].settingsAxe], [], `${t}: axe`);
        assert.notEqual(seen[t].modes.on, seen[t].modes.off, `${t}: active mode button marked`);
        assert.match(seen[t].modes.mark, /✓/, `${t}: active mode button ticked`);
      }
      assert.ok(seen.light.luminance > 0.5, `light page: ${seen.light.luminance}`);
      assert.ok(seen.dark.luminance < 0.1, `dark page: ${seen.dark.luminance}`);
    } finally {
      await panel.world.mpc('random', 'off');
    }
  });

  test('"Auto" follows the system; a choice made in the settings stays on the device', async () => {
    const page = await panel.world.newPage(PHONE);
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
    const page = await panel.world.newPage({ ...PHONE, beforeLoad: "localStorage.setItem('kelp-song-notices', 'off')" });
    await queueShown(page);
    await page.evaluate(() => $('[data-notify="container"]').remove());
    // Noon lasts 3 s: single and repeat keep MPD on it until the page has
    // drawn it, however slow the machine.
    await panel.world.mpc('repeat', 'on');
    await panel.world.mpc('single', 'on');
    await panel.world.mpc('play', '2');
    try {
      await waitFor(() => page.$eval('#carousel-0 .currenttrack', (e) => e.textContent.trim() === 'Noon'), { what: 'song shown' });
      await sleep(500);
      assert.deepEqual((await notifications(page)).filter((t) => t.includes('Noon')), []);
    } finally {
      await panel.world.mpc('stop');
      await panel.world.mpc('single', 'off');
      await panel.world.mpc('repeat', 'off');
    }
  });
});

describe('loaded when needed', () => {
  test('the icon font comes with the first plug-in icon, the chart library with the dashboard', async () => {
    const context = await panel.world.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const page = await context.newPage();
    panel.world.pages.push(page);
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.route('**/p/attach*', (r) => r.fulfill({ contentType: 'application/json', body: '[]' }));
    await page.goto(panel.world.url);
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
      await page.goto(panel.world.url);
      await waitFor(() => page.evaluate(() => socket && socket.readyState === 1 && last_state !== undefined),
                    { what: 'connected' });
      await page.evaluate(() => { window.restored_marker = 1; });
      await page.goto(`${panel.world.url}plugins/user.js`);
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
  const mpdDir = () => path.join(panel.world.dir, 'mpd');
  const banner = (page) => page.evaluate(() => ({
    shown: !$('#mpd-banner').hasClass('hidden') && $('#mpd-banner').is(':visible'),
    text: $('#mpd-banner').text().trim(),
    // every player control, the slide's extras and output switches too
    disabled: ['#carousel-0 .btn-play', '#btnrandom', '#btn-stop', '#btn-consume-mode', '#crossfade-select',
               '#output-switches button'].map((s) => $(s).length > 0 && $(s).toArray().every((e) => e.disabled)),
    seekable: getComputedStyle(document.querySelector('#carousel-0 .seekbar')).pointerEvents !== 'none',
  }));

  test('the banner and a greyed player while MPD is gone, the state again when it is back', async () => {
    const page = await panel.world.newPage(PHONE);
    await queueShown(page);
    const before = await banner(page);
    assert.deepEqual([before.shown, before.disabled, before.seekable], [false, Array(6).fill(false), true]);
    await sandbox('stop', mpdDir());
    let opened;
    try {
      const stopped = Date.now();
      await waitFor(async () => (await banner(page)).shown, { timeout: 3000, what: 'the banner' });
      const b = await banner(page);
      assert.ok(b.text.startsWith('MPD is not reachable - retrying'), b.text);
      assert.deepEqual(b.disabled, Array(6).fill(true), 'controls disabled');
      assert.equal(b.seekable, false, 'seek bar off');
      assert.ok(Date.now() - stopped <= 3000);
      // A page opened now shows the banner too.
      opened = await panel.world.newPage(PHONE);
      await waitFor(async () => (await banner(opened)).shown, { timeout: 4000, what: 'the banner of a new page' });
      await sleep(2500);
      // MPD's errors go to the banner, not into notifications.
      for (const p of [page, opened]) {
        const danger = await p.$$eval('[data-notify="container"].alert-danger', (els) => els.length);
        assert.equal(danger, 0, 'no error notifications');
      }
    } finally {
      await sandbox('start', mpdDir(), '--port', String(panel.world.mpdPort));
    }
    for (const p of [page, opened]) {
      await waitFor(async () => !(await banner(p)).shown, { what: 'the banner gone' });
      await waitFor(async () => (await banner(p)).disabled.every((d) => !d), { what: 'controls enabled' });
      await waitFor(() => p.evaluate(() => /\d+:\d\d \/ \d+:\d\d/.test($('#carousel-0 .counter').text())),
                    { what: 'state drawn' });
    }
    await waitSent(opened, 'MPD_API_GET_OUTPUTS');
  });
});

describe('big pages', () => {
  const rowCount = (page) => page.$$eval('#music-table > tr[data-listing]', (rows) => rows.length);

  test('queue positions of five digits show whole; a new page starts at its top, the way back up at the folder left', async () => {
    await panel.world.setQueue(['albums/Aurora', 'albums/Basalt', 'long']);
    const page = await panel.world.newPage(PHONE);
    // A 50,000-song queue is more than the test library; the column is
    // sized by the page's longest position, so give it one of five digits.
    await queueShown(page);
    await page.evaluate(() => execQueue({ type: 'queue', data: [{ album: 'Wide', data: [
      { id: 1, pos: 99998, duration: 5, title: 'a', artist: 'b' }, { id: 2, pos: 99999, duration: 5, title: 'c', artist: 'd' }] }] }));
    const pos = await page.$$eval('#music-table > tr[trackid] > td.col-icon', (tds) => tds.map((td) => ({
      text: td.textContent, whole: td.scrollWidth <= td.clientWidth })));
    assert.deepEqual(pos, [{ text: '99999', whole: true }, { text: '100000', whole: true }]);

    // "Next" on a directory scrolled down opens the next page at its top.
    await page.evaluate(() => { location.hash = '#/browse/0/many'; });
    await waitFor(async () => (await rowCount(page)) === 500, { what: 'many, page 1' });
    await page.evaluate(() => { document.getElementById('music-table').scrollTop = 5000; });
    await page.click('#next a');
    await waitFor(() => page.evaluate(() => $('#music-table > tr').first().text().includes('0501')), { what: 'many, page 2' });
    await sleep(300);
    assert.equal(await page.evaluate(() => document.getElementById('music-table').scrollTop), 0, 'page 2 at its top');

    // From a directory scrolled down into a big folder: it opens at its top.
    await page.evaluate(() => { location.hash = '#/browse/0/'; });
    await waitFor(async () => (await page.$$('#music-table > tr.dir')).length > 5, { what: 'the root' });
    await page.evaluate(() => { document.getElementById('music-table').scrollTop = 10000; });
    assert.ok(await page.evaluate(() => document.getElementById('music-table').scrollTop > 0), 'the root scrolls');
    await page.evaluate(() => $('#music-table > tr.dir[uri="many"]').click());
    await waitFor(async () => (await rowCount(page)) === 500, { what: 'into many' });
    await sleep(300);
    assert.equal(await page.evaluate(() => document.getElementById('music-table').scrollTop), 0, 'a folder opens at its top');

    // Back up through the breadcrumb: the folder just left is in view.
    await page.evaluate(() => { location.hash = '#/browse/0/albums/Cirrus'; });
    await waitFor(() => page.$$eval('#breadcrump li', (lis) => lis.length === 3), { what: 'Cirrus' });
    await page.click('#breadcrump a:text-is("albums")');
    await waitFor(async () => (await page.$$('#music-table > tr.dir')).length >= 3, { what: 'back in albums' });
    // the smooth scroll, slower on a busy machine
    await waitFor(() => page.evaluate(() => {
      const body = document.getElementById('music-table').getBoundingClientRect();
      const r = document.querySelector('#music-table > tr.dir[uri="albums/Cirrus"]').getBoundingClientRect();
      return r.top >= body.top - 1 && r.bottom <= body.bottom + 1;
    }), { what: 'the folder left in view' });
  });
});

describe('the queue at start', () => {
  test('is listed once, and a change made while the page opens is drawn', async () => {
    const page = await panel.world.newPage(PHONE);
    await queueShown(page);
    await sleep(1500); // a few state messages
    assert.deepEqual(page.sent.filter((t) => t.startsWith('MPD_API_GET_QUEUE,')), ['MPD_API_GET_QUEUE,0']);

    // The song added while the next page connects is in its table.
    const opening = panel.world.newPage(PHONE);
    await panel.world.mpc('add', 'long');
    const later = await opening;
    await queueListed(later);
    await waitFor(async () => (await tableRows(later)).length === 10, { what: 'the song added meanwhile' });
    await panel.world.setQueue(['albums/Aurora', 'albums/Basalt', 'long']);
  });
});

describe('row buttons far down a page', () => {
  // A phone page with a 500-song queue, drawn to its end.
  async function bigQueueShown() {
    await panel.world.setQueue(['exact500']);
    const page = await panel.world.newPage(PHONE);
    await queueListed(page);
    await waitFor(() => page.evaluate(() => $('#music-table > tr[trackid]').length === 500 &&
                                            !document.getElementById('music-table').hasAttribute('data-drawing')),
                  { what: 'the 500-song queue drawn' });
    return page;
  }

  test('a row gets its buttons as it comes into view or takes the focus, and they work', async () => {
    const page = await bigQueueShown();
    // Focused before it was ever near the window: its handle is there at once.
    const handle = await page.evaluate(() => {
      const tr = $('#music-table > tr[trackid]')[480];
      tr.focus();
      return $(tr).find('.drag-handle').attr('aria-label') || null;
    });
    assert.match(String(handle), /^Move .+ \(arrow keys\)$/);
    // Scrolled to: its Play next moves it after the current song.
    const title = await page.evaluate(() => {
      const tr = $('#music-table > tr[trackid]')[399];
      tr.scrollIntoView({ block: 'center' });
      return tr.children[1].textContent;
    });
    const from = page.sent.length;
    await page.locator('#music-table > tr[trackid]').nth(399).getByRole('button', { name: `Play next: ${title}` }).click();
    await waitSent(page, /^MPD_API_MOVE_TRACK,400,/, { from });
    await panel.world.setQueue(['albums/Aurora', 'albums/Basalt', 'long']);
  });

  test('rows far from the window are left out of the frames, and are drawn before they show', async () => {
    const page = await bigQueueShown();
    // After `move` and one frame: which rows are left out, and whether a
    // row in the window is among them.
    const look = (move) => page.evaluate(async (js) => {
      new Function(js)();
      await new Promise((r) => requestAnimationFrame(() => r()));
      const body = document.getElementById('music-table');
      const box = body.getBoundingClientRect();
      const rows = Array.from(body.children);
      const far = rows.filter((tr) => getComputedStyle(tr).contentVisibility === 'hidden');
      const shownFar = far.filter((tr) => {
        const r = tr.getBoundingClientRect();
        return r.height > 0 && r.bottom > box.top && r.top < box.bottom;
      });
      return { rows: rows.length, far: far.length, shownFar: shownFar.length, text: rows[450].children[1].textContent };
    }, move);
    const top = await look('');
    assert.equal(top.rows, 501);
    assert.ok(top.far > 400, `${top.far} rows left out at the top`);
    assert.equal(top.shownFar, 0);
    assert.notEqual(top.text, '', 'a row left out keeps its cells');
    for (const move of ["document.getElementById('music-table').scrollTop = 12000",
                        "document.getElementById('music-table').scrollTop = 24000",
                        "document.getElementById('music-table').scrollTop = 3000",
                        "$('#music-table > tr[trackid]')[480].focus()"]) {
      const seen = await look(move);
      assert.equal(seen.shownFar, 0, `${move}: no row in the window left out`);
      assert.ok(seen.far > 350, `${move}: ${seen.far} rows left out`);
    }
    // A filter hides rows by their text: then no row is left out.
    await page.fill('#title-filter', 'e');
    assert.equal((await look('')).far, 0, 'filtered');
    await page.fill('#title-filter', '');
    assert.ok((await look('')).far > 350, 'the filter cleared');
    await panel.world.setQueue(['albums/Aurora', 'albums/Basalt', 'long']);
  });
});

describe('thumb-sized controls', () => {
  // Every control in sight, with the share of the 44x44 square around its
  // centre that a tap reaches it through (the control, a part of it, or the
  // label of a check box); controls scrolled partly out of sight are left.
  const hitAreas = (page) => page.evaluate(() => {
    const SEL = 'a[href], button, input, [role="button"], .slider-bar, tr[tabindex]';
    // Scrolled partly out of a scrolling box (the navigation bar scrolled
    // sideways, the table's body scrolled).
    const clipped = (el, r) => {
      for (let p = el.parentElement; p; p = p.parentElement) {
        const cs = getComputedStyle(p);
        if (!/auto|scroll/.test(cs.overflowX + cs.overflowY)) continue;
        const q = p.getBoundingClientRect();
        if (r.left < q.left - 0.5 || r.right > q.right + 0.5 || r.top < q.top - 0.5 || r.bottom > q.bottom + 0.5) return true;
      }
      return false;
    };
    const out = [];
    for (let el of document.querySelectorAll(SEL)) {
      if (el.matches('.slider-knob') || el.closest('.slider-knob')) continue;
      if (el.matches('input') && el.closest('label')) el = el.closest('label');
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      const mine = (x, y) => { const at = document.elementFromPoint(x, y); return !!at && (at === el || el.contains(at)); };
      const inside = r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
      const seen = (fx, fy) => mine(r.left + r.width * fx, r.top + r.height * fy);
      if (!inside || clipped(el, r) || !seen(0.5, 0.5)) continue;
      const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
      let hits = 0, all = 0, over = '';
      for (let dx = -21; dx <= 21; dx += 6) {
        for (let dy = -21; dy <= 21; dy += 6) {
          const x = cx + dx, y = cy + dy;
          if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
          if (Math.abs(dx) === 21 && Math.abs(dy) === 21) continue;   // a rounded corner
          all++;
          if (mine(x, y)) {
            hits++;
          } else if (!over) {
            const at = document.elementFromPoint(x, y);
            over = at ? ` (at ${Math.round(dx)},${Math.round(dy)}: ${at.id ? '#' + at.id : at.tagName.toLowerCase() + '.' + String(at.className).split(' ')[0]})` : '';
          }
        }
      }
      const name = el.id ? `#${el.id}` : el.getAttribute('aria-label') || el.textContent.trim().slice(0, 24) ||
        `${el.tagName.toLowerCase()}.${String(el.className).split(' ')[0]}`;
      out.push({ name: name + (hits === all ? '' : over), w: Math.round(r.width), h: Math.round(r.height), ok: hits === all });
    }
    return out;
  });

  test('at 390x844 every control in the queue, library, search, player and settings views has 44x44 px', async (t) => {
    await panel.world.setQueue(['albums/Aurora', 'albums/Basalt', 'long']);
    await panel.world.mpc('play', '1');
    await panel.world.mpc('pause');
    const page = await panel.world.newPage(PHONE);
    await queueShown(page);
    const views = [
      ['queue', async () => {}],
      ['library', async () => {
        await page.evaluate(() => { location.hash = '#/browse/0/albums/Aurora'; });
        await waitFor(async () => (await page.$$('#music-table > tr.song')).length === 3, { what: 'Aurora' });
      }],
      ['search', async () => {
        await page.evaluate(() => { location.hash = '#/search/Dawn'; });
        await waitFor(async () => (await tableRows(page)).some((r) => r[1] === 'Dawn'), { what: 'search results' });
      }],
      ['player', async () => {
        await page.evaluate(() => $('#carousel-example-generic').carousel(1));
        await page.waitForSelector('#carousel-1.active', { timeout: WAIT_MS });
      }],
      ['settings', async () => {
        await page.evaluate(() => $('#settings').modal('show'));
        await page.waitForSelector('#settings.in', { timeout: WAIT_MS });
      }],
    ];
    const small = [];
    for (const [view, open] of views) {
      await open();
      await sleep(800); // slides, fades
      await page.evaluate(() => $('[data-notify="container"]').remove());
      const areas = await hitAreas(page);
      t.diagnostic(`${view}: ${areas.map((a) => `${a.name} ${a.w}x${a.h}${a.ok ? '' : ' SMALL'}`).join('; ')}`);
      assert.ok(areas.length >= 5, `${view}: controls found`);
      small.push(...areas.filter((a) => !a.ok).map((a) => `${view}: ${a.name} ${a.w}x${a.h}`));
    }
    await panel.world.mpc('stop');
    assert.deepEqual(small, []);
  });
});
