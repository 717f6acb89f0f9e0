// The library views at scale, on a phone.
// - What a grid of covers moves: a library of 60 albums, each with its own
//   1000x1000 photo as cover.jpg; the album grid is scrolled until the
//   first 50 tiles show their covers, and every byte that reached the page
//   meanwhile (the listing's WebSocket frames and every HTTP answer) is
//   counted: at most 1 MB, the covers at the grid's size (192 px).
// - Drawing 500 album tiles and 500 artists of the 100,000-song database
//   with the CPU slowed 4 times (the fonts of its scripts already in use):
//   the longest task is reported, and only a task of many times the 50 ms
//   target fails, since its length follows the machine's load
//   (bench/library_views.mjs measures it).
//
// Cost: the covers are drawn by the browser (a few seconds); the large
// database is written once (about 0.4 s) and MPD loads it in about a
// second; some 20 s in all.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startWorld, waitFor } from './harness.mjs';
import { ALBUMS, coverLibrary, drawCovers, longestTask, slowCpu, warmFonts } from './library_scale.mjs';

let dir;
before(async () => { dir = await mkdtemp(path.join(os.tmpdir(), 'kelp-scale-')); });
after(async () => { if (dir) await rm(dir, { recursive: true, force: true }); });

describe('a grid of covers on a phone', () => {
  let world;
  before(async () => {
    const { database, music } = await coverLibrary(dir);
    world = await startWorld({ mpdArgs: ['--database', database, '--music', music] });
    await drawCovers(world, music);
  });
  after(async () => { if (world) await world.stop(); });

  test('50 albums with their covers move at most 1 MB', async () => {
    const page = await world.newPage({ width: 390, height: 844, isMobile: true });
    await waitFor(() => page.evaluate(() => typeof album_grid_view === 'function'), { what: 'the page' });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    const answers = new Map(); // request id -> { url, bytes }
    let frames = 0;
    cdp.on('Network.responseReceived', (e) => answers.set(e.requestId, { url: e.response.url, bytes: 0 }));
    cdp.on('Network.loadingFinished', (e) => {
      const a = answers.get(e.requestId) || { url: '', bytes: 0 };
      a.bytes = e.encodedDataLength;
      answers.set(e.requestId, a);
    });
    cdp.on('Network.webSocketFrameReceived', (e) => { frames += Buffer.byteLength(e.response.payloadData); });

    await page.evaluate(() => { window.location.hash = '#/albums'; });
    const covers = () => page.$$eval('#library-view .tile-cover', (imgs) => imgs.slice(0, 50)
      .filter((img) => !img.hasAttribute('data-src') && img.complete && img.naturalWidth > 0).length);
    await waitFor(async () => (await page.$$('#library-view .album-tile')).length === ALBUMS, { what: 'the grid' });
    // Down the grid a screen at a time, as a thumb would.
    await waitFor(async () => {
      if ((await covers()) >= 50) return true;
      await page.$eval('#library-view', (box) => { box.scrollTop += box.clientHeight * 0.8; });
      return false;
    }, { timeout: 30000, interval: 300, what: 'the first 50 covers' });
    await page.waitForTimeout(500);

    const thumbs = [...answers.values()].filter((a) => a.url.includes('/albumart?'));
    const http = [...answers.values()].reduce((n, a) => n + a.bytes, 0);
    const total = http + frames;
    console.log(`# grid of 50 covers on a phone: ${total} bytes (${thumbs.length} covers, ` +
                `${http} bytes over HTTP, ${frames} bytes of WebSocket frames)`);
    assert.ok(thumbs.length >= 50, `${thumbs.length} covers asked for`);
    assert.ok(thumbs.every((a) => /[?&]size=192(&|$)/.test(a.url)), 'every cover at the grid\'s size');
    assert.ok(total <= 1000000, `${total} bytes for a grid of 50 albums`);
    assert.deepEqual(page.errors, []);
  });
});

describe('long listings drawn with the CPU slowed 4 times', () => {
  let world;
  before(async () => {
    const db = path.join(dir, 'large.db');
    execFileSync(process.env.KELP_MAKE_MPD_DB, ['big', db]);
    world = await startWorld({ mpdArgs: ['--database', db] });
  });
  after(async () => { if (world) await world.stop(); });

  for (const [what, hash, items] of [
    ['500 album tiles', '#/albums', '#library-view .album-tile'],
    ['500 artists', '#/artists', '#library-view .name-list > li'],
  ]) {
    test(what, async () => {
      const page = await world.newPage({ width: 390, height: 844, isMobile: true });
      await waitFor(() => page.evaluate(() => typeof album_grid_view === 'function'), { what: 'the page' });
      await warmFonts(page);
      await slowCpu(page, 4);
      const longest = await longestTask(page, hash, items, 500);
      console.log(`# ${what} with the CPU slowed 4x: longest task ${longest} ms (target 50)`);
      // Only a task far beyond the target fails here: on a loaded machine
      // the lengths wander; bench/library_views.mjs has the figure.
      assert.ok(longest < 500, `a task of ${longest} ms`);
      assert.deepEqual(page.errors, []);
    });
  }
});
