// What the library's scale test and its benchmark share: a library of
// albums with photo covers, the CPU slowdown and the longest task of a
// listing being drawn.
import { execFileSync } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { waitFor } from './harness.mjs';

export const ALBUMS = 60;

const albumDir = (i) => `covers/${String(i).padStart(2, '0')}`;

// A database of ALBUMS albums of one song each, by 20 album artists, and
// a music directory with a folder for each album (its cover goes there;
// the songs exist only in the database). Returns both paths.
export async function coverLibrary(dir) {
  const music = path.join(dir, 'music');
  const lines = [];
  for (let i = 0; i < ALBUMS; i += 1) {
    await mkdir(path.join(music, albumDir(i)), { recursive: true });
    const artist = `Artist ${String(i % 20).padStart(2, '0')}`;
    lines.push([`${albumDir(i)}/01 Song.flac`, `Artist=${artist}`, `AlbumArtist=${artist}`,
      `Album=Album ${String(i).padStart(2, '0')}`, 'Title=Song', 'Track=1', 'Time=200'].join('\t'));
  }
  const database = path.join(dir, 'covers.db');
  execFileSync(process.env.KELP_MAKE_MPD_DB, ['songs', database], { input: lines.join('\n') + '\n' });
  return { database, music };
}

// Each album's cover.jpg: a 1000x1000 picture as busy as a photo (colours
// with detail and grain, different for every album), drawn by the browser.
export async function drawCovers(world, music) {
  const context = await world.browser.newContext();
  const page = await context.newPage();
  for (let i = 0; i < ALBUMS; i += 1) {
    const url = await page.evaluate((seed) => {
      const c = document.createElement('canvas');
      c.width = c.height = 1000;
      const g = c.getContext('2d');
      const grad = g.createLinearGradient(0, 0, 1000, 1000);
      grad.addColorStop(0, `hsl(${(seed * 47) % 360}, 70%, 45%)`);
      grad.addColorStop(1, `hsl(${(seed * 47 + 150) % 360}, 60%, 60%)`);
      g.fillStyle = grad;
      g.fillRect(0, 0, 1000, 1000);
      const px = g.getImageData(0, 0, 1000, 1000);
      let state = seed * 2654435761 >>> 0;
      const next = () => { state = (state * 1103515245 + 12345) >>> 0; return state >>> 24; };
      // Detail at the thumbnail's scale too (blocks of 8 px), which a
      // scaled-down grain alone would not leave.
      const blocks = [];
      for (let b = 0; b < 125 * 125; b += 1) blocks.push([next() - 128, next() - 128, next() - 128]);
      for (let p = 0, i = 0; p < px.data.length; p += 4, i += 1) {
        const block = blocks[Math.floor(i / 1000 / 8) * 125 + Math.floor((i % 1000) / 8)];
        const grain = (next() >> 4) - 8;
        px.data[p] += block[0] / 2 + grain;
        px.data[p + 1] += block[1] / 2 + grain;
        px.data[p + 2] += block[2] / 2 + grain;
      }
      g.putImageData(px, 0, 0);
      return c.toDataURL('image/jpeg', 0.9);
    }, i + 1);
    await writeFile(path.join(music, albumDir(i), 'cover.jpg'), Buffer.from(url.split(',')[1], 'base64'));
  }
  await context.close();
}

