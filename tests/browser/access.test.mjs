// The page as a keyboard and screen-reader user meets it, and the faults a
// user runs into: axe-core over every view and dialog, a walk with the Tab
// key alone, and the brand link, a failing NAS set-up, a page opened in the
// library, a refused directory, the notification stack and the layout at a
// desktop and a phone size.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT_MS, animationsDone, axeFindings, waitFor, waitSent, waitNotification, notifications, tableRows, queueListed, sleep } from './harness.mjs';
import { panelSuite, shown, menuEntry } from './device_fixture.mjs';


const panel = panelSuite({ queue: ['albums/Aurora', 'albums/Basalt', 'long'] });
const openPage = panel.openPage;

async function queueShown(page) {
  await queueListed(page);
  await waitFor(async () => (await tableRows(page)).length === 9, { what: 'the queue page' });
}

// Presses Tab until the focused element matches `selector`; returns it.
async function tabTo(page, selector, { limit = 80, shift = false } = {}) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
    if (await page.evaluate((sel) => document.activeElement && document.activeElement.matches(sel), selector)) {
      return true;
    }
  }
  throw new Error(`Tab never reached ${selector}`);
}

// The focus ring drawn around the focused element, "none" when there is none.
const focusOutline = (page) => page.evaluate(() => {
  const s = getComputedStyle(document.activeElement);
  return s.outlineStyle === 'none' || parseFloat(s.outlineWidth) === 0 ? 'none' : s.outlineStyle;
});

describe('axe-core finds nothing serious', () => {
  test('in the queue view, the library and search views and on the player slide', async () => {
    const page = await openPage();
    await queueShown(page);
    await sleep(600);
    await animationsDone(page);
    assert.deepEqual(await axeFindings(page), [], 'queue view');

    await page.evaluate(() => { location.hash = '#/browse/0/albums'; });
    await waitFor(async () => (await page.$$('#music-table tr.dir')).length >= 2, { what: 'albums listing' });
    await sleep(600);
    await animationsDone(page);
    assert.deepEqual(await axeFindings(page), [], 'library view');

    await page.evaluate(() => { location.hash = '#/search/Ada'; });
    await waitFor(async () => (await page.$$('#music-table tr.song')).length >= 2, { what: 'search results' });
    await sleep(600);
    await animationsDone(page);
    assert.deepEqual(await axeFindings(page), [], 'search results');
    await page.click('#music-table tr.song .row-more >> nth=0');
    await page.waitForSelector('.row-menu [role="menuitem"]', { timeout: WAIT_MS });
    assert.deepEqual(await axeFindings(page), [], 'row menu');
    await page.keyboard.press('Escape');

    await panel.world.mpc('save', 'axe list');
    await page.evaluate(() => { location.hash = '#/playlists'; });
    await page.waitForSelector('#music-table tr.stored-playlist[data-name="axe list"]', { timeout: WAIT_MS });
    await sleep(300);
    await animationsDone(page);
    assert.deepEqual(await axeFindings(page), [], 'playlists view');
    await page.click('#music-table tr.stored-playlist[data-name="axe list"]');
    await page.waitForSelector('#music-table tr.playlist-entry', { timeout: WAIT_MS });
    await sleep(300);
    await animationsDone(page);
    assert.deepEqual(await axeFindings(page), [], 'a playlist open');
    await page.evaluate(() => open_add_to_playlist({ uri: 'albums/Aurora', title: 'Aurora', kind: 'directory' }));
    await page.waitForSelector('#add-to-playlist.in', { timeout: WAIT_MS });
    await sleep(400);
    await animationsDone(page);
    assert.deepEqual(await axeFindings(page, '#add-to-playlist'), [], 'add to playlist');
    await page.click('#add-to-playlist .modal-footer button:text-is("Cancel")');
    await page.waitForSelector('#add-to-playlist', { state: 'hidden', timeout: WAIT_MS });
    await panel.world.mpc('rm', 'axe list');
    await page.evaluate(() => confirm_clear_queue());
    await page.waitForSelector('#confirm-destroy.in', { timeout: WAIT_MS });
    await sleep(400);
    await animationsDone(page);
    assert.deepEqual(await axeFindings(page, '#confirm-destroy'), [], 'confirmation');
    await page.click('#confirm-destroy .modal-footer button:text-is("Cancel")');
    await page.waitForSelector('#confirm-destroy', { state: 'hidden', timeout: WAIT_MS });

    await page.click('.right.carousel-control');
    await page.waitForSelector('#carousel-1.active', { timeout: WAIT_MS });
    await sleep(800);
    await animationsDone(page);
    assert.deepEqual(await axeFindings(page), [], 'player slide');
  });

  test('in the settings dialog and a plug-in dialog', async () => {
    const page = await openPage();
    await menuEntry(page, 'SETTINGS');
    await shown(page, '#settings');
    await sleep(300);
    await animationsDone(page);
    assert.deepEqual(await axeFindings(page, '#settings'), []);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#settings', { state: 'hidden' });

    await menuEntry(page, ' Alpha tools');
    await shown(page, '#plugin-form');
    await sleep(300);
    await animationsDone(page);
    assert.deepEqual(await axeFindings(page, '#plugin-form'), []);
  });
});

