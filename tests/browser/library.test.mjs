// The music table against the real server and MPD's generated library:
// browsing with the breadcrumb and paging, adding to the queue, editing and
// refreshing the queue view, searching, the title filter, and texts that
// look like markup.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { startWorld, waitFor, waitSent, waitNotification, tableRows, tableTitles as titles, hashOf, rowsAre, queueListed, sleep, holdMessages, releaseMessages } from './harness.mjs';
import { shown, hidden } from './device_fixture.mjs';

let world;
before(async () => { world = await startWorld(); });
after(async () => { if (world) await world.stop(); });

async function queueFiles() {
  return (await world.mpc('playlist', '-f', '%file%')).split('\n').filter(Boolean);
}

async function breadcrumb(page) {
  return page.$$eval('#breadcrump > li', (lis) => lis.map((li) => {
    const a = li.querySelector('a');
    return a ? [a.textContent, a.getAttribute('href')] : [li.textContent, li.className];
  }));
}

const pagerShown = (page) => page.evaluate(() => ({
  prev: !$('#prev').hasClass('hide'), next: !$('#next').hasClass('hide') }));

describe('browsing', () => {
  test('into directories and back through the breadcrumb and the queue button', async () => {
    await world.setQueue(['albums/Basalt']);
    const page = await world.newPage();
    await rowsAre(page, ['Basalt', 'Stone', 'Sand'], 'queue');

    await page.click('#queue-button');
    await waitFor(async () => (await titles(page)).includes('albums'), { what: 'root listing' });
    // The listing's later rows come a few a frame.
    await waitFor(() => page.evaluate(() => !document.getElementById('music-table').hasAttribute('data-drawing')),
                  { what: 'the root listing drawn whole' });
    assert.equal(hashOf(page), '/browse/0/');
    assert.ok(await page.$eval('#queue-icon', (e) => e.classList.contains('glyphicon-list')));
    assert.ok(page.sent.includes('MPD_API_GET_BROWSE,0,/'));
    const root = await page.$$eval('#music-table > tr', (rows) => rows.map((r) => [r.className, r.getAttribute('uri')]));
    for (const entry of [['dir', 'albums'], ['dir', 'a+b%20c'], ['plist', 'Favourites']]) {
      assert.ok(root.some((r) => r[0] === entry[0] && r[1] === entry[1]), `root has ${entry}`);
    }

    await page.locator('#music-table tr.dir', { hasText: /^albums$/ }).click();
    await rowsAre(page, ['Aurora', 'Basalt', 'Cirrus'], 'albums');
    assert.equal(hashOf(page), '/browse/0/albums');
    assert.deepEqual(await breadcrumb(page), [['root', '#/browse/0/'], ['albums', 'active']]);

    await page.locator('#music-table tr.dir', { hasText: 'Aurora' }).click();
    await rowsAre(page, ['Dawn', 'Noon', 'Dusk'], 'Aurora');
    assert.deepEqual((await tableRows(page))[0].slice(1, 4), ['Dawn', 'Ada Lane', '0:03']);
    assert.deepEqual(await breadcrumb(page),
                     [['root', '#/browse/0/'], ['albums', '#/browse/0/albums'], ['Aurora', 'active']]);

    const from = page.sent.length;
    await page.click('#breadcrump a[href="#/browse/0/albums"]');
    await rowsAre(page, ['Aurora', 'Basalt', 'Cirrus'], 'albums again');
    await waitSent(page, 'MPD_API_GET_BROWSE,0,albums', { from });
    assert.equal(await page.evaluate(() => backhome), '', 'the directory left was looked up');

    await page.click('#queue-button');
    await rowsAre(page, ['Basalt', 'Stone', 'Sand'], 'queue again');
    assert.equal(hashOf(page), '/0');
    assert.equal(await page.getAttribute('#queue-button', 'browse-path'), '#/browse/0/albums');
    await page.click('#queue-button');
    await rowsAre(page, ['Aurora', 'Basalt', 'Cirrus'], 'last library location');
  });

  test('paging through a directory of 1200 entries', async () => {
    const page = await world.newPage({ hash: '#/browse/0/many' });
    await waitFor(async () => (await tableRows(page)).length === 500, { what: 'first page' });
    assert.deepEqual(await pagerShown(page), { prev: false, next: true });
    assert.equal((await titles(page))[0], '0001.flac');

    await page.click('#next a');
    await waitFor(async () => (await titles(page))[0] === '0501.flac', { what: 'second page' });
    assert.ok(page.sent.includes('MPD_API_GET_BROWSE,500,many'));
    assert.equal(hashOf(page), '/browse/500/many');
    // The rows below the window follow in slices.
    await waitFor(async () => (await tableRows(page)).length === 500, { what: 'the whole second page' });
    assert.deepEqual(await pagerShown(page), { prev: true, next: true });

    await page.click('#next a');
    await waitFor(async () => (await titles(page))[0] === '1001.flac', { what: 'last page' });
    await waitFor(async () => (await tableRows(page)).length === 200, { what: 'the whole last page' });
    assert.deepEqual(await pagerShown(page), { prev: true, next: false });

    await page.click('#prev a');
    await waitFor(async () => (await titles(page))[0] === '0501.flac', { what: 'back to the second page' });
    assert.equal(hashOf(page), '/browse/500/many');
  });

  test('the breadcrumb returns each ancestor to the page it was shown at', async () => {
    const page = await world.newPage({ hash: '#/browse/500/only_dirs' });
    await waitFor(() => page.evaluate(() => $('#breadcrump').data('backtree') === '500/'), { what: 'backtree' });
    await page.evaluate(() => app.setLocation('#/browse/0/only_dirs/d1'));
    await rowsAre(page, ['Only d1'], 'd1');
    assert.deepEqual(await breadcrumb(page),
                     [['root', '#/browse/0/'], ['only_dirs', '#/browse/500/only_dirs'], ['d1', 'active']]);
    const from = page.sent.length;
    await page.click('#breadcrump a[href="#/browse/500/only_dirs"]');
    await waitSent(page, 'MPD_API_GET_BROWSE,500,only_dirs', { from });
  });

  test('a name with "+" and blanks survives the location', async () => {
    const page = await world.newPage({ hash: '#/browse/0/' });
    await page.locator('#music-table tr.dir', { hasText: 'a+b c' }).click();
    await rowsAre(page, ['Plus Space'], 'a+b c');
    assert.ok(page.sent.includes('MPD_API_GET_BROWSE,0,a+b c'));
    assert.deepEqual((await breadcrumb(page)).pop(), ['a+b c', 'active']);
  });

  // "#" followed by "/" and digits is where the queue's route matches.
  test('folder names with "#", "?" and "%" open that folder, also from the breadcrumb', async () => {
    const page = await world.newPage({ hash: '#/browse/0/' });
    await waitSent(page, 'MPD_API_GET_BROWSE,0,/');
    for (const dir of ['C#/1 Allegro', 'Why?/#5', '100%/#/7']) {
      // A listing that names the folder, drawn as the server's would be.
      await page.evaluate((d) => dispatch_message({ type: 'browse', data: [{ type: 'directory', dir: d }] }), dir);
      let from = page.sent.length;
      await page.click('#music-table tr.dir');
      await waitSent(page, `MPD_API_GET_BROWSE,0,${dir}`, { from });
      assert.equal(await page.evaluate(() => current_app), 'browse', dir);
      assert.deepEqual((await breadcrumb(page)).pop(), [dir.split('/').pop(), 'active']);
      const parent = dir.split('/').slice(0, -1).join('/');
      from = page.sent.length;
      await page.locator('#breadcrump a').last().click();
      await waitSent(page, `MPD_API_GET_BROWSE,0,${parent}`, { from });
      assert.ok(!page.sent.slice(from).some((t) => t.startsWith('MPD_API_GET_QUEUE')), dir);
    }
  });
});

