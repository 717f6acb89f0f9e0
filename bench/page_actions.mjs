// From a tap to the page showing its result, on loopback: kelp and its
// MPD as in the browser tests, Chromium at a phone's size. Four actions,
// RUNS times each, alternating between two targets so that every run
// changes something:
//   play album     Play on an album folder until the player shows its first song
//   play next      Play next on a queued song until the queue shows it next
//   move           a queue row's handle moved down (arrow key) until the queue shows it there
//   playlist open  a stored playlist of 500 songs tapped until its songs are drawn
// The time runs in the page: from just before the control's click (or key)
// handler to the first DOM change at which the result shows; a run that
// takes longer than 5 s counts as failed. Play album starts from a paused
// player (see playAlbum). The floor, measured in the same
// run, is one command's round trip on the page's socket with no drawing
// (MPD_API_GET_OUTPUTS until its "outputnames" arrives).
//
// Run by hand (not part of ctest), after a build:
//   node bench/page_actions.mjs         (kelp from build/kelp, or KELP_BINARY)
// or: cmake --build build --target bench_page_actions
// Knobs (environment): RUNS=50
import { startWorld, waitFor, queueListed, sleep } from '../tests/browser/harness.mjs';

const RUNS = parseInt(process.env.RUNS || '50', 10);
const BOUND_MS = 100;

// Between runs: the queue refresh that the last run caused is drawn (the
// page moves a row at once and draws MPD's queue when it comes).
async function queueSettled(page) {
  await sleep(30);
  await waitFor(() => page.received.filter((t) => t.startsWith('{"type":"queue"')).length ===
    page.sent.filter((t) => t.startsWith('MPD_API_GET_QUEUE,')).length, { what: 'queue listings answered' });
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

// Installs window.__measure(act, done): runs act() and resolves with the
// milliseconds until done() first holds, checked at every DOM change; and
// window.__queueTitles(): the queue's song titles as the page shows them.
function installMeter(page) {
  return page.evaluate(() => {
    window.__queueTitles = () => [...document.querySelectorAll('#music-table > tr[trackid]')]
      .map((r) => r.children[1].textContent);
    window.__measure = (act, done) => new Promise((resolve, reject) => {
      const t0 = performance.now();
      const observer = new MutationObserver(() => {
        if (done()) { observer.disconnect(); clearTimeout(timer); resolve(performance.now() - t0); }
      });
      const timer = setTimeout(() => { observer.disconnect(); reject(new Error('no result within 5 s')); }, 5000);
      observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      act();
    });
  });
}

async function roundTrip(world, page) {
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    times.push(await page.evaluate(() => new Promise((resolve) => {
      const base = message_handlers.outputnames;
      const t0 = performance.now();
      message_handlers.outputnames = (obj) => {
        message_handlers.outputnames = base;
        resolve(performance.now() - t0);
        base(obj);
      };
      send_command(commands.getOutputs());
    })));
  }
  return times;
}

async function playAlbum(world, page) {
  await page.evaluate(() => { location.hash = '#/browse/0/albums'; });
  await waitFor(() => page.$$eval('#music-table tr.dir .row-play', (b) => b.length === 3), { what: 'albums' });
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const [album, first] = i % 2 ? ['Basalt', 'Stone'] : ['Aurora', 'Dawn'];
    // Paused between runs (not timed): the test MPD's null outputs take up
    // to 2.5 s to switch songs while they play, as a plain "mpc play N"
    // shows; that is MPD's time, not the page's or kelp's.
    await world.mpc('pause');
    times.push(await page.evaluate(([a, f]) => window.__measure(
      () => document.querySelector(`#music-table tr.dir .row-play[aria-label="Play ${a}"]`).click(),
      () => document.querySelector('#carousel-0 .currenttrack').textContent === ` ${f}`), [album, first]));
  }
  return times;
}

