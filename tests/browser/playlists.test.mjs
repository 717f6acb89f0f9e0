// The stored playlists against the real server and MPD, where the page
// must not lose or misshow what the user asked for: the save dialog
// decides on the whole list of playlists, however late or long it comes,
// a playlist's pages reach every song when the message limit cuts one
// short, playing one keeps the queue when it cannot be loaded, an album
// added to one brings its own songs, and the playlists view never shows
// what is left of the listing drawn before.
// The outside album-art lookup is here too: it asks for exactly the names.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { writeFile, rm } from 'node:fs/promises';
import { startWorld, waitFor, queueListed, hashOf, holdMessages, releaseMessages, notifications, waitNotification } from './harness.mjs';
import { shown } from './device_fixture.mjs';

let world;
before(async () => { world = await startWorld(); });
after(async () => { if (world) await world.stop(); });

const SAVE = '#savequeue .modal-footer button:text-is("Save Queue")';

// A playlist file in MPD's playlist directory, which MPD reads afresh for
// every listing.
const playlistFile = (name) => path.join(world.dir, 'mpd', 'playlists', `${name}.m3u`);

// The songs of a stored playlist, or with the name '' the queue's.
async function playlistSongs(name) {
  const args = ['playlist', '-f', '%file%'];
  if (name !== '') args.push(name);
  return (await world.mpc(...args)).split('\n').filter(Boolean);
}

async function queuePage(paths) {
  await world.setQueue(paths);
  const page = await world.newPage();
  await queueListed(page);
  return page;
}

// Saves the queue under a taken name: the page asks first, and "Replace"
// makes the playlist the queue.
async function replaceAfterAsking(page, name, want) {
  await shown(page, '#confirm-destroy');
  assert.equal(await page.textContent('#confirm-destroy-ok'), 'Replace');
  await page.click('#confirm-destroy-ok');
  await waitFor(async () => JSON.stringify(await playlistSongs(name)) === JSON.stringify(want),
                { what: `${name} replaced` });
  assert.ok(!page.sent.includes(`MPD_API_SAVE_QUEUE,${name}`), 'no plain save of a taken name');
}

describe('saving the queue under a taken name', () => {
  test('asks before replacing, also when the list of playlists comes after the click', async () => {
    const name = 'late list';
    await writeFile(playlistFile(name), 'albums/Aurora/01 Dawn.flac\n');
    const page = await queuePage(['albums/Basalt']);
    await holdMessages(page, 'playlists');
    const from = page.received.length;
    await page.evaluate(() => $('#savequeue').modal('show'));
    await shown(page, '#savequeue');
    await page.fill('#playlistname', name);
    await page.click(SAVE);
    await waitFor(() => page.received.slice(from).some((t) => t.startsWith('{"type":"playlists"')),
                  { what: 'the listing received' });
    await releaseMessages(page, 'playlists');
    await replaceAfterAsking(page, name, ['albums/Basalt/01 Stone.flac', 'albums/Basalt/02 Sand.flac']);
    await world.mpc('rm', name);
  });

  test('asks for a name that stands past the first page of playlists', async () => {
    // 520 more playlists: a listing page holds 500
    const names = Array.from({ length: 520 }, (_, i) => `bulk ${String(i).padStart(3, '0')}`);
    for (const n of names) await writeFile(playlistFile(n), 'albums/Aurora/01 Dawn.flac\n');
    try {
      const page = await queuePage(['albums/Cirrus']);
      await page.evaluate(() => $('#savequeue').modal('show'));
      await shown(page, '#savequeue');
      await page.fill('#playlistname', 'bulk 519');
      await page.click(SAVE);
      await replaceAfterAsking(page, 'bulk 519', ['albums/Cirrus/01 Cloud.flac', 'albums/Cirrus/02 Rain.flac']);
    } finally {
      for (const n of names) await rm(playlistFile(n), { force: true });
    }
  });
});