// The generated names are in several scripts (Latin with accents, Greek,
// Cyrillic). The first frame that shows a script the page has not shown
// before loads its fonts, a task of its own of some 50-100 ms on a CPU
// slowed 4 times, once in a page's life; a page that shows the queue has
// paid it long before it draws a listing. This shows a line of them.
export async function warmFonts(page) {
  await page.evaluate(() => new Promise((resolve) => {
    const line = document.createElement('div');
    line.style.cssText = 'position: fixed; top: 0; left: 0; opacity: 0.01; pointer-events: none';
    // The words of make_mpd_db's names.
    line.textContent = '\u00c5ngstr\u00f6m \u03a9\u03bc\u03ad\u03b3\u03b1 \u0141\u00f3d\u017a Caf\u00e9 Ni\u00f1o ' +
      'Stra\u00dfe \u0414\u043e\u0440\u043e\u0433\u0430 \u010c\u00e1rka Fj\u00f6r\u00f0ur \u00dcr\u00fcmqi ' +
      'Se\u00f1orita \u0398\u03ac\u03bb\u03b1\u03c3\u03c3\u03b1 \u00c6ther \u00d8resund Cr\u00e8me ' +
      'Br\u00fbl\u00e9e Krak\u00f3w \u00d1and\u00fa G\u00f6teborg \u0420\u0435\u043a\u0430 ' +
      '\u017b\u00f3\u0142w Ma\u00f1ana \u0112nergija \u0136ekava \u0160iauliai J\u00f6kull \u00c7a ' +
      'D\u00e9j\u00e0 Vu Na\u00efve Fa\u00e7ade \u00dcber R\u00e9sum\u00e9 Co\u00f6peration ' +
      'Sm\u00f6rg\u00e5sbord Pi\u00f1ata Fianc\u00e9e \u041c\u043e\u0441\u043a\u0432\u0430 ' +
      '\u0391\u03b8\u03ae\u03bd\u03b1 Z\u00fcrich \u00b7 0123456789 \u00c9lectronique M\u00fasica';
    document.body.appendChild(line);
    requestAnimationFrame(() => setTimeout(() => { line.remove(); resolve(); }, 100));
  }));
}

// Chromium's CPU throttling for the page.
export async function slowCpu(page, rate) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate });
  return cdp;
}

// Goes to `hash` and waits until `count` elements match `items` (or the
// listing has no more), then for the page to settle; returns the longest
// task meanwhile in ms (0 for none over 50 ms).
export async function longestTask(page, hash, items, count) {
  await page.evaluate((h) => {
    window.kelpLongTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.kelpLongTasks.push(e.duration);
    }).observe({ type: 'longtask' });
    window.location.hash = h;
  }, hash);
  // Counted by the page itself: the driver's own element queries compile
  // its script into the page, two tasks of some 40 ms on the slowed CPU
  // that are none of the page's.
  const drawn = () => page.evaluate((s) => document.querySelectorAll(s).length, items);
  await waitFor(async () => (await drawn()) >= count, { timeout: 60000, what: `${count} of ${items}` });
  await page.waitForTimeout(1500);
  return page.evaluate(() => Math.round(Math.max(0, ...window.kelpLongTasks)));
}

// The same drawing, with the length of every task of the page's main
// thread read from a browser trace of its tasks as well: the page's own
// watch names only those over 50 ms, the trace says how far below the
// others stay. Returns { observed, traced } in ms.
export async function tracedLongestTask(page, cdp, hash, items, count) {
  const events = [];
  const collect = (d) => { events.push(...d.value); };
  cdp.on('Tracing.dataCollected', collect);
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { categories: 'disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
  const observed = await longestTask(page, hash, items, count);
  await cdp.send('Tracing.end');
  await complete;
  cdp.off('Tracing.dataCollected', collect);
  // The trace holds every renderer of the browser; the page's main thread
  // is the renderer main thread that ran longest meanwhile.
  const mains = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' &&
                                      e.args.name === 'CrRendererMain').map((e) => `${e.pid}/${e.tid}`));
  const threads = new Map();
  for (const e of events) {
    const key = `${e.pid}/${e.tid}`;
    if (e.name !== 'RunTask' || e.ph !== 'X' || !mains.has(key)) continue;
    const t = threads.get(key) || { total: 0, longest: 0 };
    t.total += e.dur;
    t.longest = Math.max(t.longest, e.dur);
    threads.set(key, t);
  }
  const main = [...threads.values()].sort((a, b) => b.total - a.total)[0];
  return { observed, traced: main ? Math.round(main.longest / 1000) : 0 };
}