describe('adding to the queue', () => {
  test('a song row, a directory\'s plus link and a playlist row', async () => {
    await world.mpc('clear');
    const page = await world.newPage({ hash: '#/browse/0/albums/Aurora' });
    await rowsAre(page, ['Dawn', 'Noon', 'Dusk'], 'Aurora');
    await page.locator('#music-table tr.song', { hasText: 'Dawn' }).click();
    await waitSent(page, 'MPD_API_ADD_TRACK,albums/Aurora/01 Dawn.flac');
    await waitNotification(page, 'Dawn added');
    await waitFor(async () => (await queueFiles()).join() === 'albums/Aurora/01 Dawn.flac', { what: 'song queued' });

    await page.evaluate(() => app.setLocation('#/browse/0/'));
    await waitFor(async () => (await titles(page)).includes('albums'), { what: 'root' });
    await page.locator('#music-table tr.dir', { hasText: /^albums$/ }).locator('.glyphicon-plus').click();
    await waitSent(page, 'MPD_API_ADD_TRACK,albums');
    await waitNotification(page, 'albums added');
    await waitFor(async () => (await queueFiles()).length === 8, { what: 'directory queued' });
    assert.equal(hashOf(page), '/browse/0/', 'the plus link does not open the directory');

    await page.locator('#music-table tr.plist', { hasText: 'Favourites' }).click();
    await waitSent(page, 'MPD_API_ADD_PLAYLIST,Favourites');
    await waitNotification(page, 'Playlist Favourites added');
    await waitFor(async () => (await queueFiles()).length === 11, { what: 'playlist queued' });
  });

  // Both dialogs are opened by id, as the user script does.
  for (const [dialog, field, button, text, command] of [
    ['#addstream', '#streamurl', 'Add Stream', 'http://127.0.0.1:9/radio', 'MPD_API_ADD_TRACK,http://127.0.0.1:9/radio'],
    ['#savequeue', '#playlistname', 'Save Queue', 'kelp saved', 'MPD_API_SAVE_QUEUE,kelp saved'],
  ]) {
    test(`"${button}" sends its field and closes the dialog; an empty field sends nothing`, async () => {
      const page = await world.newPage();
      await waitFor(() => page.sent.includes('MPD_API_GET_QUEUE,0'), { what: 'connected' });
      const button_in = `${dialog} .modal-footer button:text-is("${button}")`;
      await page.evaluate((id) => $(id).modal('show'), dialog);
      await shown(page, dialog);
      await page.fill(field, '');
      const from = page.sent.length;
      await page.click(button_in);
      await hidden(page, dialog);
      // Opened again only once its closing has ended, backdrop and all.
      await waitFor(() => page.evaluate(() => $('.modal-backdrop').length === 0), { what: 'backdrop gone' });
      const name = command.split(',')[0];
      assert.deepEqual(page.sent.slice(from).filter((t) => t.startsWith(name)), []);

      await page.evaluate((id) => $(id).modal('show'), dialog);
      await shown(page, dialog);
      await page.fill(field, text);
      await page.click(button_in);
      await waitSent(page, command, { from });
      await hidden(page, dialog);
    });
  }
  test('a saved queue is a playlist of MPD', async () => {
    assert.ok((await world.mpc('lsplaylists')).split('\n').includes('kelp saved'));
    await world.mpc('rm', 'kelp saved');
  });
});