describe('the playlists view', () => {
  test('lists a playlist saved from it', async () => {
    const name = 'saved here';
    await world.setQueue(['albums/Basalt']);
    const page = await world.newPage({ hash: '#/playlists' });
    await page.waitForSelector('#music-table tr.stored-playlist[data-name="Mixed"]');
    try {
      await page.click('#music-table .open-savequeue-here');
      await shown(page, '#savequeue');
      await page.fill('#playlistname', name);
      await page.press('#playlistname', 'Enter');
      await page.waitForSelector(`#music-table tr.stored-playlist[data-name="${name}"]`);
      assert.deepEqual(await playlistSongs(name), ['albums/Basalt/01 Stone.flac', 'albums/Basalt/02 Sand.flac']);
    } finally {
      await rm(playlistFile(name), { force: true });
    }
  });
});

describe('the playlists view, long', () => {
  test('stays where the user is while a dialog gathers the names', async () => {
    const names = Array.from({ length: 520 }, (_, i) => `view ${String(i).padStart(3, '0')}`);
    for (const n of names) await writeFile(playlistFile(n), 'albums/Aurora/01 Dawn.flac\n');
    try {
      const page = await world.newPage({ hash: '#/playlists' });
      const row = '#music-table tr.stored-playlist[data-name="view 300"]';
      await page.waitForSelector(row);
      await page.$eval(row, (tr) => { tr.scrollIntoView(); tr.kelp_marked = true; });
      const top = await page.$eval('#music-table', (b) => b.scrollTop);
      assert.ok(top > 0);
      await page.focus(`${row} .row-more`);
      await page.keyboard.press('Enter');
      await page.click('.row-menu a:text-is("Rename")');
      await shown(page, '#rename-playlist');
      await waitFor(() => page.evaluate(() => rename_names && rename_names.done), { what: 'the names gathered' });
      await page.keyboard.press('Escape');
      await waitFor(() => page.evaluate((sel) => document.activeElement === document.querySelector(sel), `${row} .row-more`),
                    { what: 'the focus back on the row' });
      assert.equal(await page.$eval(row, (tr) => tr.kelp_marked === true), true, 'the same row, not drawn anew');
      assert.equal(await page.$eval('#music-table', (b) => b.scrollTop), top);
    } finally {
      for (const n of names) await rm(playlistFile(n), { force: true });
    }
  });
});

describe('removing from a playlist', () => {
  test('two removals before the first is answered take the two songs clicked', async () => {
    const name = 'trim me';
    const songs = ['albums/Aurora/01 Dawn.flac', 'albums/Aurora/02 Noon.flac', 'albums/Aurora/03 Dusk.flac',
                   'albums/Basalt/01 Stone.flac', 'albums/Basalt/02 Sand.flac', 'odd/quote.flac'];
    await writeFile(playlistFile(name), songs.join('\n') + '\n');
    try {
      const page = await world.newPage({ hash: `#/playlist/0/${encodeURIComponent(name)}` });
      await page.waitForSelector('#music-table tr.playlist-entry[data-pos="5"]');
      // both in one task: the first answer cannot come between them
      const left = await page.evaluate(() => {
        $('#music-table tr.playlist-entry[uri="albums/Aurora/02%20Noon.flac"] .entry-remove').trigger('click');
        $('#music-table tr.playlist-entry[uri="albums/Basalt/01%20Stone.flac"] .entry-remove').trigger('click');
        return $('#music-table tr.playlist-entry').map((i, r) => r.children[0].textContent).get();
      });
      const want = [songs[0], songs[2], songs[4], songs[5]];
      await waitFor(async () => (await playlistSongs(name)).length === 4, { what: 'two songs removed' });
      assert.deepEqual(await playlistSongs(name), want);
      assert.deepEqual(left, ['1', '2', '3', '4'], 'the rows left at once, numbered anew');
    } finally {
      await rm(playlistFile(name), { force: true });
    }
  });
});