describe('keyboard only', () => {
  test('Tab reaches the navbar controls, Enter opens them, each focus is shown', async () => {
    const page = await openPage();
    await queueShown(page);
    await page.focus('body');

    // Volume: the drop-down opens on Enter, its cells and slider follow.
    await tabTo(page, 'a.dropdown-toggle[title="Volume"]');
    assert.notEqual(await focusOutline(page), 'none', 'volume toggle shows its focus');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.volume-menu', { state: 'visible' });
    assert.equal(await page.getAttribute('a.dropdown-toggle[title="Volume"]', 'aria-expanded'), 'true');
    await panel.world.mpc('volume', '50');
    await waitFor(() => page.evaluate(() => shown_volume() === 50), { what: 'volume 50 shown' });
    await tabTo(page, '.volume-menu .volume-up');
    const from = page.sent.length;
    await page.keyboard.press('Space');
    await waitSent(page, 'MPD_API_SET_VOLUME,51', { from });
    // Space on a control is its own, not the play/pause shortcut.
    await sleep(300);
    assert.ok(!page.sent.slice(from).some((t) => t === 'MPD_API_SET_PLAY' || t === 'MPD_API_SET_PAUSE'));

    // The settings drop-down by Enter, and each of its entries by Enter:
    // [entry, the dialog it opens, the command that dialog sends or null].
    const entries = [['#menu a.open-dashboard', '#dashboard', 'MPD_API_GET_DASHBOARD'],
                     ['#menu a.open-settings', '#settings', 'MPD_API_GET_MPDHOST'],
                     ['#menu a[data-icon="build"]', '#plugin-form', null]];
    for (const [entry, dialog, command] of entries) {
      await page.focus('body');
      await tabTo(page, 'a.dropdown-toggle[title="Settings"]');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#menu', { state: 'visible' });
      await tabTo(page, entry);
      const sentBefore = page.sent.length;
      await page.keyboard.press('Enter');
      await shown(page, dialog);
      if (command) await waitSent(page, command, { from: sentBefore });
      await page.keyboard.press('Escape');
      await page.waitForSelector(dialog, { state: 'hidden' });
    }

    // Reboot, from a menu entry as a user script adds it: the dialog's OK
    // by Tab and Enter.
    await page.evaluate(() => $('#menu').append(
      '<li><a href="#" class="user-reboot" data-toggle="modal" data-target="#reboot-confirm">REBOOT</a></li>'));
    await page.focus('body');
    await tabTo(page, 'a.dropdown-toggle[title="Settings"]');
    await page.keyboard.press('Enter');
    await tabTo(page, '#menu a.user-reboot');
    await page.keyboard.press('Enter');
    await shown(page, '#reboot-confirm');
    await tabTo(page, '#reboot-confirm .btn-danger');
    const sentBefore = page.sent.length;
    await page.keyboard.press('Enter');
    await waitSent(page, 'SYSTEM_REBOOT', { from: sentBefore });
    // None of these links was taken by the router for a route of its own.
    assert.equal(page.url().split('#')[1], '/0');
  });

  test('Tab reaches the player buttons and sliders; arrows move a slider and send', async () => {
    const page = await openPage();
    await queueShown(page);
    await panel.world.mpc('play', '6');   // the ten-minute song
    await panel.world.mpc('pause');
    await waitFor(() => page.evaluate(() => current_song.totalTime === 600), { what: 'the long song' });
    await page.focus('body');

    await tabTo(page, '#cover-btn-group .btn-play');
    assert.notEqual(await focusOutline(page), 'none', 'play button shows its focus');
    let from = page.sent.length;
    await page.keyboard.press('Space');
    await waitSent(page, 'MPD_API_SET_PLAY', { from });
    await sleep(300);
    assert.deepEqual(page.sent.slice(from).filter((t) => /SET_P(LAY|AUSE)/.test(t)), ['MPD_API_SET_PLAY'],
                     'the button ran once, the shortcut not at all');
    assert.ok(await page.evaluate(() => document.activeElement.matches('#cover-btn-group .btn-play')),
              'the focus stays on the button');

    await tabTo(page, '#cover-panel .seekbar [role="slider"]', { shift: true });
    assert.equal(await page.getAttribute('#cover-panel .seekbar [role="slider"]', 'aria-label'),
                 'Position in the song');
    assert.notEqual(await focusOutline(page), 'none', 'slider shows its focus');
    const now = Number(await page.getAttribute('#cover-panel .seekbar [role="slider"]', 'aria-valuenow'));
    from = page.sent.length;
    await page.keyboard.press('ArrowRight');
    const seek = await waitSent(page, (t) => t.startsWith('MPD_API_SET_SEEK,'), { from });
    const id = await page.evaluate(() => current_song.currentSongId);
    assert.equal(seek, `MPD_API_SET_SEEK,${id},${Math.ceil((now + 1) / 100 * 600)}`);
    await page.keyboard.press('End');
    await waitSent(page, `MPD_API_SET_SEEK,${id},600`, { from });
    // The arrow moved the slider, not the song: no next or previous.
    assert.ok(!page.sent.slice(from).some((t) => t === 'MPD_API_SET_NEXT' || t === 'MPD_API_SET_PREV'));

    // The volume slider in its drop-down.
    await page.focus('body');
    await tabTo(page, 'a.dropdown-toggle[title="Volume"]');
    await page.keyboard.press('Enter');
    await tabTo(page, '.volume-menu [role="slider"]');
    const volume = Number(await page.getAttribute('.volume-menu [role="slider"]', 'aria-valuenow'));
    from = page.sent.length;
    await page.keyboard.press('ArrowLeft');
    await waitSent(page, `MPD_API_SET_VOLUME,${volume - 1}`, { from });
    await panel.world.mpc('stop');
  });

  test('rows and their actions work from the keyboard', async () => {
    const page = await openPage();
    await queueShown(page);
    await page.focus('body');
    await tabTo(page, '#music-table tr[trackid]');
    const id = await page.evaluate(() => document.activeElement.getAttribute('trackid'));
    const from = page.sent.length;
    await page.keyboard.press('Enter');
    await waitSent(page, `MPD_API_PLAY_TRACK,${id}`, { from });
    // The album header's toggle folds its group.
    await page.focus('#music-table tr.alb-text .album-toggle');
    await page.keyboard.press('Space');
    assert.equal(await page.getAttribute('#music-table tr.alb-text .album-toggle', 'aria-expanded'), 'false');
    assert.equal((await tableRows(page)).length, 6);
    await panel.world.mpc('stop');
  });

  test('a dialog opened from a row\'s menu gives the focus back to the row once closed', async () => {
    const page = await openPage({ hash: '#/search/Ada%20Lane' });
    const more = '#music-table tr.song:nth-child(4) .row-more';
    await page.waitForSelector(more);
    await page.focus(more);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.row-menu a:text-is("Add to playlist")');
    await page.focus('.row-menu a:text-is("Add to playlist")');
    await page.keyboard.press('Enter');
    await shown(page, '#add-to-playlist');
    await page.keyboard.press('Escape');
    await waitFor(() => page.evaluate((sel) => document.activeElement === document.querySelector(sel), more),
                  { what: 'the focus back on the row\'s button' });
    // a dialog opened through another (save, then the replace question)
    // gives it back to the first one's opener
    await page.focus('#queue-tools .open-savequeue');
    await page.keyboard.press('Enter');
    await shown(page, '#savequeue');
    await page.fill('#playlistname', 'Favourites');
    await page.keyboard.press('Enter');
    await shown(page, '#confirm-destroy');
    await page.keyboard.press('Escape');
    await waitFor(() => page.evaluate(() => document.activeElement === document.querySelector('#queue-tools .open-savequeue')),
                  { what: 'the focus back on Save queue' });
  });
});

