// The library by artist, album and genre against the real server and MPD's
// generated library: artists, an artist's albums, the album and its Play;
// the covers of the grid (a pixel of the known colour) and that only
// those near the screen load; the jump index; genres; and the anchored
// routes.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld, waitFor, waitNotification, sleep } from './harness.mjs';

let world;
before(async () => { world = await startWorld(); });
after(async () => { if (world) await world.stop(); });

const hashOf = (page) => page.url().split('#')[1];

const names = (page) => page.$$eval('#library-view .name-list > li > a', (as) => as.map((a) => a.textContent));
const tiles = (page) => page.$$eval('#library-view .album-tile', (ts) => ts.map((t) => [
  t.querySelector('.tile-title').textContent, t.querySelector('.tile-artist').textContent]));
const songRows = (page) => page.$$eval('#library-view .album-songs tr.album-song',
  (rows) => rows.map((r) => Array.from(r.children).slice(0, 3).map((c) => c.firstChild ? c.firstChild.textContent : '')));

async function queueFiles() {
  return (await world.mpc('playlist', '-f', '%file%')).split('\n').filter(Boolean);
}

// The colour of the middle pixel of a loaded picture.
const middlePixel = (img) => {
  const c = document.createElement('canvas');
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  return Array.from(g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data.slice(0, 3));
};

