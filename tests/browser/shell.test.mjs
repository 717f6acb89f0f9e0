// The page's shell against the real server: first load and routing, the
// assets it loads, reconnecting after a server restart, the layout rule,
// and screenshots of both slides at a phone and a desktop size.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { writeFile, rm } from 'node:fs/promises';
import { REPO, animationsDone, lastFrames, startWorld, waitFor, waitNotification, notifications, tableRows, screenshot, sleep } from './harness.mjs';

// Pictures that the cover layers look for (the song's own through kelp,
// the others in the document root); their absence is expected (the
// placeholder layer then shows).
const COVER_LAYER = /\/RAM\/cover-art\.jpg|\/albumart\?uri=|\/[Ff]older\.jpg|%20-%20[^/]*\.jpg/;

const QUEUE = ['albums/Aurora', 'albums/Basalt', 'long'];
let world;
before(async () => {
  world = await startWorld();
  await world.setQueue(QUEUE);
});
after(async () => { if (world) await world.stop(); });

async function queueShown(page) {
  return waitFor(async () => {
    const rows = await tableRows(page);
    return rows.length === 9 ? rows : null;
  }, { what: 'the queue page' });
}

describe('first load', () => {
  test('"/" opens the first queue page, grouped by album', async () => {
    const page = await world.newPage();
    await waitFor(() => page.url().endsWith('/#/0'), { what: 'redirect to #/0' });
    await waitNotification(page, 'Connected to kelp');
    const rows = await queueShown(page);
    assert.deepEqual(rows.map((r) => r.slice(0, 4)), [
      ['', 'Aurora', '', ''],
      ['1', 'Dawn', 'Ada Lane', '0:03'],
      ['2', 'Noon', 'Ada Lane', '0:03'],
      ['3', 'Dusk', 'Ada Lane', '0:03'],
      ['', 'Basalt', '', ''],
      ['4', 'Stone', 'Bo Ruiz', '0:02'],
      ['5', 'Sand', 'Bo Ruiz', '0:02'],
      ['', 'Long Player', '', ''],
      ['6', 'Steady Tone', 'Ada Lane', '10:00'],
    ]);
    // The album headers carry the bounds of their groups.
    const ids = await page.$$eval('#music-table tr.alb-text .album-toggle .glyphicon', (els) => els.map((e) => e.id));
    assert.deepEqual(ids, ['0-3', '3-5', '5-6']);
    assert.ok(page.sent.includes('MPD_API_GET_OUTPUTS'));
    assert.ok(page.sent.includes('MPD_API_GET_QUEUE,0'));
  });

  test('every asset loads with status 200 and the console stays clean', async () => {
    const page = await world.newPage();
    await queueShown(page);
    await page.waitForLoadState('load');
    await sleep(1500); // a few state messages
    const origin = new URL(world.url).origin;
    const own = page.responses.filter((r) => r.url.startsWith(origin));
    const failed = own.filter((r) => r.status !== 200 && !COVER_LAYER.test(r.url));
    assert.deepEqual(failed, []);
    const loaded = new Set(own.filter((r) => r.status === 200).map((r) => new URL(r.url).pathname));
    for (const asset of ['/', '/css/bootstrap.css', '/css/bootstrap-theme.css', '/css/animate.css',
      '/css/mpd.css', '/css/theme.css', '/css/phone.css', '/js/modernizr-custom.js', '/js/jquery-1.10.2.min.js',
      '/js/jquery.cookie.js', '/js/bootstrap.min.js', '/js/bootstrap-notify.js', '/js/bootstrap-slider.js',
      '/js/sammy.js', '/js/hammer.min.js', '/js/multifilter.js', '/js/cover-art.js', '/js/mpd.js', '/js/phone.js',
      '/js/controls.js', '/js/row-actions.js', '/js/search-field.js', '/js/playlists.js', '/css/views.css',
      '/js/library-views.js', '/css/library.css',
      '/fonts/glyphicons-halflings-regular.woff', '/assets/no-image0-128.jpg', '/assets/no-image0.jpg', '/plugins/skin.css']) {
      assert.ok(loaded.has(asset), `${asset} loaded`);
    }
    // The dashboard's chart library and the plug-ins' icon font wait until
    // they are needed.
    for (const later of ['/js/Chart.bundle.min.js', '/fonts/material-icons.woff2']) {
      assert.ok(!loaded.has(later), `${later} not loaded yet`);
    }
    const skin = own.find((r) => new URL(r.url).pathname === '/plugins/skin.css');
    assert.match(new URL(skin.url).search, /^\?ver=\d{13}$/);
    assert.deepEqual(page.errors, []);
    const consoleErrors = page.consoleErrors.filter((e) => !COVER_LAYER.test(e.url));
    assert.deepEqual(consoleErrors, []);
  });

  test('a page opened at a browse location requests that directory once connected', async () => {
    const page = await world.newPage({ hash: '#/browse/0/' });
    await waitFor(async () => (await page.$$('#music-table tr.dir')).length > 3, { what: 'root listing' });
    assert.equal(page.sent.filter((t) => t.startsWith('MPD_API_GET_BROWSE')).join('|'), 'MPD_API_GET_BROWSE,0,/');
    assert.equal(page.url().split('#')[1], '/browse/0/');
  });
});

