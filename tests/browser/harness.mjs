// Browser test harness: a real MPD (tools/mpd_sandbox.sh), the real kelp
// binary on a loopback port, and Debian's Chromium driven by playwright-core.
// Everything lives in one temporary directory per suite and is torn down by
// stop(); every wait is bounded.
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, mkdir, writeFile, readFile, rm, chmod } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const ARTIFACTS = path.join(REPO, 'test-artifacts');
const KELP_BINARY = process.env.KELP_BINARY || path.join(REPO, 'build', 'kelp');
const SANDBOX = path.join(REPO, 'tools', 'mpd_sandbox.sh');

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function run(file, args, { timeout = 30000, env } = {}) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { timeout, env: env || process.env, maxBuffer: 16 << 20 },
      (error, stdout, stderr) => {
        if (error) {
          error.message += `\n${stderr}`;
          reject(error);
        } else {
          resolve(stdout);
        }
      });
  });
}

let axeSource;
// axe-core's serious and critical findings in the page, or inside the
// element that `context` (a selector) names, as "rule: target" lines.
export async function axeFindings(page, context) {
  axeSource ??= await readFile(path.join(REPO, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource });
  return page.evaluate(async (ctx) => {
    const result = await window.axe.run(ctx ? document.querySelector(ctx) : document);
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
  }, context);
}

// How long a wait for the page or kelp may take before it counts as a
// hang: generous, since a page on a busy two-core machine can take
// seconds for what takes milliseconds on a quiet one.
export const WAIT_MS = 30000;

// Polls fn until it returns a truthy value; throws after timeout ms.
export async function waitFor(fn, { timeout = WAIT_MS, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(interval);
  }
}

// Waits until no CSS animation or transition (other than endless ones, a
// pulsing icon) and no jQuery effect runs in the page: on a busy machine a
// fade can outlast any fixed pause, and a check made during one sees
// colours half drawn.
export async function animationsDone(page) {
  await waitFor(() => page.evaluate(() =>
    document.getAnimations().every((a) => a.playState !== 'running' ||
      a.effect?.getComputedTiming().iterations === Infinity) &&
    (typeof $ !== 'function' || $(':animated').length === 0)), { what: 'animations to end' });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    const done = (ok) => { s.destroy(); resolve(ok); };
    s.once('connect', () => done(true));
    s.once('error', () => done(false));
    s.setTimeout(1000, () => done(false));
  });
}

// Stand-ins for the appliance's programs record each call as one line of
// their log: every argument in brackets, "[a b][c]", so that argument
// boundaries show (the same format as tests/support/recorder.h).
export function shQuote(s) {
  return `'${String(s).replace(/'/g, `'\\''`)}'`;
}

// Shell command that appends the line for the script's "$@" to log.
export function recordCall(log) {
  return `{ for a in "$@"; do printf '[%s]' "$a"; done; echo; } >>${shQuote(log)}`;
}

// The calls recorded in log, oldest first, each an array of its arguments.
export async function recordedCalls(log) {
  const text = await readFile(log, 'utf8').catch(() => '');
  return text.split('\n').slice(0, -1).map((line) => Array.from(line.matchAll(/\[(.*?)\](?=\[|$)/g), (m) => m[1]));
}

// An executable shell script with this body.
export async function writeScript(file, body) {
  await mkdir(path.dirname(file), { recursive: true });
  await writeFile(file, `#!/bin/sh\n${body}`);
  await chmod(file, 0o755);
}

// The appliance's event script: records each call in log, then answers as
// the branches of a `case "$1"` say (by default an empty plug-in list).
export async function writeEventScript(sysroot, log, answers = "p) echo '[]' ;;") {
  await writeScript(path.join(sysroot, 'home', 'pi', 'misc', 'kelp_event.sh'),
                    `${recordCall(log)}\ncase "$1" in\n${answers}\nesac\nexit 0\n`);
}

// The appliance's side of the system inside the sandbox: the recording
// event script, a recording systemd-run, a document root with an empty skin
// and user script.
async function makeAppliance(dir) {
  const docroot = path.join(dir, 'docroot');
  const sysroot = path.join(dir, 'sysroot');
  const bin = path.join(dir, 'bin');
  await mkdir(path.join(docroot, 'plugins'), { recursive: true });
  await mkdir(path.join(docroot, 'RAM'), { recursive: true });
  await mkdir(path.join(sysroot, 'home', 'pi', 'plugins'), { recursive: true });
  await mkdir(path.join(sysroot, 'etc'), { recursive: true });
  await writeFile(path.join(docroot, 'plugins', 'skin.css'), '');
  await writeFile(path.join(docroot, 'plugins', 'user.js'), '');
  await writeFile(path.join(sysroot, 'etc', 'fstab'), '');
  const events = path.join(dir, 'events.log');
  await writeEventScript(sysroot, events);
  await writeScript(path.join(bin, 'systemd-run'), `${recordCall(path.join(dir, 'systemd-run.log'))}\nexit 0\n`);
  return { docroot, sysroot, bin, events };
}