describe('the queue view', () => {
  test('refreshes itself when another page changes the queue', async () => {
    await world.setQueue(['albums/Basalt']);
    const queuePage = await world.newPage();
    await rowsAre(queuePage, ['Basalt', 'Stone', 'Sand'], 'queue');
    const other = await world.newPage({ hash: '#/browse/0/albums/Aurora' });
    await rowsAre(other, ['Dawn', 'Noon', 'Dusk'], 'Aurora');
    await other.locator('#music-table tr.song', { hasText: 'Dusk' }).click();
    await rowsAre(queuePage, ['Basalt', 'Stone', 'Sand', 'Aurora', 'Dusk'], 'refreshed queue');
  });

  test('trash links remove a song and an album group; the arrow collapses a group', async () => {
    await world.setQueue(['albums/Aurora', 'albums/Basalt']);
    const page = await world.newPage();
    await queueListed(page);
    await rowsAre(page, ['Aurora', 'Dawn', 'Noon', 'Dusk', 'Basalt', 'Stone', 'Sand'], 'queue');

    await page.click('#music-table tr.alb-text .glyphicon-circle-arrow-up >> nth=0');
    await rowsAre(page, ['Aurora', 'Basalt', 'Stone', 'Sand'], 'collapsed');
    await page.click('#music-table tr.alb-text .glyphicon-circle-arrow-down');
    await rowsAre(page, ['Aurora', 'Dawn', 'Noon', 'Dusk', 'Basalt', 'Stone', 'Sand'], 'expanded');

    const noon = page.locator('#music-table tr', { hasText: 'Noon' });
    const id = await noon.getAttribute('trackid');
    const from = page.sent.length;
    await noon.locator('.glyphicon-trash').click();
    await waitSent(page, `MPD_API_RM_TRACK,${id}`, { from });
    assert.ok(!page.sent.slice(from).some((t) => t.startsWith('MPD_API_PLAY_TRACK')), 'the row was not played');
    await rowsAre(page, ['Aurora', 'Dawn', 'Dusk', 'Basalt', 'Stone', 'Sand'], 'after removing Noon');
    assert.equal(hashOf(page), '/0');

    await page.locator('#music-table tr.alb-text', { hasText: 'Basalt' }).locator('.glyphicon-trash').click();
    await waitSent(page, 'MPD_API_RM_RANGE,2,4');
    await rowsAre(page, ['Aurora', 'Dawn', 'Dusk'], 'after removing Basalt');
    assert.deepEqual(await queueFiles(), ['albums/Aurora/01 Dawn.flac', 'albums/Aurora/03 Dusk.flac']);

    await page.click('#trash .clear-queue');
    await shown(page, '#confirm-destroy');
    await page.click('#confirm-destroy-ok');
    await waitSent(page, 'MPD_API_RM_ALL');
    await rowsAre(page, [], 'empty queue');
    assert.deepEqual(await pagerShown(page), { prev: false, next: false });
  });

  // A move regroups the rows at once, as the server will: folding any
  // album right after it, before the queue comes again, hides that run's
  // songs and no other's.
  test('folding an album right after a move hides exactly its songs', async () => {
    await world.setQueue(['albums/Aurora', 'albums/Basalt']);
    const page = await world.newPage();
    await queueListed(page);
    await rowsAre(page, ['Aurora', 'Dawn', 'Noon', 'Dusk', 'Basalt', 'Stone', 'Sand'], 'queue');
    await holdMessages(page, 'queue');
    await page.locator('#music-table tr', { hasText: 'Stone' }).focus();
    await page.keyboard.press('Alt+ArrowUp');
    await waitSent(page, 'MPD_API_MOVE_TRACK,4,3');
    const all = ['Aurora', 'Dawn', 'Noon', 'Basalt', 'Stone', 'Aurora', 'Dusk', 'Basalt', 'Sand'];
    await rowsAre(page, all, 'regrouped at once');
    for (const [header, songs] of [[0, ['Dawn', 'Noon']], [1, ['Stone']], [2, ['Dusk']], [3, ['Sand']]]) {
      const arrow = page.locator('#music-table tr.alb-text .album-toggle').nth(header);
      await arrow.click();
      await rowsAre(page, all.filter((t) => !songs.includes(t)), `header ${header} folded`);
      await arrow.click();
      await rowsAre(page, all, `header ${header} unfolded`);
    }
    await releaseMessages(page, 'queue');
    await rowsAre(page, all, 'the queue as MPD has it');
  });

  // A queue of `paths` opened on a fresh page, its first page of 500 songs
  // drawn (and the album header).
  async function fullFirstQueuePage(paths) {
    await world.setQueue(paths);
    const page = await world.newPage();
    await queueListed(page);
    await waitFor(async () => (await tableRows(page)).length === 501, { what: 'first queue page' });
    return page;
  }

  test('removals clicked before the queue comes again take what was clicked', async () => {
    await world.setQueue(['albums/Aurora', 'albums/Basalt', 'albums/Cirrus', 'odd/quote.flac']);
    const page = await world.newPage();
    await queueListed(page);
    await waitFor(async () => (await titles(page)).length === 12, { what: 'the queue, four groups' });
    // all in one task: no listing can come between them
    await page.evaluate(() => {
      const trash = (text) => $('#music-table tr').filter((i, r) => r.children[1].textContent === text).find('.glyphicon-trash');
      trash('Noon').closest('a').trigger('click');
      trash('Basalt').closest('a').trigger('click');
      trash('Oddities').closest('a').trigger('click');
    });
    await waitFor(async () => (await queueFiles()).length === 4, { what: 'the removals done' });
    assert.deepEqual(await queueFiles(), ['albums/Aurora/01 Dawn.flac', 'albums/Aurora/03 Dusk.flac',
                                          'albums/Cirrus/01 Cloud.flac', 'albums/Cirrus/02 Rain.flac']);
  });

  test('pages of 500; deleting on the second page returns to the first', async () => {
    const page = await fullFirstQueuePage(['many']);
    assert.deepEqual(await pagerShown(page), { prev: false, next: true });
    await page.click('#next a');
    await waitFor(async () => (await tableRows(page))[1]?.[0] === '501', { what: 'second queue page' });
    assert.equal(hashOf(page), '/500');
    assert.deepEqual(await pagerShown(page), { prev: true, next: true });
    // an album header's range is absolute
    await page.locator('#music-table tr').nth(1).locator('.glyphicon-trash').click();
    await waitFor(() => hashOf(page) === '/0', { what: 'first page again' });
    await waitFor(async () => (await tableRows(page))[1]?.[0] === '1', { what: 'first page rows' });
    await waitFor(async () => (await queueFiles()).length === 1199, { what: 'one song removed' });
  });

  test('a queue change that leaves the page as drawn keeps its rows; a change of the page, or of its rows here, draws it again', async () => {
    const page = await fullFirstQueuePage(['many']);
    const answers = () => page.received.filter((t) => t.startsWith('{"type":"queue"')).length;
    // Marks the rows drawn so far; the count of rows drawn since then.
    const mark = () => page.evaluate(() => {
      for (const tr of document.querySelectorAll('#music-table > tr')) tr.kept = true;
      window.drawn_since = 0;
      $('#music-table').off('rows-drawn.kept').on('rows-drawn.kept', (e, $rows) => { window.drawn_since += $rows.length; });
    });
    const kept = () => page.evaluate(() => ({ all: [...document.querySelectorAll('#music-table > tr')].every((tr) => tr.kept),
                                              drawn: window.drawn_since }));
    // A listing for every question, the last one handled.
    const answered = async (from) => {
      await waitFor(() => answers() > from && answers() === page.sent.filter((t) => t.startsWith('MPD_API_GET_QUEUE,')).length,
                    { what: 'the queue listed again' });
      await sleep(500);
    };

    await mark();
    let from = answers();
    await world.mpc('add', 'albums/Aurora/01 Dawn.flac');    // at the end, on the third page
    await answered(from);
    assert.deepEqual(await kept(), { all: true, drawn: 0 });

    from = answers();
    await world.mpc('move', '1', '2');
    await waitFor(async () => (await titles(page)).slice(1, 3).join() === '0002.flac,0001.flac', { what: 'two songs swapped' });
    assert.equal((await kept()).all, false);
    // The new drawing's later slices come a frame at a time.
    await waitFor(() => page.evaluate(() => !document.getElementById('music-table').hasAttribute('data-drawing') &&
                                            document.querySelectorAll('#music-table > tr').length === 501),
                  { what: 'the page drawn whole' });

    // A row gone here (as a removal that MPD refused would leave it) comes
    // back with the next listing, although MPD's page is as it was.
    await page.evaluate(() => document.querySelector('#music-table > tr[trackid]:nth-child(4)').remove());
    assert.equal((await tableRows(page)).length, 500);
    await mark();
    from = answers();
    await world.mpc('del', '1201');
    await answered(from);
    await waitFor(async () => (await tableRows(page)).length === 501, { what: 'the row back' });
    assert.equal((await kept()).all, false);
  });

  test('a changed page drawn again while scrolled down keeps the rows still the same and shows the queue as MPD has it', async () => {
    const page = await fullFirstQueuePage(['many']);
    await waitFor(() => page.evaluate(() => !document.getElementById('music-table').hasAttribute('data-drawing')),
                  { what: 'the page drawn whole' });
    const at = await page.evaluate(() => {
      const body = document.getElementById('music-table');
      body.scrollTop = body.children[150].offsetTop;
      for (const tr of body.children) tr.kept = true;
      return body.scrollTop;
    });
    const drawn = () => page.evaluate(() => !document.getElementById('music-table').hasAttribute('data-drawing'));
    // One song gone above the window, one moved into the page from the
    // next, one moved within the page.
    await world.mpc('del', '11');
    await world.mpc('move', '700', '3');
    await world.mpc('move', '300', '200');
    const files = (await queueFiles()).slice(0, 500).map((f) => path.basename(f));
    await waitFor(async () => (await drawn()) && (await titles(page)).slice(1).join() === files.join(),
                  { what: 'the page as MPD has it' });
    const rows = await tableRows(page);
    assert.deepEqual(rows.slice(1).map((r) => r[0]), files.map((f, i) => String(i + 1)), 'positions');
    const state = await page.evaluate(() => {
      const body = document.getElementById('music-table');
      const songs = [...body.children].filter((tr) => tr.hasAttribute('trackid'));
      return { renewed: songs.filter((tr) => !tr.kept).map((tr) => tr.children[1].textContent),
               sids: songs.every((tr, i) => tr.getAttribute('sid') === String(i)), top: body.scrollTop };
    });
    // Only the songs that came to a new place among the others were built.
    assert.ok(state.renewed.length <= 3, `rows built anew: ${state.renewed}`);
    assert.ok(state.sids, 'each row knows its place in the page');
    assert.ok(Math.abs(state.top - at) <= 2 * 49, `scrolled from ${at} to ${state.top}`);
  });

  test('a queue of exactly 500 songs offers no "Next" to an empty page', async () => {
    const page = await fullFirstQueuePage(['exact500']);
    assert.deepEqual(await pagerShown(page), { prev: false, next: false });
  });
});