describe('playing a stored playlist', () => {
  test('replaces the queue, and one deleted meanwhile leaves the queue as it was', async () => {
    const name = 'gone soon';
    await writeFile(playlistFile(name), 'albums/Aurora/01 Dawn.flac\n');
    const basalt = ['albums/Basalt/01 Stone.flac', 'albums/Basalt/02 Sand.flac'];
    await world.setQueue(['albums/Basalt']);
    const page = await world.newPage({ hash: '#/playlists' });
    const play = (n) => page.click(`#music-table tr.stored-playlist[data-name="${n}"] .row-play`);
    await page.waitForSelector(`#music-table tr.stored-playlist[data-name="${name}"] .row-play`);
    await rm(playlistFile(name)); // by another client, after the list was drawn
    const from = page.received.length;
    await play(name);
    await waitFor(() => page.received.slice(from).includes('{"type":"error", "data": "No such playlist"}'),
                  { what: 'MPD refusing the playlist' });
    assert.deepEqual(await playlistSongs(''), basalt, 'the queue as it was');

    // the fixture's "Mixed"
    const mixed = ['albums/Basalt/01 Stone.flac', 'odd/quote.flac', 'albums/Cirrus/02 Rain.flac'];
    await play('Mixed');
    await waitFor(async () => JSON.stringify(await playlistSongs('')) === JSON.stringify(mixed),
                  { what: 'Mixed in place of the queue' });
    await world.mpc('stop');
  });
});

describe('renaming a playlist', () => {
  test('to a name that is taken says so in the dialog and stays on the playlist', async () => {
    await writeFile(playlistFile('ren a'), 'albums/Aurora/01 Dawn.flac\n');
    await writeFile(playlistFile('ren b'), 'albums/Basalt/01 Stone.flac\n');
    try {
      const page = await world.newPage({ hash: '#/playlist/0/ren%20a' });
      await page.click('#music-table .playlist-rename');
      await shown(page, '#rename-playlist');
      await page.fill('#rename-to', 'ren b');
      await page.press('#rename-to', 'Enter');
      const renameSent = () => page.sent.some((t) => t.includes('"op":"rename"'));
      const taken = () => page.$$eval('#rename-playlist .rename-taken', (es) => es.map((e) => e.textContent).join(''));
      await waitFor(async () => renameSent() || (await taken()) !== '', { what: 'the rename sent or refused' });
      assert.ok(!renameSent(), 'no rename sent');
      assert.equal(await taken(), 'A playlist "ren b" exists already.');
      assert.equal(await page.inputValue('#rename-to'), 'ren b');
      assert.ok(await page.$eval('#rename-playlist', (e) => e.classList.contains('in')), 'the dialog open');
      assert.equal(hashOf(page), '/playlist/0/ren%20a');
      await page.fill('#rename-to', 'ren c');
      await page.click('#rename-playlist .rename-ok');
      await waitFor(() => hashOf(page) === '/playlist/0/ren%20c', { what: 'the renamed playlist\'s page' });
      await waitFor(async () => JSON.stringify(await playlistSongs('ren c')) === '["albums/Aurora/01 Dawn.flac"]',
                    { what: 'renamed' });
      assert.deepEqual(await playlistSongs('ren b'), ['albums/Basalt/01 Stone.flac']);
    } finally {
      for (const n of ['ren a', 'ren b', 'ren c']) await rm(playlistFile(n), { force: true });
    }
  });
});

describe('adding to a playlist', () => {
  test('an album adds its own songs, not the rest of its directory', async () => {
    // Oddities of Ada Lane: two of the seven songs of "odd/"
    const name = 'odd picks';
    const page = await world.newPage({ hash: '#/album/Ada%20Lane/Oddities' });
    await page.click('.album-to-playlist');
    await shown(page, '#add-to-playlist');
    await page.fill('#new-playlist-name', name);
    await page.click('#add-to-playlist .new-playlist-ok');
    await waitFor(() => page.received.some((t) => t.startsWith('{"type":"playlist"') && JSON.parse(t).name === name),
                  { what: 'the playlist answered' });
    assert.deepEqual(await playlistSongs(name), ['odd/no title.flac', 'odd/quote.flac']);
    await world.mpc('rm', name);
  });

  test('offers every playlist, also those past the first page of the listing', async () => {
    const names = Array.from({ length: 520 }, (_, i) => `pick ${String(i).padStart(3, '0')}`);
    for (const n of names) await writeFile(playlistFile(n), 'albums/Aurora/01 Dawn.flac\n');
    try {
      const page = await world.newPage({ hash: '#/album/Ada%20Lane/Oddities' });
      await page.click('.album-to-playlist');
      await shown(page, '#add-to-playlist');
      const choice = '#add-to-playlist .playlist-choices button:text-is("pick 519")';
      await page.waitForSelector(choice);
      const offered = await page.$$eval('#add-to-playlist .playlist-choices button', (bs) => bs.map((b) => b.textContent));
      assert.deepEqual(offered.filter((t) => t.startsWith('pick ')), names);
      await page.click(choice);
      await waitFor(async () => (await playlistSongs('pick 519')).length === 3, { what: 'the album added' });
      assert.deepEqual(await playlistSongs('pick 519'), ['albums/Aurora/01 Dawn.flac', 'odd/no title.flac', 'odd/quote.flac']);
    } finally {
      for (const n of names) await rm(playlistFile(n), { force: true });
    }
  });
});