// Starts MPD with the generated library; returns { port, dir }.
async function startMpd(dir, extra = []) {
  await waitFor(() => existsSync(SANDBOX), { timeout: 1000, what: SANDBOX });
  const out = await run(SANDBOX, ['start', dir, ...extra], { timeout: 180000 });
  const port = parseInt(out.trim().split('\n').pop(), 10);
  if (!(port > 0)) throw new Error(`mpd_sandbox printed no port: ${out}`);
  return port;
}

// A running kelp; restart() starts it again on the same port.
async function startKelp(dir, mpdPort, appliance, port) {
  port = port || await freePort();
  const args = ['-w', `127.0.0.1:${port}`, '-h', '127.0.0.1', '-p', String(mpdPort),
                '-d', appliance.docroot];
  const env = { ...process.env, PATH: `${appliance.bin}:${process.env.PATH}`,
                KELP_SYSROOT: appliance.sysroot };
  const log = [];
  const proc = spawn(KELP_BINARY, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  proc.stdout.on('data', (d) => log.push(String(d)));
  proc.stderr.on('data', (d) => log.push(String(d)));
  let exited = false;
  proc.once('exit', () => { exited = true; });
  await waitFor(async () => exited || canConnect(port), { timeout: 10000, what: 'kelp to listen' })
    .catch((e) => { proc.kill('SIGKILL'); throw new Error(`${e.message}\n${log.join('')}`); });
  if (exited) throw new Error(`kelp exited at start:\n${log.join('')}`);
  return {
    port,
    proc,
    log,
    async stop() {
      if (exited) return;
      const gone = new Promise((resolve) => proc.once('exit', resolve));
      proc.kill('SIGTERM');
      const t = setTimeout(() => proc.kill('SIGKILL'), 3000);
      await gone;
      clearTimeout(t);
    },
  };
}

export const CHROMIUM_ARGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// One suite's world: MPD, kelp and a browser. Call stop() in after().
export async function startWorld({ mpdArgs = [] } = {}) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'kelp-browser-'));
  const appliance = await makeAppliance(dir);
  const mpdDir = path.join(dir, 'mpd');
  const world = { dir, appliance, browser: null, kelp: null, mpdPort: 0, pages: [] };

  world.stop = async () => {
    for (const p of world.pages) await p.context().close().catch(() => {});
    if (world.browser) await world.browser.close().catch(() => {});
    if (world.kelp) await world.kelp.stop().catch(() => {});
    await run(SANDBOX, ['stop', mpdDir], { timeout: 20000 }).catch(() => {});
    if (!process.env.KELP_KEEP_TEST_DIRS) await rm(dir, { recursive: true, force: true });
  };

  try {
    world.mpdPort = await startMpd(mpdDir, mpdArgs);
    world.kelp = await startKelp(dir, world.mpdPort, appliance);
    world.url = `http://127.0.0.1:${world.kelp.port}/`;
    world.browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  } catch (e) {
    await world.stop();
    throw e;
  }

  // mpc against this suite's MPD; returns its standard output.
  world.mpc = (...args) => run('mpc', ['-h', '127.0.0.1', '-p', String(world.mpdPort), ...args],
                               { timeout: 15000 });

  // Current MPD status as an object: state, volume, random, repeat, single,
  // consume and the 0-based queue position of the current song (mpc counts
  // from 1), -1 for none.
  world.status = async () => {
    const out = await world.mpc('status', '%state% %volume% %random% %repeat% %single% %consume% %songpos%');
    const f = out.trim().split('\n').pop().split(/\s+/);
    return { state: f[0], volume: parseInt(f[1], 10), random: f[2], repeat: f[3],
             single: f[4], consume: f[5], songpos: (parseInt(f[6], 10) || 0) - 1 };
  };

  // Fills the queue with the given library paths, in order.
  world.setQueue = async (paths) => {
    await world.mpc('clear');
    for (const p of paths) await world.mpc('add', p);
  };

  world.restartKelp = async () => {
    const port = world.kelp.port;
    await world.kelp.stop();
    world.kelp = await startKelp(dir, world.mpdPort, appliance, port);
  };

  // A fresh page (own context) at the given size, with its console errors,
  // page errors, failed responses and sent WebSocket frames recorded.
  // beforeLoad, a function, runs in the page before its own scripts.
  world.newPage = async ({ width = 1280, height = 800, hash = '', isMobile = false, beforeLoad } = {}) => {
    const context = await world.browser.newContext({ viewport: { width, height }, isMobile,
                                                      hasTouch: isMobile });
    if (beforeLoad) await context.addInitScript(beforeLoad);
    const page = await context.newPage();
    page.errors = [];
    page.consoleErrors = [];
    page.responses = [];
    page.sent = [];
    page.received = [];
    page.on('pageerror', (e) => page.errors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') page.consoleErrors.push({ text: m.text(), url: m.location().url });
    });
    page.requests = [];
    page.on('request', (r) => page.requests.push(r.url()));
    page.on('response', (r) => page.responses.push({ url: r.url(), status: r.status() }));
    page.on('websocket', (ws) => {
      ws.on('framesent', (f) => page.sent.push(String(f.payload)));
      ws.on('framereceived', (f) => page.received.push(String(f.payload)));
    });
    world.pages.push(page);
    await page.goto(world.url + hash);
    return page;
  };

  return world;
}