describe('search', () => {
  test('all tags, one tag, "%20" and "+" in the text', async () => {
    const page = await world.newPage({ hash: '#/search/Dawn' });
    await rowsAre(page, ['Dawn'], 'search Dawn');
    assert.ok(page.sent.includes('MPD_API_SEARCH,Dawn'));

    await page.evaluate(() => app.setLocation('#/search2/1/Bo%20Ruiz'));
    await waitSent(page, 'MPD_API_SEARCH2,1,Bo Ruiz');
    await waitFor(async () => { const t = await titles(page); return ['Stone', 'Sand', 'Plus Space'].every((x) => t.includes(x)); },
                  { what: 'artist search' });
    assert.ok(!(await titles(page)).includes('Dawn'));

    await page.evaluate(() => app.setLocation('#/search/Plus%20Space'));
    await rowsAre(page, ['Plus Space'], 'search with a blank');
    assert.ok(page.sent.includes('MPD_API_SEARCH,Plus Space'));
    await page.evaluate(() => app.setLocation('#/search/x+y'));
    await waitSent(page, 'MPD_API_SEARCH,x+y');

    // a song row of the results adds it
    await page.evaluate(() => app.setLocation('#/search/Dusk'));
    await rowsAre(page, ['Dusk'], 'search Dusk');
    await page.locator('#music-table tr.song').click();
    await waitSent(page, 'MPD_API_ADD_TRACK,albums/Aurora/03 Dusk.flac');
  });

  test('a search that finds nothing says so', async () => {
    const page = await world.newPage({ hash: '#/search/zzqx%20none' });
    await waitSent(page, 'MPD_API_SEARCH,zzqx none');
    await waitFor(async () => (await page.$$eval('#music-table tr', (rs) => rs.map((r) => r.textContent)))
      .includes('No songs match "zzqx none"'), { what: 'the note' });
    // a search that finds something has no such note
    await page.evaluate(() => app.setLocation('#/search/Dawn'));
    await rowsAre(page, ['Dawn'], 'search Dawn');
    assert.equal(await page.$$eval('#music-table tr.search-none', (r) => r.length), 0);
  });

  test('a result that wraps asks to refine the search', async () => {
    const page = await world.newPage({ hash: '#/search/Manifold' });
    await waitFor(async () => (await tableRows(page)).length === 302, { what: 'wrapped results' });
    const rows = await tableRows(page);
    assert.equal(rows[0][1], 'Too many results, please refine your search!');
    assert.equal(rows[1][1], '0001.flac');
    assert.deepEqual(await pagerShown(page), { prev: false, next: false });
  });

  test('a tag search location ending in "/" opens the first queue page', async () => {
    const page = await world.newPage({ hash: '#/search2/4/Dawn/' });
    await waitFor(() => hashOf(page) === '/0', { what: 'redirect' });
    assert.ok(!page.sent.some((t) => t.startsWith('MPD_API_SEARCH')));
  });
});