describe('server messages', () => {
  test('empty frames and types the page has no handler for change nothing; raw line breaks survive', async () => {
    const page = await world.newPage();
    const before = await queueShown(page);
    // Frames handed to the page's own socket, as if the server had sent them.
    const deliver = (frames) => page.evaluate((texts) => {
      for (const data of texts) socket.dispatchEvent(new MessageEvent('message', { data }));
    }, frames);
    await deliver(['', 'not json', '{"type":"no_such_type","data":1}', '{"data":1}',
      '{"type":"__proto__"}', '{"type":"toString"}', '{"type":"constructor"}', '{"type":"hasOwnProperty"}',
      '{"type":["queue"],"data":[]}']);
    assert.deepEqual(await tableRows(page), before);
    assert.deepEqual(page.errors, []);
    await deliver(['{"type":"error","data":"first line\nsecond line"}']);
    await waitNotification(page, 'first line\nsecond line');
  });
});

describe('server restart', () => {
  test('the page reports the loss, reconnects about 6 s later and keeps its view', async () => {
    // The page's sockets as its own clock saw them open and close: the
    // retry is timed by the page, whatever the machine's load does to the
    // restart and to this test.
    const page = await world.newPage({
      hash: '#/browse/0/albums',
      beforeLoad: () => {
        window.__sockets = [];
        window.WebSocket = class extends window.WebSocket {
          constructor(...args) {
            super(...args);
            const times = { opened: performance.now(), closed: null };
            window.__sockets.push(times);
            this.addEventListener('close', () => { times.closed = performance.now(); });
          }
        };
      },
    });
    await waitFor(async () => (await tableRows(page)).length === 3, { what: 'albums listing' });
    const browseRequests = () => page.sent.filter((t) => t.startsWith('MPD_API_GET_BROWSE')).length;
    assert.equal(browseRequests(), 1);

    await world.restartKelp();
    await waitNotification(page, 'Connection to kelp lost, retrying');
    const lost = (await notifications(page)).filter((t) => t === 'Connection to kelp lost, retrying ');
    assert.equal(lost.length, 1, 'one notification, trailing blank included');

    const sockets = await waitFor(() => page.evaluate(() => window.__sockets.length >= 2 && window.__sockets),
                                  { what: 'the page trying again' });
    const delay = sockets[1].opened - sockets[0].closed;
    assert.ok(delay > 4500 && delay < 9000, `tried again after ${Math.round(delay)} ms`);
    // Connected again: the page asks for its outputs once more, and says so
    // (a "Connected to kelp" still open from the first visit stands for both).
    await waitFor(() => page.sent.filter((t) => t === 'MPD_API_GET_OUTPUTS').length === 2, { what: 'reconnect' })
      .catch(async (e) => {
        throw new Error(`${e.message}; sockets ${JSON.stringify(await page.evaluate(() => window.__sockets))}; ${lastFrames(page)}`);
      });
    await waitNotification(page, 'Connected to kelp');

    // Same location, same rows; the folder shown is asked for once more.
    assert.equal(page.url().split('#')[1], '/browse/0/albums');
    assert.equal((await tableRows(page)).length, 3);
    await sleep(1500);
    assert.equal(browseRequests(), 2);
    assert.equal(page.sent.filter((t) => t === 'MPD_API_GET_OUTPUTS').length, 2);
  });

  // What a table view shows may have changed while the page was away: the
  // view is asked for again, and the table stays where the user was.
  const playlistFile = (name) => path.join(world.dir, 'mpd', 'playlists', `${name}.m3u`);
  const longList = Array.from({ length: 60 }, () => 'albums/Basalt/01 Stone.flac');
  const views = [
    { hash: '#/browse/0/many', asks: 'MPD_API_GET_BROWSE,0,many', more: 0 },
    { hash: '#/search/Manifold', asks: 'MPD_API_SEARCH,Manifold', more: 0 },
    { hash: '#/playlist/0/away', asks: 'MPD_API_PLAYLIST_SONGS,', more: 1,
      change: () => writeFile(playlistFile('away'), [...longList, 'albums/Aurora/01 Dawn.flac'].join('\n') + '\n') },
    { hash: '#/playlists', asks: 'MPD_API_PLAYLISTS,', more: 1,
      change: () => writeFile(playlistFile('away 40'), 'albums/Aurora/01 Dawn.flac\n') },
  ];
  for (const view of views) {
    test(`a reconnect asks for ${view.hash} again and keeps its place`, async () => {
      await writeFile(playlistFile('away'), longList.join('\n') + '\n');
      for (let i = 0; i < 40; i++) await writeFile(playlistFile(`away ${String(i).padStart(2, '0')}`), 'odd/quote.flac\n');
      try {
        const page = await world.newPage({ height: 500, hash: view.hash });
        const rows = () => page.$$eval('#music-table > tr:not(.table-note)', (r) => r.length);
        await waitFor(async () => (await rows()) > 30 && (await page.getAttribute('#music-table', 'data-drawing')) === null,
                      { what: 'the view drawn' })
          .catch((e) => { throw new Error(`${e.message}; ${lastFrames(page)}`); });
        const before = await rows();
        await page.$eval('#music-table', (b) => { b.scrollTop = 400; });
        const asked = () => page.sent.filter((t) => t.startsWith(view.asks)).length;
        const n = asked();
        await page.evaluate(() => socket.close());
        await waitFor(() => page.evaluate(() => reconnect_timer !== null), { what: 'the connection lost' });
        if (view.change) await view.change();
        await page.evaluate(() => reconnect_now());
        await waitFor(() => asked() === n + 1, { what: `${view.asks} asked again` })
          .catch((e) => { throw new Error(`${e.message}; ${JSON.stringify(page.received.filter((t) => !/"(state|outputs)"/.test(t)).map((t) => t.slice(0, 200)))}`); });
        await waitFor(async () => (await rows()) === before + view.more, { what: `${before + view.more} rows, as MPD has it` })
          .catch(async (e) => { throw new Error(`${e.message}; ${await rows()} shown`); });
        assert.equal(await page.$eval('#music-table', (b) => b.scrollTop), 400, 'the place kept');
        assert.equal(page.url().split('#')[1], view.hash.slice(1));
      } finally {
        await rm(playlistFile('away'), { force: true });
        for (let i = 0; i <= 40; i++) await rm(playlistFile(`away ${String(i).padStart(2, '0')}`), { force: true });
      }
    });
  }
});

