// The page's work outside its listings on a phone's CPU (4 times slower,
// Chromium's CPU throttling), on a 500-song queue page whose song plays:
//   push        the once-a-second state push that moves only the elapsed
//               time, on an idle page
//   push, drawing  the same push landing while a 500-song queue page is
//               being drawn (ROUNDS drawings)
//   queue change   a song added to (or removed from) the queue's end: the
//               "update_queue" push, the page asking for its queue again
//               and drawing it if it changed (ROUNDS changes)
//   page change    two songs of the page shown swapped: the same, with a
//               page that changed
//   page change, scrolled   the same with the page scrolled down 150 rows
//   song change    "Next" and "Previous" in turn (ROUNDS changes): the
//               "song_change" push (title, cover), the notification that
//               follows it and the state push with the new song
// For each, the median and the largest of: the handler's time (the
// message's script, with any style or layout it forced), the frame after
// it (from the next animation frame to the task after it: the style,
// layout and paint that the handler left to the browser), and the page's
// longest task (0: none over 50 ms). Target: no task over 50 ms, and a
// push that moves only the elapsed time a few milliseconds.
//
// With TRACE=1 one more round of each is traced, and every task of
// MIN_TASK_MS (default 8) or more is split into what the main thread did
// and which function forced a style or layout pass.
//
// Run by hand (not part of ctest), after a build:
//   node bench/page_pushes.mjs          (kelp from build/kelp, or KELP_BINARY)
// or: cmake --build build --target bench_page_pushes
// Knobs (environment): ROUNDS=8, PUSHES=10 (idle pushes measured), TRACE=1,
// MIN_TASK_MS=8, ONLY=<part of a case's name>, BROWSER_CPUS=<taskset list>
// (give the browser quiet cores of its own: the throttling is relative to
// the host's speed).
import { SLOWDOWN, fillBigQueue, rowCount, slowPhone } from '../tests/browser/slow_phone.mjs';
import { sleep, startWorld, waitFor } from '../tests/browser/harness.mjs';
import { benchBrowser, median, printTasks, traceDuring } from './trace.mjs';

const ROUNDS = parseInt(process.env.ROUNDS || '8', 10);
const PUSHES = parseInt(process.env.PUSHES || '10', 10);
const TRACE = process.env.TRACE === '1';
const MIN_TASK_US = parseFloat(process.env.MIN_TASK_MS || '8') * 1000;
const ONLY = process.env.ONLY;
const QUEUE_PAGE = '#/500';
// The playing song: the 600 s tone, twice, in the middle of that page.
const PLAYING_POS = 700;

// Wraps the page's message handlers and its notification so that each
// call logs its time and the frame after it, and logs the long tasks with
// their start.
function installMeter(page) {
  return page.evaluate(() => {
    const log = [];
    const long = [];
    let song;
    window.__meter = { log, long };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) long.push({ start: e.startTime, ms: e.duration });
    }).observe({ type: 'longtask' });
    const wrap = (name, fn) => function (...args) {
      const body = document.getElementById('music-table');
      const entry = { name, t0: performance.now(), ms: 0, frame: null, drawing: body.hasAttribute('data-drawing') };
      if (name === 'state') {
        const id = args[0] && args[0].data ? args[0].data.currentsongid : undefined;
        entry.newSong = song !== undefined && id !== song;
        song = id;
      }
      try {
        return fn.apply(this, args);
      } finally {
        entry.ms = performance.now() - entry.t0;
        log.push(entry);
        requestAnimationFrame(() => {
          const t = performance.now();
          setTimeout(() => { entry.frame = performance.now() - t; }, 0);
        });
      }
    };
    for (const type of ['state', 'song_change', 'update_queue', 'queue']) {
      message_handlers[type] = wrap(type, message_handlers[type]);
    }
    window.notify_html = wrap('notification', window.notify_html);
  });
}

const now = (page) => page.evaluate(() => performance.now());
const meter = (page, from) => page.evaluate((t) => ({
  log: window.__meter.log.filter((e) => e.t0 >= t),
  long: window.__meter.long.filter((e) => e.start >= t).map((e) => Math.round(e.ms)),
}), from);

async function settled(page) {
  await waitFor(() => page.evaluate(() => {
    const body = document.getElementById('music-table');
    return !body.hasAttribute('data-drawing') && body.querySelectorAll('tr[data-listing]').length >= 500;
  }), { timeout: 20000, what: 'the queue page drawn' });
  await sleep(1200);
}

async function drawQueuePage(page) {
  await page.evaluate(() => { location.hash = '#/browse/0/albums'; });
  await waitFor(async () => (await rowCount(page)) < 20, { timeout: 20000, what: 'a small listing' });
  await sleep(1000);
  await page.evaluate((h) => { location.hash = h; }, QUEUE_PAGE);
  await settled(page);
}