describe('title filter', () => {
  test('matches title, artist and album, and says when nothing does', async () => {
    await world.setQueue(['albums/Aurora', 'albums/Basalt', 'odd/no album.flac']);
    const page = await world.newPage();
    await queueListed(page);
    const all = ['Aurora', 'Dawn', 'Noon', 'Dusk', 'Basalt', 'Stone', 'Sand', '-', 'Loose Track'];
    await rowsAre(page, all, 'queue');
    for (const [text, want] of [
      ['NOON', ['Aurora', 'Noon']],                          // title; the song keeps its album's header
      ['bo ruiz', ['Basalt', 'Stone', 'Sand']],              // artist
      ['auro', ['Aurora', 'Dawn', 'Noon', 'Dusk']],          // album
      ['ada', ['Aurora', 'Dawn', 'Noon', 'Dusk', '-', 'Loose Track']],
      ['', all]]) {
      await page.fill('#title-filter', text);
      await page.press('#title-filter', 'End'); // the filter runs on key release
      await rowsAre(page, want, `filter "${text}"`);
      assert.equal(await page.isVisible('#music-table tr.nothing-matches'), false);
    }
    await page.fill('#title-filter', 'zzz');
    await page.press('#title-filter', 'End');
    await waitFor(() => page.isVisible('#music-table tr.nothing-matches'), { what: 'the nothing-matches row' });
    assert.equal(await page.textContent('#music-table tr.nothing-matches'), 'Nothing matches "zzz" in title, artist or album');
    await rowsAre(page, [], 'no listing row');
    await page.fill('#title-filter', '');
    await page.press('#title-filter', 'End');
    await rowsAre(page, all, 'every row again');
    assert.equal(await page.$$eval('#music-table tr.nothing-matches', (r) => r.length), 0);
    // a text that comes without a key (pasted, dictated) filters as well
    await page.fill('#title-filter', 'stone');
    await rowsAre(page, ['Basalt', 'Stone'], 'filter pasted');
    await page.fill('#title-filter', '');
    await rowsAre(page, all, 'every row again');
  });
});

