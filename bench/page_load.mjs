// What a page load costs a phone, kelp against nginx serving the same
// files the same way (gzip copies, ETags, Cache-Control: no-cache): bytes
// and requests of a first and a repeat visit, and the time to the load
// event of both over a slow mobile link (1.6 Mbit/s down, 750 kbit/s up,
// 150 ms latency, set through the DevTools protocol) on a phone's CPU
// (4 times slower); for kelp also the time to the first drawn state and
// the blocking time of the main thread (each long task's time above 50 ms)
// until the page has settled, with the first page of a 2,000-song queue.
//
// Run by hand (not part of ctest), after a build:
//   node bench/page_load.mjs            (kelp from build/kelp, or KELP_BINARY)
// or: cmake --build build --target bench_page_load
// Knobs (environment): ROUNDS=3; KELP_BINARY names the build measured (an
// older build gives the figures before a change).
//
// kelp runs against a private MPD as in the browser tests; nginx (config
// from bench/nginx_conf.sh) serves htdocs/, the build's gzip copies and the
// same document-root files. Chromium emulates a Moto G4. Each round visits
// each server in a fresh browser context (first visit, then a repeat visit
// with the cache of the first), once at full speed for the byte counts and
// once throttled for the times; the servers' order alternates per round,
// and the table shows medians.
import { spawn, execFileSync } from 'node:child_process';
import { cp, mkdir, writeFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { devices } from 'playwright-core';
import { REPO, startWorld, waitFor } from '../tests/browser/harness.mjs';

const ROUNDS = parseInt(process.env.ROUNDS || '3', 10);
const KELP = process.env.KELP_BINARY || path.join(REPO, 'build', 'kelp');
const GZIP_COPIES = path.join(path.dirname(KELP), 'generated', 'gzip');
const PHONE = devices['Moto G4'];
const SLOW = { offline: false, latency: 150, downloadThroughput: 1.6e6 / 8,
               uploadThroughput: 750e3 / 8, connectionType: 'cellular4g' };
const CPU_SLOWDOWN = 4;

// Long tasks of the page, summed as blocking time, and the moment the
// first state is drawn (a time in the counter), both from navigation start.
const WATCH_PAGE = () => {
  window.kelp_bench = { blocking: 0, firstState: null };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.kelp_bench.blocking += Math.max(0, e.duration - 50);
  }).observe({ type: 'longtask', buffered: true });
  const check = () => {
    const c = document.querySelector('.counter');
    if (c && /\d+:\d\d \/ \d+:\d\d/.test(c.textContent)) {
      window.kelp_bench.firstState = performance.now();
    } else {
      requestAnimationFrame(check);
    }
  };
  requestAnimationFrame(check);
};

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// nginx over a copy of what kelp serves: the bundle's files with their
// gzip copies beside them, and kelp's document root.
async function startNginx(world) {
  const prefix = path.join(world.dir, 'nginx');
  const www = path.join(world.dir, 'www');
  await mkdir(path.join(prefix, 'logs'), { recursive: true });
  await cp(path.join(REPO, 'htdocs'), www, { recursive: true });
  await cp(GZIP_COPIES, www, { recursive: true });
  await cp(world.appliance.docroot, www, { recursive: true });
  const port = await freePort();
  const conf = execFileSync(path.join(REPO, 'bench', 'nginx_conf.sh'), [prefix, www, String(port)]);
  await writeFile(path.join(prefix, 'nginx.conf'), conf);
  const proc = spawn('nginx', ['-p', prefix, '-c', path.join(prefix, 'nginx.conf')], { stdio: 'ignore' });
  await waitFor(() => listening(port), { timeout: 10000, what: 'nginx to listen' });
  return { url: `http://127.0.0.1:${port}/`, stop: () => proc.kill('SIGTERM') };
}

// One visit: bytes received (headers and bodies as they came over the
// wire), requests, and the time from navigation start to the load event.
async function visit(page, cdp, url, drawsState) {
  const seen = { bytes: 0, requests: 0 };
  const finished = (e) => { seen.bytes += e.encodedDataLength; seen.requests += 1; };
  cdp.on('Network.loadingFinished', finished);
  await page.goto(url, { waitUntil: 'load', timeout: 120000 });
  const loadMs = await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd);
  await page.waitForLoadState('networkidle', { timeout: 120000 });
  if (drawsState) {
    await page.waitForFunction(() => window.kelp_bench.firstState !== null, null, { timeout: 60000 });
    await page.waitForTimeout(1500); // the queue's second listing, and its drawing
  }
  const { blocking, firstState } = await page.evaluate(() => window.kelp_bench);
  cdp.off('Network.loadingFinished', finished);
  return { ...seen, loadMs, blocking, firstState };
}

