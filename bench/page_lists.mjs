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
// listing's hash>, BROWSER_CPUS=<taskset list>. Give the browser quiet
// cores of its own (BROWSER_CPUS): the throttling is relative to the
// host's speed.
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, startWorld } from '../tests/browser/harness.mjs';
import { BIG_LISTINGS, SLOWDOWN, drawListing, fillBigQueue, slowPhone } from '../tests/browser/slow_phone.mjs';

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
const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];

// The main thread's events of one trace, and what each long task held:
// time of its own per event kind, and per script function (the sampling
// profiler's self time).
function splitLongTasks(events) {
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain' &&
                           events.some((f) => f.pid === e.pid && f.tid === e.tid && f.name === 'RunTask'));
  if (!main) return [];
  const mine = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && e.dur !== undefined)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const tasks = mine.filter((e) => e.name === 'RunTask' && e.dur >= MIN_TASK_US);
  const out = [];
  for (const task of tasks) {
    const inside = mine.filter((e) => e !== task && e.ts >= task.ts && e.ts + e.dur <= task.ts + task.dur);
    // Self time: an event's duration less its direct children's.
    const own = new Map();
    const stack = [];
    const add = (e, ms) => own.set(e.name, (own.get(e.name) || 0) + ms);
    for (const e of inside) {
      while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
      if (stack.length) add(stack[stack.length - 1], -e.dur / 1000);
      add(e, e.dur / 1000);
      stack.push(e);
    }
    const kinds = [...own].filter(([, ms]) => ms >= 1).sort((a, b) => b[1] - a[1])
      .map(([k, ms]) => `${k} ${ms.toFixed(1)}`);
    // How much each style and layout pass had to do.
    // A pass that script forced names the function that asked for it.
    const forcedBy = (e) => {
      const frame = (e.args?.beginData?.stackTrace || [])[0];
      return frame ? ` (forced by ${frame.functionName || '(anonymous)'} ${String(frame.url).split('/').pop()}:${frame.lineNumber})` : '';
    };
    const passes = inside.filter((e) => e.name === 'UpdateLayoutTree' || e.name === 'Layout').map((e) =>
      (e.name === 'Layout'
        ? `layout ${(e.dur / 1000).toFixed(1)} ms ${e.args?.beginData?.dirtyObjects}/${e.args?.beginData?.totalObjects} objects`
        : `style ${(e.dur / 1000).toFixed(1)} ms ${e.args?.elementCount ?? '?'} elements`) + forcedBy(e));
    out.push({ ms: task.dur / 1000, ts: task.ts, kinds, passes });
  }
  return out;
}

// Self time per function from the profiler's samples within [from, to] µs.
function hotFunctions(events, from, to) {
  const nodes = new Map();
  const self = new Map();
  for (const e of events.filter((ev) => ev.name === 'ProfileChunk')) {
    const data = e.args?.data?.cpuProfile;
    if (!data) continue;
    for (const n of data.nodes || []) nodes.set(n.id, n);
  }
  let t = 0;
  let start = events.find((e) => e.name === 'Profile')?.args?.data?.startTime || 0;
  t = start;
  for (const e of events.filter((ev) => ev.name === 'ProfileChunk')) {
    const data = e.args?.data;
    const samples = data?.cpuProfile?.samples || [];
    const deltas = data?.timeDeltas || [];
    for (let i = 0; i < samples.length; i++) {
      t += deltas[i] || 0;
      if (t < from || t > to) continue;
      const n = nodes.get(samples[i]);
      const f = n?.callFrame;
      if (!f) continue;
      const name = `${f.functionName || '(anonymous)'} ${String(f.url || '').split('/').pop()}:${f.lineNumber + 1}`;
      self.set(name, (self.get(name) || 0) + (deltas[i + 1] || deltas[i] || 0));
    }
  }
  return [...self].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([n, us]) => `${n} ${(us / 1000).toFixed(1)}`);
}

async function traced(page, hash, rows) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await drawListing(page, hash, rows, async (draw) => {
    await cdp.send('Tracing.start', {
      transferMode: 'ReportEvents',
      traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline',
        'v8', 'v8.execute', 'blink.user_timing', 'disabled-by-default-v8.cpu_profiler', 'toplevel',
        ...(process.env.SELECTORS === '1' ? ['disabled-by-default-blink.debug'] : [])] },
    });
    await draw();
  });
  await cdp.send('Tracing.end');
  await done;
  events.t0 = Math.min(...events.filter((e) => e.name === 'RunTask').map((e) => e.ts));
  await cdp.detach();
  console.log(`  traced ${hash}:`);
  if (process.env.SELECTORS === '1') {
    const sel = new Map();
    for (const e of events.filter((ev) => ev.name === 'SelectorStats')) {
      for (const t of e.args?.selector_stats?.selector_timings || []) {
        const v = sel.get(t.selector) || { us: 0, tries: 0, matches: 0 };
        v.us += t['elapsed (us)']; v.tries += t.match_attempts; v.matches += t.match_count;
        sel.set(t.selector, v);
      }
    }
    const all = [...sel.values()].reduce((a, v) => a + v.us, 0);
    console.log(`  selectors: ${(all / 1000).toFixed(1)} ms in all`);
    for (const [k, v] of [...sel].sort((a, b) => b[1].us - a[1].us).slice(0, 25)) {
      console.log(`    ${(v.us / 1000).toFixed(2)} ms ${v.tries} tries ${v.matches} matches  ${k}`);
    }
  }
  for (const task of splitLongTasks(events)) {
    if (task.kinds.some((k) => k.startsWith('CpuProfiler::StartProfiling'))) continue;
    console.log(`  task at ${((task.ts - events.t0) / 1000).toFixed(0)} ms, ${task.ms.toFixed(1)} ms: ${task.kinds.join(', ')}`);
    console.log(`    passes: ${task.passes.join(', ')}`);
    console.log(`    hot: ${hotFunctions(events, task.ts, task.ts + task.ms * 1000).join(', ')}`);
  }
}

const world = await startWorld();
let browser;
try {
  await fillBigQueue(world);
  // A browser of its own, on the given cores when asked (BROWSER_CPUS, a
  // taskset list), apart from kelp, MPD and this script.
  browser = world.browser;
  if (process.env.BROWSER_CPUS) {
    const wrapper = path.join(world.dir, 'chromium-pinned');
    await writeFile(wrapper, `#!/bin/sh\nexec taskset -c ${process.env.BROWSER_CPUS} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
    browser = await chromium.launch({ executablePath: wrapper, args: CHROMIUM_ARGS });
  }
  const page = await slowPhone(browser, world.url);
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
  if (browser && browser !== world.browser) await browser.close();
  await world.stop();
}
