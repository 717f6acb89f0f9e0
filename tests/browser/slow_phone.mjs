// What the speed suite and the listings bench share: a phone page with its
// CPU slowed 4x and its long tasks recorded, the big listings they draw
// and one drawing of a listing.
import { waitFor, sleep } from './harness.mjs';

export const SLOWDOWN = 4;

// The queue the big listings need: the 500-entry folders and the 300 hits.
export async function fillBigQueue(world) {
  await world.mpc('clear');
  for (const dir of ['many', 'exact500', 'hits300']) await world.mpc('add', dir);
  await world.mpc('play', '1');
  await world.mpc('pause');
}

// The listings, by location, with the number of their rows once drawn.
export const BIG_LISTINGS = [['#/500', 501], ['#/browse/0/exact500', 500], ['#/search/Manifold', 302],
  ['#/browse/0/many', 500]];

// The listing's own rows (a results bar or note is no entry).
export const rowCount = (page) => page.$$eval('#music-table > tr[data-listing]', (rows) => rows.length);

// A phone page at `url` in a context of its own in `browser`, its CPU 4x
// slower, the durations of its long tasks gathered in window.long_tasks;
// returned once its first queue page is drawn and settled.
export async function slowPhone(browser, url) {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  await context.addInitScript(() => {
    window.long_tasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.long_tasks.push(Math.round(e.duration));
    }).observe({ type: 'longtask', buffered: true });
  });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: SLOWDOWN });
  await page.goto(url);
  if (process.env.EXTRA_CSS) await page.addStyleTag({ content: process.env.EXTRA_CSS });
  await waitFor(async () => (await rowCount(page)) === 501, { timeout: 30000, what: 'the first queue page' });
  await sleep(2000);
  return page;
}

// Shows a small listing, then draws the one at `hash` fresh; returns the
// long tasks (ms) from the change of location until the page has settled.
// `during`, if given, is awaited around the drawing (it gets a function
// that does it).
export async function drawListing(page, hash, rows, during = (draw) => draw()) {
  await page.evaluate(() => { location.hash = '#/browse/0/albums'; });
  await waitFor(async () => (await rowCount(page)) < 20, { timeout: 20000, what: 'a small listing' });
  await sleep(1000);
  await during(async () => {
    await page.evaluate(() => { window.long_tasks = []; });
    await page.evaluate((h) => { location.hash = h; }, hash);
    await waitFor(async () => (await rowCount(page)) === rows, { timeout: 20000, what: `${hash} drawn` });
    await sleep(1500);
  });
  return page.evaluate(() => window.long_tasks);
}
