// The page's listings on a phone's CPU (4 times slower, Chromium's CPU
// throttling): the longest task while a 500-entry queue page, a 500-entry
// folder (songs, and folders) and a 300-hit search are drawn, each drawn
// ROUNDS times over a small listing in one phone page, as the speed suite
// does. Target: no task over 50 ms.
//
// With TRACE=1 each listing is drawn TRACE_ROUNDS times more under
// Chromium's tracing, and every task of 50 ms or more is split into what its main thread did
// (script, style, layout, paint, garbage collection, ...) and the script
// functions that took the most time of their own; SELECTORS=1 adds the
// style sheets' costliest selectors (Chromium's selector statistics, which
// slow the style passes several times over).
//
// Run by hand (not part of ctest), after a build:
//   node bench/page_lists.mjs           (kelp from build/kelp, or KELP_BINARY)
// or: cmake --build build --target bench_page_lists
// Knobs (environment): ROUNDS=5, TRACE=1, TRACE_ROUNDS=1, ONLY=<part of a
// listing's hash>, BROWSER_CPUS=<taskset list>, EXTRA_CSS=<style rules added
// to the page, to try a style change without a build>. Give the browser quiet
// cores of its own (BROWSER_CPUS): the throttling is relative to the
// host's speed.
import { BIG_LISTINGS, SLOWDOWN, drawListing, fillBigQueue, slowPhone } from '../tests/browser/slow_phone.mjs';
import { startWorld } from '../tests/browser/harness.mjs';
import { benchBrowser, median, printSelectors, printTasks, traceDuring } from './trace.mjs';

const ROUNDS = parseInt(process.env.ROUNDS || '5', 10);
const TRACE = process.env.TRACE === '1';
const TRACE_ROUNDS = parseInt(process.env.TRACE_ROUNDS || '1', 10);
const ONLY = process.env.ONLY;   // a part of a listing's hash: draw only those
// The tasks a trace splits: those of 50 ms or more (MIN_TASK_MS: any other
// length, to see the whole drawing).
const MIN_TASK_US = parseFloat(process.env.MIN_TASK_MS || '50') * 1000;
const NAMES = {
  '#/500': 'queue page 2 (500 songs)', '#/browse/0/exact500': 'folder of 500 songs',
  '#/search/Manifold': 'search, 300 hits', '#/browse/0/many': 'folder of 500 folders',
};

async function traced(page, hash, rows) {
  let events;
  await drawListing(page, hash, rows, async (draw) => {
    events = await traceDuring(page, draw, { selectors: process.env.SELECTORS === '1' });
  });
  console.log(`  traced ${hash}:`);
  if (process.env.SELECTORS === '1') printSelectors(events);
  printTasks(events, MIN_TASK_US);
}

const world = await startWorld();
let own;
try {
  await fillBigQueue(world);
  own = await benchBrowser(world);
  const page = await slowPhone(own.browser, world.url);
  console.log('listing                     longest task (median, max)   long tasks of each drawing');
  for (const [hash, rows] of BIG_LISTINGS.filter((c) => !ONLY || c[0].includes(ONLY))) {
    const what = NAMES[hash] || hash;
    const longest = [];
    const all = [];
    for (let r = 0; r < ROUNDS; r++) {
      const tasks = await drawListing(page, hash, rows);
      longest.push(Math.max(0, ...tasks));
      all.push(tasks.length ? tasks.join('+') : '-');
    }
    console.log(`${what.padEnd(26)} ${String(median(longest)).padStart(6)} ms ${String(Math.max(...longest)).padStart(6)} ms   ${all.join(', ')}`);
    if (TRACE) for (let r = 0; r < TRACE_ROUNDS; r++) await traced(page, hash, rows);
  }
  console.log(`(${ROUNDS} drawings a listing, CPU ${SLOWDOWN}x slower; 0: no task over 50 ms; target: none over 50 ms)`);
} finally {
  if (own) await own.close();
  await world.stop();
}
