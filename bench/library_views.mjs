// The library views on a phone's CPU (4 times slower, Chromium's CPU
// throttling): the longest task while the page draws 500 album tiles and
// 500 artists of the 100,000-song database, each in a fresh page, with
// the fonts of the names' scripts already in use and, once, without (a
// page that never showed Greek or Cyrillic loads their fonts in its first
// frame with them). Target: no task over 50 ms. Each length is read both
// by the page's own watch of long tasks (which sees only those over
// 50 ms) and from a trace of the main thread's tasks (every task, so the
// margin below the target shows).
//
// Run by hand (not part of ctest), after a build:
//   node bench/library_views.mjs         (kelp from build/kelp, or KELP_BINARY)
// or: cmake --build build --target bench_library_views
// Knobs (environment): ROUNDS=5; KELP_MAKE_MPD_DB names the generator
// (default build/tests/make_mpd_db).
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { REPO, startWorld, waitFor } from '../tests/browser/harness.mjs';
import { slowCpu, tracedLongestTask, warmFonts } from '../tests/browser/library_scale.mjs';

const ROUNDS = parseInt(process.env.ROUNDS || '5', 10);
const MAKE_DB = process.env.KELP_MAKE_MPD_DB || path.join(REPO, 'build', 'tests', 'make_mpd_db');
const VIEWS = [
  ['500 album tiles', '#/albums', '#library-view .album-tile'],
  ['500 artists', '#/artists', '#library-view .name-list > li'],
];

const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];

const dir = await mkdtemp(path.join(os.tmpdir(), 'kelp-views-bench-'));
const db = path.join(dir, 'large.db');
execFileSync(MAKE_DB, ['big', db]);
const world = await startWorld({ mpdArgs: ['--database', db] });
try {
  console.log('view                 longest task with the fonts in use    fonts new');
  console.log('                     median    max   (page: max)           (page)');
  for (const [what, hash, items] of VIEWS) {
    const warm = [];
    let cold = null;
    for (let r = -1; r < ROUNDS; r += 1) {
      const page = await world.newPage({ width: 390, height: 844, isMobile: true });
      await waitFor(() => page.evaluate(() => typeof album_grid_view === 'function'), { what: 'the page' });
      if (r >= 0) await warmFonts(page);
      const cdp = await slowCpu(page, 4);
      const ms = await tracedLongestTask(page, cdp, hash, items, 500);
      if (r < 0) cold = ms; else warm.push(ms);
      await page.context().close();
      world.pages = world.pages.filter((p) => p !== page);
    }
    const traced = warm.map((m) => m.traced);
    const observed = Math.max(...warm.map((m) => m.observed));
    console.log(`${what.padEnd(20)} ${String(median(traced)).padStart(4)} ms ${String(Math.max(...traced)).padStart(4)} ms` +
                `   (${String(observed).padStart(3)} ms)   ${String(cold.traced).padStart(9)} ms   (${cold.observed} ms)`);
  }
  console.log(`(${ROUNDS} pages a view; "page": the page's own watch of long tasks, 0 for none over 50 ms;`);
  console.log(' the others from a trace of the main thread\'s tasks; target: none over 50 ms)');
} finally {
  await world.stop();
  await rm(dir, { recursive: true, force: true });
}