// Waits until the page has sent a frame for which match(text) holds,
// counting only frames sent after `from` (an index into page.sent).
export async function waitSent(page, match, { from = 0, timeout = WAIT_MS } = {}) {
  const test = typeof match === 'string' ? (t) => t === match : match instanceof RegExp ? (t) => match.test(t) : match;
  return waitFor(() => page.sent.slice(from).find(test), { timeout, what: `sent frame ${match}` });
}

// A fresh queue page lists the queue when its route runs and again when
// the first push tells it that the queue changed (the server starts out
// taking every page's queue for old), the two in either order. A group
// collapsed or a row removed before the last listing is drawn comes back.
// The page asks for that listing while it handles the push, so once the
// push is in and every question has its answer, the last one is drawn
// (frames are recorded as the page handles them; later calls into the page
// come after).
export function queueListed(page) {
  const answered = () => page.received.filter((t) => t.startsWith('{"type":"queue"')).length;
  const asked = () => page.sent.filter((t) => t.startsWith('MPD_API_GET_QUEUE,')).length;
  return waitFor(() => page.received.includes('{"type":"update_queue"}') && answered() === asked(),
    { what: 'every queue listing the page asked for' })
    .catch((e) => {
      throw new Error(`${e.message}; ${asked()} asked, ${answered()} answered; ${lastFrames(page, 10)}`);
    });
}

// From now on the page's messages of this type wait in the page, unhandled
// (an answer that is slow to come), until release(page, type) hands them
// to the handler; release resolves to the number held.
export async function holdMessages(page, type) {
  await page.evaluate((t) => {
    const real = message_handlers[t];
    const held = [];
    message_handlers[t] = (obj) => { held.push(obj); };
    (window.kelp_held ??= {})[t] = () => {
      message_handlers[t] = real;
      held.forEach((obj) => real(obj));
      return held.length;
    };
  }, type);
}

export const releaseMessages = (page, type) => page.evaluate((t) => window.kelp_held[t](), type);

// Text of the notifications shown at the moment.
export async function notifications(page) {
  return page.$$eval('[data-notify="container"] [data-notify="message"]', (els) => els.map((e) => e.textContent));
}

export async function waitNotification(page, text, { timeout = WAIT_MS } = {}) {
  return waitFor(async () => (await notifications(page)).some((t) => t.includes(text)),
                 { timeout, what: `notification "${text}"` });
}

// Texts of the music table rows: [cells...] per visible row of the
// listing (the page's own notes, such as a results bar, left out).
export async function tableRows(page) {
  return page.$$eval('#music-table > tr:not(.table-note)', (rows) => rows.filter((r) => r.style.display !== 'none')
    .map((r) => Array.from(r.children).map((c) => c.textContent)));
}

// The title column of the music table's rows.
export const tableTitles = async (page) => (await tableRows(page)).map((r) => r[1]);

// The part of the page's address after "#".
export const hashOf = (page) => page.url().split('#')[1];

// The page's last WebSocket frames each way, for an error message: the
// commands whole, the messages by their start.
export function lastFrames(page, n = 6) {
  const received = (page.received || []).slice(-n).map((t) => t.slice(0, 60));
  return `sent ${JSON.stringify((page.sent || []).slice(-n))}, received ${JSON.stringify(received)}`;
}

// Waits until the music table's titles are exactly `want`; the error names
// what was shown last and the page's last frames.
export async function rowsAre(page, want, what = 'rows') {
  let seen;
  return waitFor(async () => JSON.stringify(seen = await tableTitles(page)) === JSON.stringify(want),
                 { what: `${what} ${JSON.stringify(want)}` })
    .catch((e) => { throw new Error(`${e.message}; shown: ${JSON.stringify(seen)}; ${lastFrames(page)}`); });
}

export async function screenshot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

export { readFile };
