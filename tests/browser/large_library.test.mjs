// The music table on a library of real size: MPD with the 100,000-song
// database of make_mpd_db (no audio files). The server's message limit cuts
// most pages of a 5,000-song directory and of a shuffled queue; the page's
// "Next" still reaches every entry, in order, once, and offers no "Next"
// after the last page. (The walk through a 50,000-song queue is the
// integration test listings_large: here each page drawn costs the page
// most of a second, so the queue walked is one of 10,000 songs.)
//
// Cost: the database is written once (about 0.4 s); MPD loads it in about
// a second; about 45 pages are drawn, some 30 s.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startWorld, waitFor } from './harness.mjs';

let world;
let dbDir;
before(async () => {
  dbDir = await mkdtemp(path.join(os.tmpdir(), 'kelp-db-'));
  const db = path.join(dbDir, 'large.db');
  execFileSync(process.env.KELP_MAKE_MPD_DB, ['big', db]);
  world = await startWorld({ mpdArgs: ['--database', db, '--max-playlist-length', '200000'] });
});
after(async () => {
  if (world) await world.stop();
  if (dbDir) await rm(dbDir, { recursive: true, force: true });
});

const nextShown = (page) => page.evaluate(() => !$('#next').hasClass('hide'));
// The table draws a long page in slices: its rows are all there once the
// last slice is in.
const drawn = (page) => waitFor(() => page.$eval('#music-table', (b) => !b.hasAttribute('data-drawing')),
                                { what: 'every row drawn' });

// Walks the pages by "Next" from the page shown, collecting `key` of every
// row that `rows` selects, until no "Next" is offered; `answer` begins the
// listing message. Returns the keys in order and the number of pages.
async function walk(page, { rows, key, answer }) {
  const keys = [];
  let pages = 0;
  for (;;) {
    pages += 1;
    assert.ok(pages < 400, 'too many pages');
    await drawn(page);
    const shown = await page.$$eval(rows, (trs, k) => trs.map((tr) => tr.getAttribute(k)), key);
    assert.ok(shown.length > 0, `page ${pages} is empty`);
    keys.push(...shown);
    if (!(await nextShown(page))) return { keys, pages };
    const before = page.received.filter((t) => t.startsWith(answer)).length;
    await page.click('#next a');
    await waitFor(async () => page.received.filter((t) => t.startsWith(answer)).length > before &&
                  (await page.$$eval(rows, (trs, k) => trs.length && trs[0].getAttribute(k), key)) !== shown[0],
                  { what: `page ${pages + 1}` });
  }
}

describe('a library of 100,000 songs', () => {
  test('every song of a 5,000-song directory is reached by "Next"', async () => {
    const page = await world.newPage({ hash: '#/browse/0/flat' });
    await waitFor(async () => (await page.$$('#music-table tr.song')).length > 0, { what: 'first page' });
    const { keys, pages } = await walk(page, { rows: '#music-table tr.song', key: 'uri', answer: '{"type":"browse"' });
    assert.equal(keys.length, 5000);
    assert.equal(new Set(keys).size, 5000);
    assert.deepEqual(keys, [...keys].sort(), 'in the directory\'s order');
    assert.ok(pages > 10, `the pages were cut (${pages} pages)`);
  });

  test('every song of a shuffled 10,000-song queue is reached by "Next"', async () => {
    await world.mpc('clear');
    await world.mpc('add', 'a');
    await world.mpc('shuffle');
    const page = await world.newPage();
    await waitFor(async () => (await page.$$('#music-table tr[trackid]')).length > 0, { what: 'first page' });
    const { keys, pages } = await walk(page, { rows: '#music-table tr[trackid]', key: 'trackid', answer: '{"type":"queue"' });
    assert.equal(keys.length, 10000);
    assert.equal(new Set(keys).size, 10000);
    assert.ok(pages > 20, `the pages were cut (${pages} pages)`);
  });
});