async function playNext(world, page) {
  // The long song plays throughout; Stone and Sand take turns after it.
  await world.setQueue(['long', 'albums/Aurora', 'albums/Basalt']);
  await world.mpc('play', '1');
  await page.evaluate(() => { location.hash = '#/0'; });
  await queueListed(page);
  await waitFor(() => page.evaluate(() => last_state && last_state.data.songpos === 0), { what: 'long song playing' });
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const title = i % 2 ? 'Stone' : 'Sand';
    await waitFor(() => page.evaluate((t) => !!document.querySelector(`#music-table .row-next[aria-label="Play next: ${t}"]`), title),
                  { what: `${title} drawn` });
    times.push(await page.evaluate((t) => window.__measure(
      () => document.querySelector(`#music-table .row-next[aria-label="Play next: ${t}"]`).click(),
      () => window.__queueTitles()[1] === t), title));
    await queueSettled(page);
  }
  await world.mpc('stop');
  return times;
}

async function move(world, page) {
  await world.setQueue(['albums/Aurora', 'albums/Basalt']);
  await page.evaluate(() => { location.hash = '#/0'; });
  await queueListed(page);
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    // Dawn goes down one place, then back up.
    const [key, at] = i % 2 ? [38, 0] : [40, 1];   // up, down
    await waitFor(() => page.evaluate(() => !!document.querySelector('#music-table .drag-handle[aria-label^="Move Dawn"]')),
                  { what: 'Dawn drawn' });
    times.push(await page.evaluate(([k, a]) => window.__measure(
      () => document.querySelector('#music-table .drag-handle[aria-label^="Move Dawn"]')
        .dispatchEvent(new KeyboardEvent('keydown', { key: k === 38 ? 'ArrowUp' : 'ArrowDown', keyCode: k, which: k, bubbles: true })),
      () => window.__queueTitles()[a] === 'Dawn'), [key, at]));
    await queueSettled(page);
  }
  return times;
}

async function playlistOpen(world, page) {
  await world.setQueue(['exact500']);
  await world.mpc('rm', 'bench 500').catch(() => {});
  await world.mpc('save', 'bench 500');
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    await page.evaluate(() => { location.hash = '#/playlists'; });
    await waitFor(() => page.evaluate(() => !!document.querySelector('#music-table tr.stored-playlist[data-name="bench 500"]')),
                  { what: 'playlists listed' });
    times.push(await page.evaluate(() => window.__measure(
      () => document.querySelector('#music-table tr.stored-playlist[data-name="bench 500"]').click(),
      () => document.querySelectorAll('#music-table > tr.playlist-entry').length === 500)));
  }
  await world.mpc('rm', 'bench 500');
  return times;
}

const world = await startWorld();
try {
  await world.setQueue(['long']);
  const page = await world.newPage({ width: 390, height: 844, isMobile: true });
  await queueListed(page);
  await installMeter(page);
  const results = [];
  for (const [name, run] of [['round trip (floor)', roundTrip], ['play album', playAlbum], ['play next', playNext], ['move', move],
                             ['playlist open', playlistOpen]]) {
    const times = await run(world, page);
    results.push([name, times]);
    console.log(`  ${name}: ${times.length} runs`);
  }
  console.log(`\nTap to result on loopback, ${RUNS} runs each, Chromium at 390x844; bound: p95 <= ${BOUND_MS} ms.\n`);
  console.log('| action | p50 | p95 | max | within bound |');
  console.log('|---|---|---|---|---|');
  let ok = true;
  for (const [name, times] of results) {
    const p95 = pct(times, 95);
    if (!name.includes('floor')) ok = ok && p95 <= BOUND_MS;
    console.log(`| ${name} | ${pct(times, 50).toFixed(1)} ms | ${p95.toFixed(1)} ms | ${Math.max(...times).toFixed(1)} ms |` +
                ` ${p95 <= BOUND_MS ? 'yes' : 'NO'} |`);
  }
  process.exitCode = ok ? 0 : 1;
} finally {
  await world.stop();
}