describe('library views', () => {
  test('artists, an artist, the album, and Play plays that album', async () => {
    await world.setQueue(['albums/Basalt']);
    const page = await world.newPage({ width: 390, height: 844, isMobile: true });
    // On a phone the library's links are in the queue tools' menu.
    await page.click('#queue-tools .tool-narrow .dropdown-toggle');
    await page.click('#queue-tools .tool-narrow a[href="#/artists"]');
    await waitFor(async () => (await names(page)).includes('Ada Lane'), { what: 'album artists' });
    const artists = await names(page);
    // Songs without an album artist stand under their artist; Cirrus has one.
    for (const a of ['Ada Lane', 'Bo Ruiz', 'Various Skies']) assert.ok(artists.includes(a), a);
    assert.ok(!artists.includes('Cleo Marsh'), 'an album artist stands for its artists');
    assert.ok(await page.isHidden('#salamisandwich'), 'the music table makes way');

    await page.locator('#library-view .name-list a', { hasText: /^Ada Lane$/ }).click();
    await waitFor(async () => (await tiles(page)).some((t) => t[0] === 'Aurora'), { what: 'Ada Lane\'s albums' });
    assert.equal(hashOf(page), '/artist/Ada%20Lane');

    // Aurora's songs embed a red picture: its tile shows it.
    const cover = page.locator('#library-view .album-tile', { hasText: 'Aurora' }).locator('img');
    await waitFor(() => cover.evaluate((img) => img.complete && img.naturalWidth > 0), { what: 'Aurora cover' });
    const [r, g, b] = await cover.evaluate(middlePixel);
    assert.ok(r > 150 && g < 100 && b < 100, `red cover, got ${[r, g, b]}`);

    await page.locator('#library-view .album-tile', { hasText: 'Aurora' }).locator('a').click();
    await waitFor(async () => (await songRows(page)).length === 3, { what: 'Aurora songs' });
    assert.deepEqual(await songRows(page), [['1', 'Dawn', '0:03'], ['2', 'Noon', '0:03'], ['3', 'Dusk', '0:03']]);
    assert.match(await page.textContent('#library-view .album-total'), /^3 songs, 0:09$/);

    await page.getByRole('button', { name: 'Play Aurora', exact: true }).click();
    await waitFor(async () => JSON.stringify(await queueFiles()) === JSON.stringify(
      ['albums/Aurora/01 Dawn.flac', 'albums/Aurora/02 Noon.flac', 'albums/Aurora/03 Dusk.flac']),
    { what: 'Aurora in place of the queue' });
    await waitFor(async () => (await world.status()).state === 'playing', { what: 'playing' });
    assert.deepEqual(page.errors, []);

    // Play next puts the album right after the playing song.
    await page.getByRole('button', { name: 'Play next Aurora' }).click();
    await waitFor(async () => (await queueFiles()).length === 6, { what: 'Aurora again, next' });
    assert.equal((await queueFiles())[1], 'albums/Aurora/01 Dawn.flac');
    await world.mpc('stop');
  });

  test('another command\'s error leaves a listing waiting for its answer', async () => {
    const page = await world.newPage({});
    await waitFor(() => page.received.length > 0, { what: 'the socket open' });
    // The refusal arrives while the artists' listing is outstanding.
    await page.evaluate(() => {
      send_command('MPD_API_PLAYLIST_EDIT,' + JSON.stringify({ op: 'delete', name: 'nope' }));
      location.hash = '#/artists';
    });
    await waitFor(async () => (await names(page)).includes('Ada Lane'), { what: 'album artists' });
    await waitNotification(page, 'No such playlist');
    assert.equal(await page.locator('#library-view .empty-note').count(), 0);
    assert.deepEqual(page.errors, []);
  });

  test('a view whose answer went with the connection asks again on the new one', async () => {
    const page = await world.newPage({ hash: '#/artists' });
    await waitFor(async () => (await names(page)).length > 0, { what: 'artists' });
    // The genres' answer is lost, as with a connection that closes before
    // it comes.
    await page.evaluate(() => {
      window.real_tags = message_handlers.tags;
      message_handlers.tags = () => {};
    });
    const from = page.received.length;
    await page.evaluate(() => app.setLocation('#/genres'));
    await waitFor(() => page.received.slice(from).some((t) => t.startsWith('{"type":"tags"')), { what: 'the answer' });
    await page.evaluate(() => {
      message_handlers.tags = window.real_tags;
      socket.close();
    });
    await waitFor(() => page.evaluate(() => reconnect_timer !== null), { what: 'the connection lost' });
    await page.evaluate(() => reconnect_now());
    await waitFor(async () => (await names(page)).includes('Ambient'), { what: 'genres after the reconnect' });
    assert.equal(hashOf(page), '/genres');
  });

  test('a row\'s menu closes when the view scrolls or goes', async () => {
    const page = await world.newPage({ width: 1280, height: 500, hash: '#/album/Ada%20Lane/Aurora' });
    const more = '#library-view tr.album-song .row-more';
    for (const leave of [(p) => p.$eval('#library-view', (v) => { v.scrollTop += 60; }),
                         (p) => p.evaluate(() => app.setLocation('#/artists'))]) {
      await page.waitForSelector(more);
      // in sight, and the scroll that brought it there over, before the press
      await page.$eval(more, (b) => b.scrollIntoView({ block: 'center' }));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.click(more);
      await page.waitForSelector('.row-menu');
      await leave(page);
      await waitFor(async () => (await page.$$('.row-menu')).length === 0, { what: 'the menu closed' });
    }
  });

  test('covers load as they come near the screen', async () => {
    const page = await world.newPage({ width: 390, height: 600, isMobile: true, hash: '#/albums' });
    await waitFor(async () => (await tiles(page)).length >= 8, { what: 'all albums' });
    await sleep(500);
    const state = () => page.$$eval('#library-view .tile-cover', (imgs) => imgs.map((img) => ({
      top: img.getBoundingClientRect().top, asked: !img.hasAttribute('data-src') })));
    const bottom = await page.$eval('#library-view', (box) => box.getBoundingClientRect().bottom);
    // (asked for a few at a time: a busy machine may take longer)
    const before = await waitFor(async () => {
      const now = await state();
      return now.filter((i) => i.top < bottom).every((i) => i.asked) && now;
    }, { what: 'every cover on screen asked for' });
    assert.ok(before.filter((i) => i.top > bottom + 400).every((i) => !i.asked), 'none far below');
    assert.ok(before.some((i) => !i.asked), 'some wait below the screen');
    // Scrolled to the end, the covers now on screen are asked for; those
    // passed over on the way are not.
    await page.$eval('#library-view', (box) => { box.scrollTop = box.scrollHeight; });
    const top = await page.$eval('#library-view', (box) => box.getBoundingClientRect().top);
    await waitFor(async () => (await state()).filter((i) => i.top >= top && i.top < bottom).every((i) => i.asked),
                  { what: 'the covers at the end asked for after scrolling' });
  });

  test('the jump index, the sorts, genres and anchored routes', async () => {
    const page = await world.newPage({ width: 1280, height: 500, hash: '#/artists' });
    await waitFor(async () => (await names(page)).includes('Various Skies'), { what: 'artists' });
    const letters = await page.$$eval('#library-view .jump-letter', (as) => as.map((a) => a.textContent));
    assert.ok(letters.includes('A') && letters.includes('V'), `letters ${letters}`);
    await page.click('#library-view .jump-letter:text-is("V")');
    await waitFor(() => page.locator('#library-view .name-list a', { hasText: 'Various Skies' })
      .evaluate((a) => { const r = a.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; }),
    { what: 'V in view' });
    assert.equal(hashOf(page), '/artists', 'the index does not change the route');

    await page.goto(world.url + '#/albums/title');
    await waitFor(async () => (await tiles(page)).length > 3, { what: 'albums by title' });
    const byTitle = (await tiles(page)).map((t) => t[0]);
    assert.deepEqual(byTitle, [...byTitle].sort((a, b) => a.localeCompare(b, 'en', { sensitivity: 'base' })));
    assert.ok(await page.isVisible('.album-sorts a.active:text-is("Title")'));

    await page.goto(world.url + '#/genres');
    await waitFor(async () => (await names(page)).includes('Ambient'), { what: 'genres' });
    await page.click('#library-view .name-list a:text-is("Ambient")');
    await waitFor(async () => JSON.stringify((await tiles(page)).map((t) => t[0])) === '["Cirrus"]', { what: 'Ambient albums' });

    // "#/album/" and "#/albums" never stand for each other, and the
    // location of an empty album artist, which ends in "/", is no queue.
    await page.goto(world.url + '#/album/Bo%20Ruiz/Basalt');
    await waitFor(async () => (await songRows(page)).length === 2, { what: 'Basalt' });
    await page.goto(world.url + '#/artist/');
    await waitFor(() => page.isVisible('#library-view .library-crumbs'), { what: 'the artist view' });
    assert.ok(await page.isHidden('#salamisandwich'));

    // Any other route gives the table back.
    await page.goto(world.url + '#/0');
    await waitFor(() => page.isVisible('#salamisandwich'), { what: 'the queue' });
    assert.ok(await page.isHidden('#library-view'));
    assert.deepEqual(page.errors, []);
  });
});
