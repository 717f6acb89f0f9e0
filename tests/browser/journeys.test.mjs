// What a user reaches for, tried at a phone's and a desktop's size against
// the real server and MPD: the search field and playing its results, one
// tap on an album folder, the row menu, the stored playlists (saved,
// opened, renamed, deleted), reordering the queue by drag
// and by keyboard, play next, the output switches, stop, consume and
// crossfade, clearing the queue (after a question) and the queue tools.
// Each effect is read back from MPD with mpc.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT_MS, startWorld, waitFor, waitSent, tableTitles as titles, hashOf, rowsAre, queueListed, sleep } from './harness.mjs';
import { shown, hidden } from './device_fixture.mjs';

let world;
before(async () => { world = await startWorld(); });
after(async () => { if (world) await world.stop(); });

const SIZES = [
  ['phone', { width: 390, height: 844, isMobile: true }],
  ['desktop', { width: 1280, height: 800 }],
];

// The queue view once every listing it asked for is drawn: rows replaced
// later would take the focus with them. The page may show a move before
// the push of the changed queue (after index `since` of its messages) has
// made it ask for the queue again: on a busy machine that push comes late.
async function redrawn(page, want, since) {
  await waitFor(() => page.received.slice(since).includes('{"type":"update_queue"}'), { what: 'the changed queue pushed' });
  await rowsAre(page, want, 'redrawn');
  await waitFor(() => page.received.filter((t) => t.startsWith('{"type":"queue"')).length ===
    page.sent.filter((t) => t.startsWith('MPD_API_GET_QUEUE,')).length, { what: 'queue listings answered' });
  await sleep(200);
}

async function queueTitles() {
  return (await world.mpc('playlist', '-f', '%title%')).split('\n').filter(Boolean);
}

async function queueLength() {
  return (await world.mpc('playlist', '-f', '%file%')).split('\n').filter(Boolean).length;
}

async function queueIs(want, what = 'MPD queue') {
  let seen;
  return waitFor(async () => JSON.stringify(seen = await queueTitles()) === JSON.stringify(want),
                 { what: `${what} ${JSON.stringify(want)}` })
    .catch((e) => { throw new Error(`${e.message}; MPD has: ${JSON.stringify(seen)}`); });
}

// The first "state" the page got since index `from` of its messages that
// says MPD plays. The library's songs last 3 s: MPD asked later may have
// played one to its end already, but kelp pushed the state as play began.
function playingSince(page, from) {
  return waitFor(() => page.received.slice(from)
    .find((t) => t.startsWith('{"type":"state"') && t.includes('"state":2,')), { what: 'MPD playing' });
}

// A queue page with the queue drawn for good.
async function queuePage(size, paths) {
  await world.setQueue(paths);
  const page = await world.newPage(size);
  await queueListed(page);
  return page;
}

async function toPlayerSlide(page) {
  await page.click('.right.carousel-control');
  await page.waitForSelector('#carousel-1.active', { timeout: WAIT_MS });
  await waitFor(() => page.evaluate(() => $('#carousel-example-generic .item.next, .item.prev').length === 0),
                { what: 'slide settled' });
}

const AURORA_BASALT = ['Dawn', 'Noon', 'Dusk', 'Stone', 'Sand'];

