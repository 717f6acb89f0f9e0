// Chromium traces of a page's main thread for the page benchmarks: what a
// long task held (time of its own per event kind, the style and layout
// passes and who forced them, the script functions that took the most
// time), and a browser pinned to given cores.
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS } from '../tests/browser/harness.mjs';

export const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];

// The world's browser, or one of its own on the cores that BROWSER_CPUS
// (a taskset list) names, apart from kelp, MPD and this script: Chromium's
// CPU throttling is relative to the host's speed. close() closes only a
// browser started here.
export async function benchBrowser(world) {
  if (!process.env.BROWSER_CPUS) return { browser: world.browser, close: async () => {} };
  const wrapper = path.join(world.dir, 'chromium-pinned');
  await writeFile(wrapper, `#!/bin/sh\nexec taskset -c ${process.env.BROWSER_CPUS} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  const browser = await chromium.launch({ executablePath: wrapper, args: CHROMIUM_ARGS });
  return { browser, close: () => browser.close() };
}

// The main thread's tasks of minUs µs or more in one trace, and what each
// held: time of its own per event kind, and each style and layout pass.
export function splitLongTasks(events, minUs) {
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain' &&
                           events.some((f) => f.pid === e.pid && f.tid === e.tid && f.name === 'RunTask'));
  if (!main) return [];
  const mine = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && e.dur !== undefined)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const tasks = mine.filter((e) => e.name === 'RunTask' && e.dur >= minUs);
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
export function hotFunctions(events, from, to) {
  const nodes = new Map();
  const self = new Map();
  for (const e of events.filter((ev) => ev.name === 'ProfileChunk')) {
    const data = e.args?.data?.cpuProfile;
    if (!data) continue;
    for (const n of data.nodes || []) nodes.set(n.id, n);
  }
  let t = events.find((e) => e.name === 'Profile')?.args?.data?.startTime || 0;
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

// Runs `during` (async) under Chromium's tracing of `page`; returns the
// trace's events, with t0 the first task's start (µs). `selectors` adds
// the style sheets' selector statistics.
export async function traceDuring(page, during, { selectors = false } = {}) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline',
      'v8', 'v8.execute', 'blink.user_timing', 'disabled-by-default-v8.cpu_profiler', 'toplevel',
      ...(selectors ? ['disabled-by-default-blink.debug'] : [])] },
  });
  try {
    await during();
  } finally {
    await cdp.send('Tracing.end');
    await done;
    await cdp.detach();
  }
  events.t0 = Math.min(...events.filter((e) => e.name === 'RunTask').map((e) => e.ts));
  return events;
}

// Prints every task of minUs µs or more of a trace: its split, its passes
// and its hottest functions (the profiler's own start is left out).
export function printTasks(events, minUs, indent = '  ') {
  for (const task of splitLongTasks(events, minUs)) {
    if (task.kinds.some((k) => k.startsWith('CpuProfiler::StartProfiling'))) continue;
    console.log(`${indent}task at ${((task.ts - events.t0) / 1000).toFixed(0)} ms, ${task.ms.toFixed(1)} ms: ${task.kinds.join(', ')}`);
    console.log(`${indent}  passes: ${task.passes.join(', ')}`);
    console.log(`${indent}  hot: ${hotFunctions(events, task.ts, task.ts + task.ms * 1000).join(', ')}`);
  }
}

// The costliest selectors of a trace taken with `selectors`.
export function printSelectors(events, indent = '  ') {
  const sel = new Map();
  for (const e of events.filter((ev) => ev.name === 'SelectorStats')) {
    for (const t of e.args?.selector_stats?.selector_timings || []) {
      const v = sel.get(t.selector) || { us: 0, tries: 0, matches: 0 };
      v.us += t['elapsed (us)']; v.tries += t.match_attempts; v.matches += t.match_count;
      sel.set(t.selector, v);
    }
  }
  const all = [...sel.values()].reduce((a, v) => a + v.us, 0);
  console.log(`${indent}selectors: ${(all / 1000).toFixed(1)} ms in all`);
  for (const [k, v] of [...sel].sort((a, b) => b[1].us - a[1].us).slice(0, 25)) {
    console.log(`${indent}  ${(v.us / 1000).toFixed(2)} ms ${v.tries} tries ${v.matches} matches  ${k}`);
  }
}