describe('MPD back after an outage', () => {
  test('the playlist shown is asked for again and shows what changed meanwhile', async () => {
    const sandbox = (...args) => new Promise((resolve, reject) => {
      execFile(path.join(REPO, 'tools', 'mpd_sandbox.sh'), args, { timeout: 60000 }, (e, out) => (e ? reject(e) : resolve(out)));
    });
    const mpdDir = path.join(world.dir, 'mpd');
    const file = path.join(mpdDir, 'playlists', 'outage.m3u');
    await writeFile(file, 'albums/Aurora/01 Dawn.flac\n');
    try {
      const page = await world.newPage({ hash: '#/playlist/0/outage' });
      const rows = () => page.$$eval('#music-table tr.playlist-entry', (r) => r.length);
      await waitFor(async () => (await rows()) === 1, { what: 'the playlist' });
      // MPD starts again with an empty queue: the suite's is put back.
      await sandbox('stop', mpdDir);
      try {
        await waitFor(() => page.received.includes('{"type":"disconnected"}'), { what: 'MPD gone' });
        await writeFile(file, 'albums/Aurora/01 Dawn.flac\nalbums/Aurora/02 Noon.flac\n');
      } finally {
        await sandbox('start', mpdDir, '--port', String(world.mpdPort));
        await world.setQueue(QUEUE);
      }
      await waitFor(async () => (await rows()) === 2, { what: 'the playlist as MPD has it now' })
        .catch((e) => { throw new Error(`${e.message}; ${lastFrames(page)}`); });
    } finally {
      await rm(file, { force: true });
    }
  });
});