describe('a playlist\'s pages', () => {
  test('Next goes on from the first song that the message could not hold', async () => {
    // Each entry carries a 4 KB album name: some 20 fit into a message.
    const name = 'long texts';
    const total = 30;
    await writeFile(playlistFile(name), 'odd/long album 1.flac\n'.repeat(total));
    const page = await world.newPage({ hash: `#/playlist/0/${encodeURIComponent(name)}` });
    const positions = () => page.$$eval('#music-table tr.playlist-entry',
      (rows) => rows.map((r) => Number(r.getAttribute('data-pos'))));
    const seen = [];
    for (let at = 0; ; ) {
      await waitFor(async () => (await positions())[0] === at, { what: `the page from ${at}` });
      const shownNow = await positions();
      assert.deepEqual(shownNow, shownNow.map((_, i) => at + i), 'consecutive entries');
      seen.push(...shownNow);
      at += shownNow.length;
      if (at >= total) break;
      assert.ok(await page.isVisible('#next a'), `Next after ${at}`);
      await page.click('#next a');
      await waitFor(() => hashOf(page) === `/playlist/${at}/${encodeURIComponent(name)}`,
                    { what: `location of the page from ${at}` });
    }
    assert.ok(seen.length === total && seen[0] === 0, 'every entry shown once');
    assert.ok(await page.isHidden('#next a'), 'no Next after the last page');
    await rm(playlistFile(name));
  });
});

describe('a playlist\'s page', () => {
  test('stays as it is when an edit is answered with another page of it', async () => {
    const name = 'paged';
    await writeFile(playlistFile(name), 'odd/long album 1.flac\n'.repeat(30));
    const page = await world.newPage({ hash: `#/playlist/24/${encodeURIComponent(name)}` });
    const first = () => page.$eval('#music-table tr.playlist-entry', (r) => Number(r.getAttribute('data-pos')));
    await waitFor(async () => (await first().catch(() => -1)) === 24, { what: 'the page from 24' });
    // the table is fitted in the frame after the rows (a scroll there would close the menu)
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
    // one of its songs added to it again: the answer lists it from 0
    await page.locator('#music-table tr.playlist-entry').first().getByRole('button', { name: 'More for Long One' }).click();
    await page.getByRole('menuitem', { name: 'Add to playlist' }).click();
    await shown(page, '#add-to-playlist');
    const from = page.received.length;
    await page.click(`#add-to-playlist .playlist-choices button:text-is("${name}")`);
    await waitFor(() => page.received.slice(from).some((t) => t.startsWith('{"type":"playlist"')),
                  { what: 'the edit answered' });
    assert.equal((await playlistSongs(name)).length, 31);
    assert.equal(await first(), 24, 'the page shown is the one its location names');
    await rm(playlistFile(name));
  });
});

describe('the playlists view', () => {
  test('shows none of the rows still to come of the queue drawn before it', async () => {
    const page = await queuePage(['many']);
    // The frames the page draws its later slices in are held.
    await page.evaluate(() => {
      window.held_frames = [];
      window.next_frame = (fn) => { window.held_frames.push(fn); };
    });
    const from = page.received.length;
    await page.evaluate(() => send_command(commands.getQueue(0)));
    await waitFor(() => page.received.slice(from).some((t) => t.startsWith('{"type":"queue"')),
                  { what: 'the queue listed again' });
    await waitFor(() => page.evaluate(() => window.held_frames.length > 0), { what: 'slices to come' });
    await page.evaluate(() => app.setLocation('#/playlists'));
    await waitFor(async () => (await page.$$('#music-table tr.stored-playlist')).length > 0,
                  { what: 'the playlists drawn' });
    await page.evaluate(() => {
      for (let i = 0; i < 100 && window.held_frames.length > 0; i++) window.held_frames.shift()();
    });
    assert.equal(await page.$$eval('#music-table tr[trackid]', (rows) => rows.length), 0, 'no queue rows');
    assert.equal(await page.getAttribute('#music-table', 'data-drawing'), null);
  });
});