// A first visit and a repeat visit (by way of a blank page) in a fresh
// context, so the second has the cache of the first.
async function firstAndRepeat(browser, url, conditions, drawsState) {
  const context = await browser.newContext({ ...PHONE });
  try {
    await context.addInitScript(WATCH_PAGE);
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    if (conditions) {
      await cdp.send('Network.emulateNetworkConditions', conditions);
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: CPU_SLOWDOWN });
    }
    const first = await visit(page, cdp, url, drawsState);
    await page.goto('about:blank');
    const repeat = await visit(page, cdp, url, drawsState);
    return { first, repeat };
  } finally {
    await context.close();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const kb = (bytes) => `${(bytes / 1000).toLocaleString('en', { maximumFractionDigits: bytes < 10000 ? 1 : 0 })} KB`;
const sec = (ms) => `${(ms / 1000).toFixed(2)} s`;
const ms = (t) => `${Math.round(t)} ms`;

const world = await startWorld();
let nginx;
try {
  await world.mpc('clear');
  for (const dir of ['many', 'exact500', 'hits300']) await world.mpc('add', dir);
  await world.mpc('play', '1');
  await world.mpc('pause');
  nginx = await startNginx(world);
  const servers = { kelp: world.url, nginx: nginx.url };
  const results = { kelp: [], nginx: [] };
  for (let round = 1; round <= ROUNDS; round++) {
    const order = round % 2 ? ['kelp', 'nginx'] : ['nginx', 'kelp'];
    for (const name of order) {
      // Only kelp answers the page's WebSocket: nginx's copy draws no state.
      const fast = await firstAndRepeat(world.browser, servers[name], null, false);
      const slow = await firstAndRepeat(world.browser, servers[name], SLOW, name === 'kelp');
      results[name].push({ fast, slow });
      console.log(`  round ${round} ${name.padEnd(5)} first ${kb(fast.first.bytes)} in ${fast.first.requests} requests,` +
                  ` repeat ${kb(fast.repeat.bytes)}; slow: first ${sec(slow.first.loadMs)}, repeat ${sec(slow.repeat.loadMs)}` +
                  (name === 'kelp' ? `, state drawn ${sec(slow.first.firstState)} / ${sec(slow.repeat.firstState)},` +
                   ` blocking ${ms(slow.first.blocking)} / ${ms(slow.repeat.blocking)}` : ''));
    }
  }
  console.log(`\nMedians of ${ROUNDS} rounds, Chromium emulating a Moto G4; slow: 1.6 Mbit/s, 150 ms latency,` +
              ` CPU ${CPU_SLOWDOWN}x slower.\n`);
  console.log('| server | first load | repeat load | first load, slow | repeat, slow |');
  console.log('|---|---|---|---|---|');
  for (const name of ['kelp', 'nginx']) {
    const r = results[name];
    const m = (f) => median(r.map(f));
    console.log(`| ${name} | ${kb(m((x) => x.fast.first.bytes))}, ${m((x) => x.fast.first.requests)} requests` +
                ` | ${kb(m((x) => x.fast.repeat.bytes))} | ${sec(m((x) => x.slow.first.loadMs))}` +
                ` | ${sec(m((x) => x.slow.repeat.loadMs))} |`);
  }
  const k = results.kelp;
  const mk = (f) => median(k.map(f));
  console.log('\n| kelp, slow | first load | repeat load |');
  console.log('|---|---|---|');
  console.log(`| state drawn | ${sec(mk((x) => x.slow.first.firstState))} | ${sec(mk((x) => x.slow.repeat.firstState))} |`);
  console.log(`| blocking time | ${ms(mk((x) => x.slow.first.blocking))} | ${ms(mk((x) => x.slow.repeat.blocking))} |`);
} finally {
  if (nginx) nginx.stop();
  await world.stop();
}