for (const [sizeName, size] of SIZES) {
  describe(`at ${sizeName} size`, () => {
    test('the search field searches all tags after a pause, one tag on Enter', async () => {
      const page = await world.newPage(size);
      await queueListed(page);
      if (sizeName === 'phone') {
        assert.equal(await page.isVisible('#search-text'), false, 'the field waits behind its icon');
        await page.getByRole('button', { name: 'Search', exact: true }).click();
      }
      await page.waitForSelector('#search-text', { state: 'visible' });
      const from = page.sent.length;
      await page.locator('#search-text').pressSequentially('D');
      await sleep(500);
      assert.deepEqual(page.sent.slice(from).filter((t) => t.startsWith('MPD_API_SEARCH')), [], 'one character waits');
      await page.locator('#search-text').pressSequentially('aw');
      await waitSent(page, 'MPD_API_SEARCH,Daw', { from });
      assert.equal(hashOf(page), '/search/Daw');
      await rowsAre(page, ['Dawn'], 'results');
      assert.equal(page.sent.slice(from).filter((t) => t.startsWith('MPD_API_SEARCH')).length, 1, 'one search for the pause');

      // one tag, sent on Enter at once
      await page.fill('#search-text', 'Bo Ruiz');
      await page.selectOption('#search-scope', { label: 'Artist' });
      const enter = page.sent.length;
      await page.press('#search-text', 'Enter');
      await waitSent(page, 'MPD_API_SEARCH2,1,Bo Ruiz', { from: enter });
      await waitFor(async () => (await titles(page)).includes('Stone'), { what: 'artist results' });
      assert.ok(!(await titles(page)).includes('Dawn'));
      // on a phone each row names artist and album on its second line
      // (a row that a later slice replaces is read again: a detached cell has no computed style)
      const sub = await waitFor(() => page.locator('#music-table tr.song', { hasText: 'Stone' }).locator('td.col-title')
        .evaluate((td) => td.isConnected && getComputedStyle(td, '::after').content), { what: 'second line style' });
      assert.equal(sub, sizeName === 'phone' ? '"Bo Ruiz · Basalt"' : 'none');
      page.sent.length = 0;
      if (sizeName === 'phone') {
        assert.equal(await page.isVisible('#search-text'), false, 'Enter closes the bar on a phone');
        await page.getByRole('button', { name: 'Search', exact: true }).click();
      }
      await page.fill('#search-text', 'x+y');
      await page.press('#search-text', 'Enter');
      await waitSent(page, 'MPD_API_SEARCH2,1,x+y');
    });

    test('a search result plays from the field, and Play all plays them all', async () => {
      await world.setQueue(['long']);
      const page = await world.newPage(size);
      await queueListed(page);
      if (sizeName === 'phone') await page.getByRole('button', { name: 'Search', exact: true }).click();
      await page.fill('#search-text', 'Ada Lane');
      await page.press('#search-text', 'Enter');
      await waitFor(async () => (await titles(page)).includes('Noon'), { what: 'results' });
      const tapped = page.received.length;
      await page.locator('#music-table tr.song', { hasText: 'Noon' }).getByRole('button', { name: 'Play Noon' }).click();
      await waitSent(page, 'MPD_API_QUEUE_ADD,{"uri":"albums/Aurora/02 Noon.flac","mode":"replace"}');
      await queueIs(['Noon']);
      await playingSince(page, tapped);

      const results = (await titles(page)).length;
      await page.getByRole('button', { name: 'Play all' }).click();
      await waitSent(page, 'MPD_API_QUEUE_ADD,{"search":{"any":"Ada Lane"},"mode":"replace"}');
      await waitFor(async () => (await queueLength()) === results, { what: 'every result queued' });
      await page.getByRole('button', { name: 'Add all' }).click();
      await waitSent(page, 'MPD_API_QUEUE_ADD,{"search":{"any":"Ada Lane"},"mode":"add"}');
      await waitFor(async () => (await queueLength()) === 2 * results, { what: 'every result added' });
      await world.mpc('stop');
    });

    test('one tap plays an album folder; play next and add to playlist from a row menu', async () => {
      await world.setQueue(['long']);
      const page = await world.newPage({ ...size, hash: '#/browse/0/albums' });
      await rowsAre(page, ['Aurora', 'Basalt', 'Cirrus'], 'albums');
      const tapped = page.received.length;
      await page.locator('#music-table tr.dir', { hasText: 'Aurora' }).getByRole('button', { name: 'Play Aurora' }).click();
      await queueIs(['Dawn', 'Noon', 'Dusk']);
      assert.match(await playingSince(page, tapped), /"songpos": 0,/, 'playing from its first song');
      assert.equal(hashOf(page), '/browse/0/albums', 'the view stays');
      // paused, so that the current song stays where "next" is counted from
      await world.mpc('pause');
      await waitFor(async () => /\[paused\]/.test(await world.mpc('status')), { what: 'paused' });

      await page.locator('#music-table tr.dir', { hasText: 'Basalt' }).getByRole('button', { name: 'More for Basalt' }).click();
      const at = (await world.status()).songpos;   // Dawn, unless it ended first
      await page.getByRole('menuitem', { name: 'Play next' }).click();
      const album = ['Dawn', 'Noon', 'Dusk'];
      await queueIs([...album.slice(0, at + 1), 'Stone', 'Sand', ...album.slice(at + 1)]);

      const list = `row adds ${sizeName}`;
      await page.locator('#music-table tr.dir', { hasText: 'Cirrus' }).getByRole('button', { name: 'More for Cirrus' }).click();
      await page.getByRole('menuitem', { name: 'Add to playlist' }).click();
      await shown(page, '#add-to-playlist');
      await page.fill('#new-playlist-name', list);
      await page.click('#add-to-playlist .new-playlist-ok');
      await waitFor(async () => (await world.mpc('playlist', list).catch(() => '')).split('\n').filter(Boolean).length === 2,
                    { what: 'a new playlist with Cirrus' });
      await world.mpc('rm', list);
      await world.mpc('stop');
    });

    test('the queue saved, its playlist opened, renamed and deleted after asking', async () => {
      const page = await queuePage(size, ['albums/Basalt']);
      const name = `Mix, "${sizeName}" \\ ü`;
      const renamed = `${name} 2`;
      await page.evaluate(() => $('#savequeue').modal('show'));
      await shown(page, '#savequeue');
      await page.fill('#playlistname', name);
      await page.press('#playlistname', 'Enter');
      await waitFor(async () => (await world.mpc('lsplaylists')).split('\n').includes(name), { what: 'saved' });
      await hidden(page, '#savequeue');
      await waitFor(() => page.evaluate(() => $('.modal-backdrop').length === 0), { what: 'backdrop gone' });

      // saved again under the same name: it asks before replacing
      await world.setQueue(['albums/Cirrus']);
      const asked = page.received.length;
      await page.evaluate(() => $('#savequeue').modal('show'));
      await shown(page, '#savequeue');
      // The dialog asks for the playlists as it opens; only with their
      // answer does the page know that the name is taken.
      await waitFor(() => page.received.slice(asked).some((t) => t.startsWith('{"type":"playlists"')),
                    { what: 'the playlists known' });
      await page.fill('#playlistname', name);
      await page.click('#savequeue .modal-footer button:text-is("Save Queue")');
      await shown(page, '#confirm-destroy');
      assert.equal(await page.textContent('#confirm-destroy-ok'), 'Replace');
      await page.click('#confirm-destroy-ok');
      await waitFor(async () => (await world.mpc('playlist', '-f', '%file%', name)).includes('albums/Cirrus'), { what: 'replaced' });

      // the playlists view, from the queue tools
      if (sizeName === 'phone') {
        await page.getByRole('button', { name: /^Playlists, save queue/ }).click();
        await page.getByRole('menuitem', { name: 'Playlists' }).click();
      } else {
        await page.getByRole('button', { name: 'Playlists', exact: true }).click();
      }
      await waitFor(() => hashOf(page) === '/playlists', { what: 'playlists location' });
      await waitFor(async () => (await titles(page)).includes(name), { what: 'the playlist listed' });
      await page.locator('#music-table tr.stored-playlist', { hasText: name }).click();
      await rowsAre(page, ['Cloud', 'Rain'], 'the playlist open');

      await page.getByRole('button', { name: `Rename ${name}` }).click();
      await shown(page, '#rename-playlist');
      await page.fill('#rename-to', renamed);
      await page.press('#rename-to', 'Enter');
      await waitFor(async () => (await world.mpc('lsplaylists')).split('\n').includes(renamed), { what: 'renamed' });
      // (the listing before the rename shows the same rows)
      await waitFor(() => page.received.some((t) => t.startsWith('{"type":"playlist"') && JSON.parse(t).name === renamed),
                    { what: 'the renamed playlist listed' });
      await rowsAre(page, ['Cloud', 'Rain'], 'the renamed playlist open');
      await waitFor(() => page.evaluate(() => $('.modal-backdrop').length === 0), { what: 'backdrop gone' });

      // removing an entry
      await page.locator('#music-table tr', { hasText: 'Cloud' }).getByRole('button', { name: 'Remove Cloud from the playlist' }).click();
      await rowsAre(page, ['Rain'], 'one entry left');

      await page.getByRole('button', { name: `Delete ${renamed}` }).click();
      await shown(page, '#confirm-destroy');
      assert.equal(await page.textContent('#confirm-destroy-label'), 'Delete playlist');
      await page.click('#confirm-destroy .modal-footer button:text-is("Cancel")');
      await hidden(page, '#confirm-destroy');
      assert.ok((await world.mpc('lsplaylists')).split('\n').includes(renamed), 'Cancel keeps it');
      await waitFor(() => page.evaluate(() => $('.modal-backdrop').length === 0), { what: 'backdrop gone' });
      await page.getByRole('button', { name: `Delete ${renamed}` }).click();
      await shown(page, '#confirm-destroy');
      await page.click('#confirm-destroy-ok');
      await waitFor(async () => !(await world.mpc('lsplaylists')).split('\n').includes(renamed), { what: 'deleted' });
      await waitFor(() => hashOf(page) === '/playlists', { what: 'back to the playlists' });
      await waitFor(async () => !(await titles(page)).includes(renamed), { what: 'gone from the list' });
    });

    test('a queue row is dragged by its handle and moved with the keyboard', async () => {
      const page = await queuePage(size, ['albums/Aurora', 'albums/Basalt']);
      await rowsAre(page, ['Aurora', 'Dawn', 'Noon', 'Dusk', 'Basalt', 'Stone', 'Sand'], 'queue');

      // Sand, dragged onto the upper half of Noon, lands before it.
      const handle = page.locator('#music-table tr', { hasText: 'Sand' }).getByRole('button', { name: /^Move Sand/ });
      const target = await page.locator('#music-table tr', { hasText: 'Noon' }).boundingBox();
      const h = await handle.boundingBox();
      let at = page.received.length;
      await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
      await page.mouse.down();
      await page.mouse.move(h.x + h.width / 2, target.y + target.height / 2, { steps: 3 });
      await page.mouse.move(h.x + h.width / 2, target.y + target.height / 4, { steps: 3 });
      await page.mouse.up();
      await waitSent(page, 'MPD_API_MOVE_TRACK,5,2');
      await queueIs(['Dawn', 'Sand', 'Noon', 'Dusk', 'Stone']);
      await redrawn(page, ['Aurora', 'Dawn', 'Basalt', 'Sand', 'Aurora', 'Noon', 'Dusk', 'Basalt', 'Stone'], at);
      assert.ok(!page.sent.some((t) => t.startsWith('MPD_API_PLAY_TRACK')), 'the drag played nothing');

      // the handle with the arrow keys, then Alt+Up on the row
      await page.locator('#music-table tr', { hasText: 'Dawn' }).getByRole('button', { name: /^Move Dawn/ }).focus();
      at = page.received.length;
      await page.keyboard.press('ArrowDown');
      await queueIs(['Sand', 'Dawn', 'Noon', 'Dusk', 'Stone']);
      await redrawn(page, ['Basalt', 'Sand', 'Aurora', 'Dawn', 'Noon', 'Dusk', 'Basalt', 'Stone'], at);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Move Dawn (arrow keys)',
                   'the focus stays with the moved song');
      at = page.received.length;
      await page.keyboard.press('ArrowDown');
      await queueIs(['Sand', 'Noon', 'Dawn', 'Dusk', 'Stone']);
      await redrawn(page, ['Basalt', 'Sand', 'Aurora', 'Noon', 'Dawn', 'Dusk', 'Basalt', 'Stone'], at);
      await page.locator('#music-table tr', { hasText: 'Stone' }).focus();
      at = page.received.length;
      await page.keyboard.press('Alt+ArrowUp');
      await queueIs(['Sand', 'Noon', 'Dawn', 'Stone', 'Dusk']);
      // the first song goes no higher
      await redrawn(page, ['Basalt', 'Sand', 'Aurora', 'Noon', 'Dawn', 'Basalt', 'Stone', 'Aurora', 'Dusk'], at);
      const from = page.sent.length;
      await page.locator('#music-table tr', { hasText: 'Sand' }).focus();
      await page.keyboard.press('Alt+ArrowUp');
      await sleep(300);
      assert.deepEqual(page.sent.slice(from).filter((t) => t.startsWith('MPD_API_MOVE_TRACK')), []);
    });

    test('play next puts a queued song right after the playing one', async () => {
      // the playing song lasts 10 minutes: it is still current at the end
      const page = await queuePage(size, ['albums/Aurora', 'long', 'albums/Basalt']);
      await world.mpc('play', '4');
      await waitFor(() => page.evaluate(() => last_state && last_state.data.songpos === 3), { what: 'page sees the long song' });
      const at = page.received.length;
      await page.locator('#music-table tr', { hasText: 'Sand' }).getByRole('button', { name: 'Play next: Sand' }).click();
      await waitSent(page, 'MPD_API_MOVE_TRACK,6,5');
      await queueIs(['Dawn', 'Noon', 'Dusk', 'Steady Tone', 'Sand', 'Stone']);
      // a song before the playing one moves behind it
      await redrawn(page, ['Aurora', 'Dawn', 'Noon', 'Dusk', 'Long Player', 'Steady Tone', 'Basalt', 'Sand', 'Stone'], at);
      const from = page.sent.length;
      await page.locator('#music-table tr', { hasText: 'Dawn' }).getByRole('button', { name: 'Play next: Dawn' }).click();
      await waitSent(page, (t) => t.startsWith('MPD_API_MOVE_TRACK,'), { from });
      await queueIs(['Noon', 'Dusk', 'Steady Tone', 'Dawn', 'Sand', 'Stone']);
      await world.mpc('stop');
    });

    test('stop, consume, crossfade and the output switches reach MPD', async () => {
      const page = await queuePage(size, ['long']);
      await world.mpc('play');
      await world.mpc('consume', 'off');
      await world.mpc('crossfade', '0');
      await toPlayerSlide(page);

      await waitFor(async () => /\[playing\]/.test(await world.mpc('status')), { what: 'MPD playing' });
      await page.getByRole('button', { name: 'Stop', exact: true }).click();
      // mpc shows no play state line for a stopped player
      await waitFor(async () => !/\[(playing|paused)\]/.test(await world.mpc('status')), { what: 'MPD stopped' });

      const consume = page.getByRole('button', { name: 'Consume', exact: true });
      await consume.click();
      await waitFor(async () => (await world.status()).consume === 'on', { what: 'consume on' });
      await waitFor(async () => (await consume.getAttribute('aria-pressed')) === 'true', { what: 'consume shown' });
      await consume.click();
      await waitFor(async () => (await world.status()).consume === 'off', { what: 'consume off' });

      const crossfade = page.getByLabel('Crossfade');
      await crossfade.selectOption('5');
      await waitFor(async () => (await world.mpc('crossfade')).trim() === 'crossfade: 5', { what: 'crossfade 5' });
      await crossfade.selectOption('0');
      await waitFor(async () => (await world.mpc('crossfade')).trim() === 'crossfade: 0', { what: 'crossfade off' });
      // a value set elsewhere shows as it is
      await world.mpc('crossfade', '3');
      await waitFor(async () => (await crossfade.inputValue()) === '3', { what: 'crossfade 3 shown' });
      await world.mpc('crossfade', '0');

      const outputA = page.getByRole('switch', { name: 'Null A' });
      await waitFor(async () => (await outputA.getAttribute('aria-checked')) === 'true', { what: 'output on' });
      await outputA.click();
      await waitFor(async () => /Output 1 \(Null A\) is disabled/.test(await world.mpc('outputs')), { what: 'output off in MPD' });
      await waitFor(async () => (await outputA.getAttribute('aria-checked')) === 'false', { what: 'switch off' });
      assert.equal(await page.getByRole('switch', { name: 'Null "B\\ out' }).getAttribute('aria-checked'), 'true');
      await outputA.click();
      await waitFor(async () => /Output 1 \(Null A\) is enabled/.test(await world.mpc('outputs')), { what: 'output on again' });
    });

    test('clearing the queue asks first', async () => {
      const page = await queuePage(size, ['albums/Basalt']);
      await rowsAre(page, ['Basalt', 'Stone', 'Sand'], 'queue');
      await page.getByRole('button', { name: 'Clear queue' }).click();
      await shown(page, '#confirm-destroy');
      assert.equal(await page.textContent('#confirm-destroy-label'), 'Clear queue');
      assert.ok(await page.$eval('#confirm-destroy-ok', (b) => b.classList.contains('btn-danger')), 'looks destructive');
      await page.click('#confirm-destroy .modal-footer button:text-is("Cancel")');
      await hidden(page, '#confirm-destroy');
      await sleep(300);
      assert.ok(!page.sent.includes('MPD_API_RM_ALL'), 'Cancel keeps the queue');
      assert.deepEqual(await queueTitles(), ['Stone', 'Sand']);

      await waitFor(() => page.evaluate(() => $('.modal-backdrop').length === 0), { what: 'backdrop gone' });
      await page.getByRole('button', { name: 'Clear queue' }).click();
      await shown(page, '#confirm-destroy');
      await page.click('#confirm-destroy-ok');
      await waitSent(page, 'MPD_API_RM_ALL');
      await queueIs([]);
      await rowsAre(page, [], 'empty queue');
    });

    test('the queue tools save the queue, add a stream and update the library', async () => {
      const page = await queuePage(size, ['albums/Basalt']);
      const tool = async (name) => {
        if (sizeName === 'phone') {
          await page.getByRole('button', { name: /^Playlists, save queue/ }).click();
          await page.getByRole('menuitem', { name }).click();
        } else {
          await page.getByRole('button', { name, exact: true }).click();
        }
      };
      const playlist = `tools ${sizeName}`;
      await tool('Save queue');
      await shown(page, '#savequeue');
      await page.fill('#playlistname', playlist);
      await page.click('#savequeue .modal-footer button:text-is("Save Queue")');
      await waitFor(async () => (await world.mpc('lsplaylists')).split('\n').includes(playlist), { what: 'playlist saved' });
      await world.mpc('rm', playlist);
      await hidden(page, '#savequeue');
      await waitFor(() => page.evaluate(() => $('.modal-backdrop').length === 0), { what: 'backdrop gone' });

      await tool('Add stream');
      await shown(page, '#addstream');
      await page.fill('#streamurl', 'http://127.0.0.1:9/radio');
      await page.click('#addstream .modal-footer button:text-is("Add Stream")');
      await waitFor(async () => (await world.mpc('playlist', '-f', '%file%')).includes('http://127.0.0.1:9/radio'),
                    { what: 'stream queued' });
      await hidden(page, '#addstream');

      const from = page.sent.length;
      await tool('Update library');
      await waitSent(page, 'MPD_API_UPDATE_DB', { from });
    });
  });
}
