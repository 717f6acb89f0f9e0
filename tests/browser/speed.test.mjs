// How fast the page is on a phone, against the real binary with a real MPD
// and a 2,000-song queue: Lighthouse on its mobile preset (a mid-range
// phone, CPU 4x slower, a slow 4G link, all simulated), three runs one
// after the other, judged by their medians; and the long tasks while big
// pages are drawn with the CPU slowed 4x. The suite runs alone (its
// timings would suffer from other suites beside it).
//
// Timings depend on the machine and on what else runs on it. Lighthouse
// simulates the link, so its first and largest contentful paints come
// mostly from what the page loads before it can paint, and stay put on a
// busy machine; its blocking time and speed index are the host's own CPU
// time, four times over, and on two busy cores the score falls to the
// sixties. So by default the suite asserts what holds anywhere
// (accessibility, best practices, the back-forward cache, and the two
// paints within Lighthouse's "good" marks: nothing but the page and its
// style sheets before the first paint) and prints the score and the long
// tasks. With KELP_SPEED_STRICT=1, on a quiet machine, it also holds those
// to the page's aims: performance 95 or more, no long task while a big
// page is drawn. Best practices may lose only "errors-in-console": the
// cover layers the page asks for and the document root does not hold (the
// device's RAM picture, folder pictures, a song without a picture) are
// 404s that the browser reports there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import lighthouse from 'lighthouse';
import * as chromeLauncher from 'chrome-launcher';
import { chromium } from 'playwright-core';
import { ARTIFACTS, CHROMIUM_ARGS, startWorld } from './harness.mjs';
import { BIG_LISTINGS, drawListing, fillBigQueue, slowPhone } from './slow_phone.mjs';

const RUNS = 3;
const CATEGORIES = ['performance', 'accessibility', 'best-practices'];
const MAY_FAIL = new Set(['errors-in-console']);
const STRICT = process.env.KELP_SPEED_STRICT === '1';

let world;
before(async () => {
  world = await startWorld();
  await fillBigQueue(world);
});
after(async () => { if (world) await world.stop(); });

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

// Lighthouse's marks of a good first and largest contentful paint.
const GOOD_FCP_MS = 1800;
const GOOD_LCP_MS = 2500;

test('mobile preset: accessibility 100 (no audit failed), best practices 95 or more, good paints (strict: performance 95 or more)', async (t) => {
  const chrome = await chromeLauncher.launch({
    chromePath: '/usr/bin/chromium',
    chromeFlags: [...CHROMIUM_ARGS.filter((a) => a !== '--headless'), '--headless=new', '--no-sandbox'],
  });
  const runs = [];
  try {
    for (let i = 0; i < RUNS; i++) {
      const { lhr } = await lighthouse(world.url, { port: chrome.port, logLevel: 'error', onlyCategories: CATEGORIES });
      runs.push(lhr);
    }
  } finally {
    await chrome.kill();
  }
  await mkdir(ARTIFACTS, { recursive: true });
  await writeFile(path.join(ARTIFACTS, 'lighthouse.json'), JSON.stringify(runs[runs.length - 1]));

  const score = (lhr, c) => Math.round(lhr.categories[c].score * 100);
  const scores = Object.fromEntries(CATEGORIES.map((c) => [c, median(runs.map((r) => score(r, c)))]));
  const metric = (id) => median(runs.map((r) => r.audits[id].numericValue));
  t.diagnostic(`medians of ${RUNS}: ${JSON.stringify(scores)}; runs: ` +
               runs.map((r) => CATEGORIES.map((c) => score(r, c)).join('/')).join(', '));
  t.diagnostic(`FCP ${Math.round(metric('first-contentful-paint'))} ms, LCP ${Math.round(metric('largest-contentful-paint'))} ms, ` +
               `TBT ${Math.round(metric('total-blocking-time'))} ms, CLS ${metric('cumulative-layout-shift').toFixed(3)}, ` +
               `DOM ${median(runs.map((r) => r.audits['dom-size'].numericValue))} elements; ` +
               `host benchmark index ${Math.round(median(runs.map((r) => r.environment.benchmarkIndex)))}`);

  // What failed, by category, in the last run: named in the message.
  const last = runs[runs.length - 1];
  const failed = (c) => last.categories[c].auditRefs
    .filter((ref) => ref.weight > 0 && last.audits[ref.id].score !== null && last.audits[ref.id].score < 1)
    .map((ref) => `${ref.id} (${last.audits[ref.id].displayValue || last.audits[ref.id].score})`);
  const summary = JSON.stringify(Object.fromEntries(CATEGORIES.map((c) => [c, failed(c)])));
  t.diagnostic(`failed audits: ${summary}`);
  if (STRICT) assert.ok(scores.performance >= 95, `performance ${scores.performance}: ${summary}`);
  assert.ok(metric('first-contentful-paint') <= GOOD_FCP_MS, `first contentful paint: ${summary}`);
  assert.ok(metric('largest-contentful-paint') <= GOOD_LCP_MS, `largest contentful paint: ${summary}`);
  // Accessibility: no audit may fail in any run. An audit that errors out
  // (axe cut short on a loaded machine) lowers that run's score without a
  // finding, so the score itself must reach 100 in one run at least.
  const a11y = (pick) => [...new Set(runs.flatMap((r) => r.categories.accessibility.auditRefs
    .filter((ref) => ref.weight > 0 && pick(r.audits[ref.id])).map((ref) => ref.id)))];
  const a11yFailed = a11y((a) => a.score !== null && a.score < 1);
  const a11yErrored = a11y((a) => a.scoreDisplayMode === 'error');
  if (a11yErrored.length) t.diagnostic(`accessibility audits that errored: ${a11yErrored.join(', ')}`);
  assert.deepEqual(a11yFailed, [], `accessibility audits failed: ${summary}`);
  assert.equal(Math.max(...runs.map((r) => score(r, 'accessibility'))), 100, `accessibility: ${summary}`);
  assert.ok(scores['best-practices'] >= 95, `best practices ${scores['best-practices']}: ${summary}`);
  const bp = last.categories['best-practices'].auditRefs
    .filter((ref) => last.audits[ref.id].score === 0 && !MAY_FAIL.has(ref.id)).map((ref) => ref.id);
  assert.deepEqual(bp, [], 'best practices: only errors in console may fail');
  assert.equal(last.audits['bf-cache'].score, 1, `back-forward cache: ${JSON.stringify(last.audits['bf-cache'].details)}`);
});

test('with the CPU 4x slower the long tasks while a 500-entry queue, directory or search page is drawn (strict: none over 50 ms)', async (t) => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  try {
    const page = await slowPhone(browser, world.url);
    // Each page drawn fresh; when strict, up to three times: a task that
    // other programs on a busy machine stretched past 50 ms once is tried
    // again.
    const long = [];
    for (const [hash, rows] of BIG_LISTINGS) {
      const attempts = [];
      for (let attempt = 0; attempt < (STRICT ? 3 : 1); attempt++) {
        const tasks = await drawListing(page, hash, rows);
        attempts.push(tasks.length ? tasks.join('+') : 'none');
        if (tasks.length === 0) break;
      }
      t.diagnostic(`${hash}: long tasks per attempt: ${attempts.join(', ')}`);
      if (attempts[attempts.length - 1] !== 'none') long.push(`${hash}: ${attempts.join(', ')} ms`);
    }
    if (STRICT) assert.deepEqual(long, []);
  } finally {
    await browser.close();
  }
});