describe('texts that look like markup', () => {
  // A stream served from this test: MPD takes its title, artist and album
  // from the FLAC tags of the stream while it plays.
  const markup = '<img src=x onerror=window.__injected=1>';
  const artist = '<b>Bold</b>';
  const album = '<i>It</i> & $& {2}';
  let server;
  let streamUrl;
  before(async () => {
    const file = path.join(world.dir, 'markup.flac');
    execFileSync('sox', ['-n', '-r', '8000', '-c', '1', '-b', '16', file, 'synth', '120', 'sine', '440']);
    execFileSync('metaflac', ['--no-utf8-convert', `--set-tag=TITLE=${markup}`, `--set-tag=ARTIST=${artist}`, `--set-tag=ALBUM=${album}`, file]);
    const data = await readFile(file);
    server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'audio/flac', 'Content-Length': data.length });
      res.end(data);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    streamUrl = `http://127.0.0.1:${server.address().port}/markup.flac`;
  });
  after(() => server && server.close());

  test('are shown literally in the table, the player and the notification, and run nothing', async () => {
    await world.setQueue(['odd/quote.flac']);
    await world.mpc('add', streamUrl);
    await world.mpc('play', '2');
    const page = await world.newPage();
    // (MPD itself turns the tag's tab into a blank)
    await rowsAre(page, ['Oddities', 'Say "hi" \\ now then', album, markup], 'queue');
    assert.equal((await tableRows(page))[3][2], artist);
    await waitFor(() => page.evaluate((m) => $('#carousel-example-generic .currenttrack').get()
      .every((e) => e.textContent === ` ${m}`), markup), { what: 'current title' });
    assert.deepEqual(await page.evaluate(() => [$('#carousel-1 .album').text(), $('#carousel-1 .artist').text()]),
                     [album, artist]);
    await waitNotification(page, markup);
    const note = await page.$$eval('[data-notify="message"]', (els, m) => els.find((e) => e.textContent.includes(m)).textContent, markup);
    assert.equal(note, `${markup}${album}${artist}`);
    // A stream shows a placeholder picture and asks no album-art service.
    assert.match(await page.$eval('#carousel-1 .cover-art', (e) => e.style.backgroundImage),
                 /^url\("?\/assets\/no-image[01]\.jpg"?\)$/);
    await sleep(500);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.equal(await page.$$eval('body img, #carousel-example-generic b, #music-table i i', (els) => els.length), 0);
    // the notification's own markup holds only text
    assert.equal(await page.$$eval('[data-notify="message"] h4 b *', (els) => els.length), 0);
    await world.mpc('stop');
  });
});