describe('gestures', () => {
  test('a swipe moves between the slides; reaching the player while browsing restores the queue', async () => {
    const page = await world.newPage();
    await queueShown(page);
    await page.click('#queue-button');
    await waitFor(async () => (await page.$$('#music-table tr.dir')).length > 3, { what: 'library' });
    assert.ok(await page.$eval('#queue-icon', (e) => e.classList.contains('glyphicon-list')));

    const swipe = async (dx) => {
      const box = await page.locator('#carousel-example-generic').boundingBox();
      const x = box.x + box.width / 2, y = box.y + 120;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + dx, y, { steps: 4 });
      await page.mouse.up();
    };
    await swipe(-300);
    await waitFor(() => page.$eval('#carousel-1', (e) => e.classList.contains('active')), { what: 'player slide' });
    await queueShown(page);
    assert.equal(page.url().split('#')[1], '/0');
    assert.ok(await page.$eval('#queue-icon', (e) => e.classList.contains('glyphicon-plus-sign')));
    await sleep(700); // the slide's transition
    await animationsDone(page);
    await swipe(300);
    await waitFor(() => page.$eval('#carousel-0', (e) => e.classList.contains('active')), { what: 'queue slide' });
  });
});

describe('layout rule', () => {
  test('table height follows the window; the player buttons move up below 580 px', async () => {
    const page = await world.newPage({ width: 800, height: 500 });
    await queueShown(page);
    const measure = () => page.evaluate(() => {
      const b = document.getElementById('player-buttonset');
      return { table: document.getElementById('music-table').getBoundingClientRect().height,
               top: b.style.marginTop, bottom: b.style.marginBottom, opacity: b.style.opacity };
    });
    assert.deepEqual(await measure(), { table: 175, top: '-50px', bottom: '30px', opacity: '0.9' });
    await page.setViewportSize({ width: 800, height: 580 });
    await waitFor(async () => (await measure()).table === 255, { what: 'resize' });
    assert.deepEqual(await measure(), { table: 255, top: '20px', bottom: '10px', opacity: '1' });
  });
});