describe('the outside album-art lookup', () => {
  test('asks the service for exactly the artist and album', async () => {
    const page = await world.newPage({
      beforeLoad: () => { window.kelp_settings = { coverart_base: 'http://127.0.0.1:9', coverart_key: 'k3y' }; },
    });
    const asked = [];
    await page.route('http://127.0.0.1:9/**', (route) => {
      asked.push(new URL(route.request().url()));
      route.fulfill({ contentType: 'application/json', body: '{"album":{"image":[]}}' });
    });
    await page.evaluate(() => cover_art_url('Tom & Jerry & Co', 'Rock & Roll #1 + 2=3?', 'mega', () => {}));
    await waitFor(() => asked.length === 1, { what: 'the request' });
    const q = asked[0].searchParams;
    assert.equal(asked[0].pathname, '/2.0/');
    assert.deepEqual([q.get('format'), q.get('api_key'), q.get('method'), q.get('artist'), q.get('album')],
                     ['json', 'k3y', 'album.getinfo', 'Tom and Jerry & Co', 'Rock & Roll #1 + 2=3?']);
  });
});

describe('a playlist that MPD no longer has as the page shows it', () => {
  const uris = (page) => page.$$eval('#music-table tr.playlist-entry', (rows) => rows.map((r) => decodeURIComponent(r.getAttribute('uri'))));
  const errorNote = (page) => page.$$eval('#music-table tr.view-error', (rows) => rows.map((r) => r.textContent));
  const songs = ['albums/Aurora/01 Dawn.flac', 'albums/Aurora/02 Noon.flac', 'albums/Aurora/03 Dusk.flac'];

  // Opened from a stale link: the previous view's rows go, the table says why.
  for (const from of ['#/0', '#/playlist/0/still%20here']) {
    test(`opened after it was deleted, from ${from}, shows MPD's error and no other view's rows`, async () => {
      await world.setQueue(['albums/Aurora']);
      await writeFile(playlistFile('still here'), songs.join('\n') + '\n');
      try {
        const page = await world.newPage({ hash: from });
        await waitFor(async () => (await page.$$('#music-table tr[trackid], #music-table tr.playlist-entry')).length === 3,
                      { what: 'the first view' });
        await page.evaluate(() => app.setLocation('#/playlist/0/deleted%20meanwhile'));
        await waitFor(async () => (await errorNote(page)).length === 1, { what: 'the error in the table' });
        assert.match((await errorNote(page))[0], /No such playlist/);
        assert.equal(await page.$$eval('#music-table tr[trackid], #music-table tr.playlist-entry', (r) => r.length), 0);
        await waitNotification(page, 'No such playlist');
      } finally {
        await rm(playlistFile('still here'), { force: true });
      }
    });
  }

  // A removal that MPD refuses (the playlist deleted meanwhile) leaves no
  // row on the page as if it were removed: the playlist is asked for again,
  // and its error shows in the table and as a notification.
  test('a removal refused by MPD shows the playlist as MPD has it, here its error', async () => {
    await writeFile(playlistFile('edited'), songs.join('\n') + '\n');
    try {
      const page = await world.newPage({ hash: '#/playlist/0/edited' });
      await waitFor(async () => (await uris(page)).length === 3, { what: 'the playlist' });
      await rm(playlistFile('edited'));
      await page.click('#music-table tr.playlist-entry[data-pos="2"] .entry-remove');
      await waitFor(async () => (await errorNote(page)).length === 1, { what: 'the error in the table' });
      assert.deepEqual(await uris(page), []);
      assert.ok(page.sent.filter((t) => t.startsWith('MPD_API_PLAYLIST_SONGS,')).length >= 2, 'asked again');
      await waitNotification(page, 'No such playlist');
    } finally {
      await rm(playlistFile('edited'), { force: true });
    }
  });
});