describe('faults a user met', () => {
  test('the brand link loads the page afresh', async () => {
    const page = await openPage();
    await queueShown(page);
    await page.evaluate(() => { window.loaded_before = true; });
    await page.click('.navbar-brand');
    await waitFor(() => page.evaluate(() => window.loaded_before === undefined).catch(() => false),
                  { what: 'a fresh page' });
    await waitFor(() => page.url().endsWith('/#/0'), { what: 'the first queue page' });
  });

  test('a NAS set-up whose log ends "failed" gives the page back and says so', async () => {
    await panel.device.setNasResult('failed');
    try {
      const page = await openPage();
      await menuEntry(page, 'SETTINGS');
      await shown(page, '#settings');
      await waitFor(async () => (await page.inputValue('#mpdnas')) !== '', { what: 'mpdhost' });
      await page.click('#settings .btn-primary');
      await shown(page, '#nas-progress');
      await waitNotification(page, 'NAS Setting failed');
      assert.ok((await page.$$eval('.modal-footer button', (bs) => bs.every((b) => !b.disabled))),
                'footer buttons enabled again');
      assert.ok(await page.$$eval('#nav_links .setting-icon', (es) => es.every((e) => !e.classList.contains('gly-spin'))),
                'spinning stopped');
      assert.ok(!(await notifications(page)).some((t) => t.includes('complete')));
      const polls = () => page.responses.filter((r) => r.url.includes('/RAM/.nas_setting.log')).length;
      const n = polls();
      await sleep(600);
      assert.equal(polls(), n, 'the poll stopped');
    } finally {
      await panel.device.setNasResult('succeeded');
    }
  });

  test('a page opened in the library goes to the queue at the first click of the queue button', async () => {
    const page = await openPage({ hash: '#/browse/0/albums' });
    await waitFor(async () => (await page.$$('#music-table tr.dir')).length >= 2, { what: 'albums listing' });
    assert.ok(await page.$eval('#queue-icon', (e) => e.classList.contains('glyphicon-list')));
    await page.click('#queue-button');
    await queueShown(page);
    assert.equal(page.url().split('#')[1], '/0');
    // ... and the next click returns to where the page was opened.
    await page.click('#queue-button');
    await waitFor(() => page.url().endsWith('#/browse/0/albums'), { what: 'back in the library' });
  });

  test('a directory that MPD refuses is reported, and the next click still works', async () => {
    const page = await openPage({ hash: '#/browse/0/no/such/dir' });
    await waitNotification(page, 'No such directory');
    const from = page.sent.length;
    await page.evaluate(() => { location.hash = '#/browse/0/albums'; });
    await waitSent(page, 'MPD_API_GET_BROWSE,0,albums', { from });
    await waitFor(async () => (await page.$$('#music-table tr.dir')).length >= 2,
                  { what: 'the listing asked for right after' });
  });

  test('the search view drops the breadcrumb and the pager of the last directory', async () => {
    const page = await openPage({ hash: '#/browse/0/many' });
    await page.waitForSelector('#next:not(.hide) a', { timeout: WAIT_MS });
    await page.click('#next a');
    await page.waitForSelector('#prev:not(.hide) a', { timeout: WAIT_MS });
    await page.evaluate(() => { location.hash = '#/search/Dawn'; });
    await waitFor(async () => (await tableRows(page)).some((r) => r[1] === 'Dawn'), { what: 'search results' });
    await sleep(500);
    assert.equal(await page.isVisible('#breadcrump'), false);
    assert.equal(await page.isVisible('#next'), false);
    assert.equal(await page.isVisible('#prev'), false);
  });

  // Notifications shown and not closing (those closing fade out a moment).
  const standing = (page) => page.$$eval('[data-notify="container"]:not(.fadeOutUp) [data-notify="message"]',
                                          (els) => els.map((e) => e.textContent));

  test('on a wide screen three notifications at most, oldest first out, no twin', async () => {
    const page = await openPage();
    await page.evaluate(() => { for (const t of ['one', 'two', 'two', 'three', 'four']) notify(t); });
    assert.deepEqual((await standing(page)).sort(), ['four', 'three', 'two'].sort());
  });

  test('on a phone one notification at the top, cut to two lines, clear of the player buttons', async () => {
    const page = await openPage({ width: 390, height: 844, isMobile: true });
    await queueShown(page);
    await page.evaluate(() => {
      for (const t of ['one', 'two', 'three']) notify(t);
      notify('x'.repeat(300), 'danger');
      notify('A long album name '.repeat(30));
    });
    assert.deepEqual(await standing(page), ['A long album name '.repeat(30)]);
    await sleep(1200); // the closing fades
    const box = await page.evaluate(() => {
      const el = document.querySelector('[data-notify="container"]');
      const msg = el.querySelector('[data-notify="message"]');
      const r = el.getBoundingClientRect();
      const rect = (sel) => { const b = document.querySelector(sel).getBoundingClientRect(); return { top: b.top, bottom: b.bottom }; };
      return { top: r.top, bottom: r.bottom, right: r.right, width: innerWidth, scroll: el.scrollWidth,
               client: el.clientWidth, lines: msg.getBoundingClientRect().height / parseFloat(getComputedStyle(msg).lineHeight),
               nav: rect('.navbar').bottom, buttons: rect('#cover-btn-group'), seek: rect('#carousel-0 .seekbar') };
    });
    assert.ok(box.top >= box.nav, `under the navigation bar: ${JSON.stringify(box)}`);
    assert.ok(box.lines <= 2.05, `two lines at most: ${JSON.stringify(box)}`);
    assert.ok(box.bottom <= box.buttons.top && box.bottom <= box.seek.top, `clear of the controls: ${JSON.stringify(box)}`);
    assert.ok(box.right <= box.width && box.scroll <= box.client, `inside the window: ${JSON.stringify(box)}`);
  });

  for (const [width, height, isMobile] of [[1280, 800, false], [390, 844, true]]) {
    test(`at ${width}x${height} the page does not scroll and the pager is in sight`, async () => {
      const page = await openPage({ width, height, isMobile });
      await queueShown(page);
      await page.evaluate(() => $('#next, #prev').removeClass('hide'));
      const m = await page.evaluate(() => ({
        next: document.querySelector('#next a').getBoundingClientRect().bottom,
        view: document.documentElement.clientHeight,
        page: document.documentElement.scrollHeight,
      }));
      assert.ok(m.next <= m.view, `Next inside the window: ${JSON.stringify(m)}`);
      assert.ok(m.page <= m.view, `no page scroll: ${JSON.stringify(m)}`);
    });
  }

  test('a phone navbar with three plug-ins keeps every icon 44 px wide and reachable', async () => {
    const page = await openPage({ width: 390, height: 844, isMobile: true });
    await page.route('**/p/attach*', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify([
      { menu: 'A', icon: 'build', path: 'a' }, { menu: 'B', icon: 'star', path: 'b' },
      { menu: 'C', icon: 'radio', path: 'c' }]) }));
    await page.evaluate(() => plugin_init());
    await waitFor(() => page.$$eval('#nav_links .material-icons', (es) => es.length === 3), { what: 'three icons' });
    // The bar scrolls sideways when the icons do not fit beside the brand.
    const m = await page.evaluate(() => {
      const nav = document.querySelector('#nav_links');
      const links = [...nav.querySelectorAll('.material-icons')].map((e) => e.parentElement);
      links[links.length - 1].scrollIntoView({ inline: 'end' });
      const last = links[links.length - 1].getBoundingClientRect();
      return { widths: links.map((l) => l.getBoundingClientRect().width), lastRight: last.right,
               navRight: nav.getBoundingClientRect().right, window: innerWidth };
    });
    assert.ok(m.widths.every((w) => w >= 44), `44 px each: ${JSON.stringify(m)}`);
    assert.ok(m.lastRight <= m.navRight + 0.5 && m.lastRight <= m.window, `last icon whole: ${JSON.stringify(m)}`);
  });
});