describe('browse layout', () => {
  // the boxes a and b share pixels
  const overlap = (a, b) => a.top < b.bottom && b.top < a.bottom && a.left < b.right && b.left < a.right;

  for (const [width, height, isMobile] of [[390, 844, true], [1280, 800, false]]) {
    test(`at ${width} px the breadcrumb sits clear of the buttons and the song's texts`, async () => {
      await world.mpc('play', '6');
      const page = await world.newPage({ width, height, isMobile, hash: '#/browse/0/albums/Aurora' });
      await waitFor(async () => (await tableRows(page)).length === 3, { what: 'Aurora listing' });
      await waitFor(() => page.$eval('#carousel-0 .currenttrack', (e) => e.textContent.trim() === 'Steady Tone'),
                    { what: 'current song' });
      await sleep(500); // the breadcrumb's and the buttons' slides
      await animationsDone(page);
      const box = await page.evaluate(() => {
        const r = (sel) => {
          const b = document.querySelector(sel).getBoundingClientRect();
          return { top: b.top, bottom: b.bottom, left: b.left, right: b.right };
        };
        return { crumb: r('#breadcrump'), buttons: r('#cover-btn-group'), panel: r('#cover-panel'),
                 title: r('#carousel-0 .currenttrack'), album: r('#carousel-0 .album'), artist: r('#carousel-0 .artist'),
                 counter: r('#carousel-0 .counter'), seek: r('#carousel-0 .seekbar .slider-knob') };
      });
      for (const name of ['title', 'album', 'artist', 'counter', 'seek', 'buttons']) {
        assert.ok(!overlap(box.crumb, box[name]), `breadcrumb clear of ${name}: ${JSON.stringify(box)}`);
      }
      for (const name of ['title', 'album', 'artist', 'counter', 'seek']) {
        assert.ok(!overlap(box.buttons, box[name]), `buttons clear of ${name}: ${JSON.stringify(box)}`);
      }
      assert.ok(box.crumb.bottom <= box.panel.bottom, 'breadcrumb inside the panel');
      await world.mpc('stop');
    });
  }

  test('back to the library while the breadcrumb is still leaving brings it back in place', async () => {
    const page = await world.newPage();
    await queueShown(page);
    await page.click('#queue-button');
    await waitFor(async () => (await page.$$('#music-table tr.dir')).length > 3, { what: 'library' });
    await sleep(500);
    await page.click('#queue-button');
    await waitFor(() => page.url().endsWith('#/0'), { what: 'queue location' });
    await page.click('#queue-button'); // within the breadcrumb's 400 ms exit
    await waitFor(() => page.url().endsWith('#/browse/0/'), { what: 'library location' });
    await sleep(600);
    await animationsDone(page);
    const crumb = await page.evaluate(() => {
      const c = document.getElementById('breadcrump');
      const b = c.getBoundingClientRect(), p = document.getElementById('cover-panel').getBoundingClientRect();
      return { shown: $(c).is(':visible'), top: c.style.top, inside: b.bottom <= p.bottom };
    });
    assert.deepEqual(crumb, { shown: true, top: '0px', inside: true });
  });
});

describe('screenshots', () => {
  for (const [name, width, height, isMobile] of [['phone', 390, 844, true], ['desktop', 1280, 800, false]]) {
    test(`queue and player slides at ${name} size`, async () => {
      await world.mpc('play', '6');
      const page = await world.newPage({ width, height, isMobile });
      await queueShown(page);
      await waitFor(() => page.$eval('#carousel-0 .currenttrack', (e) => e.textContent.trim() === 'Steady Tone'),
                    { what: 'current song' });
      await sleep(1200);
      await page.evaluate(() => $('[data-notify="container"]').remove());
      await screenshot(page, `queue-${name}`);
      await page.evaluate(() => $('#carousel-example-generic').carousel(1));
      await waitFor(() => page.$eval('#carousel-1', (e) => e.classList.contains('active')), { what: 'slide 1' });
      await sleep(800);
      await screenshot(page, `player-${name}`);
      await world.mpc('stop');
    });
  }
});