let queueGrown = false;
const CASES = [
  ['push', async (page) => {
    await sleep(1000 * PUSHES + 500);
  }],
  ['push, drawing', async (page) => {
    await drawQueuePage(page);
  }],
  ['queue change', async (page, world) => {
    if (queueGrown) await world.mpc('del', '2003'); else await world.mpc('add', 'albums/Aurora/01 Dawn.flac');
    queueGrown = !queueGrown;
    await waitFor(async () => (await meter(page, page.from)).log.some((e) => e.name === 'queue'),
                  { timeout: 20000, what: 'the queue listing' });
    await settled(page);
  }],
  ['page change', async (page, world) => {
    await world.mpc('move', '600', '601');
    await waitFor(async () => (await meter(page, page.from)).log.some((e) => e.name === 'queue'),
                  { timeout: 20000, what: 'the queue listing' });
    await settled(page);
  }],
  ['page change, scrolled', async (page, world) => {
    await page.evaluate(() => { document.getElementById('music-table').scrollTop = 150 * 37; });
    await sleep(500);
    page.from = await now(page);
    await world.mpc('move', '600', '601');
    await waitFor(async () => (await meter(page, page.from)).log.some((e) => e.name === 'queue'),
                  { timeout: 20000, what: 'the queue listing' });
    await settled(page);
  }],
  ['song change', async (page, world, r) => {
    await world.mpc(r % 2 ? 'prev' : 'next');
    await waitFor(async () => (await meter(page, page.from)).log.some((e) => e.name === 'notification'),
                  { timeout: 20000, what: 'the notification' });
    await sleep(2500);
  }],
];
// What each case measures, of the handler calls logged in a round: the
// push case only states while no listing was drawn, the drawing case only
// those during the drawing, the song change the state that brought the
// new song.
const MEASURED = {
  push: (log) => log.filter((e) => e.name === 'state' && !e.drawing),
  'push, drawing': (log) => log.filter((e) => e.name === 'state' && e.drawing),
  'queue change': (log) => log.filter((e) => e.name === 'update_queue' || e.name === 'queue'),
  'page change': (log) => log.filter((e) => e.name === 'update_queue' || e.name === 'queue'),
  'page change, scrolled': (log) => log.filter((e) => e.name === 'update_queue' || e.name === 'queue'),
  'song change': (log) => log.filter((e) => e.name === 'song_change' || e.name === 'notification' || e.newSong),
};

const fmt = (v) => (v.length ? `${median(v).toFixed(1).padStart(6)} ${Math.max(...v).toFixed(1).padStart(6)}` : '     -      -');

const world = await startWorld();
let own;
try {
  await fillBigQueue(world);
  await world.mpc('add', 'long');
  await world.mpc('add', 'long');
  await world.mpc('move', '2001', String(PLAYING_POS));
  await world.mpc('move', '2002', String(PLAYING_POS + 1));
  await world.mpc('play', String(PLAYING_POS));
  own = await benchBrowser(world);
  const page = await slowPhone(own.browser, world.url);
  await page.evaluate((h) => { location.hash = h; }, QUEUE_PAGE);
  await settled(page);
  await installMeter(page);
  console.log('case                    handler   (median, max ms)   frame after     longest task   n');
  for (const [name, run] of CASES.filter((c) => !ONLY || c[0].includes(ONLY))) {
    const byHandler = new Map();
    const longest = [];
    for (let r = 0; r < (name === 'push' ? 1 : ROUNDS); r++) {
      page.from = await now(page);
      await run(page, world, r);
      const { log, long } = await meter(page, page.from);
      for (const e of MEASURED[name](log)) {
        const h = byHandler.get(e.name) || { ms: [], frame: [] };
        h.ms.push(e.ms);
        if (e.frame !== null) h.frame.push(e.frame);
        byHandler.set(e.name, h);
      }
      longest.push(Math.max(0, ...long));
    }
    for (const [handler, h] of byHandler) {
      console.log(`${name.padEnd(22)}  ${handler.padEnd(12)} ${fmt(h.ms)}    ${fmt(h.frame)}   ${fmt(longest)}  ${h.ms.length}`);
    }
    if (TRACE) {
      page.from = await now(page);
      const events = await traceDuring(page, () => run(page, world, ROUNDS));
      console.log(`  traced ${name}:`);
      printTasks(events, MIN_TASK_US, '    ');
    }
  }
  console.log(`(CPU ${SLOWDOWN}x slower; longest task 0: none over 50 ms; ${ROUNDS} rounds, ${PUSHES} s of idle pushes)`);
} finally {
  if (own) await own.close();
  await world.stop();
}
