// The appliance's side for the device panel tests, installed into a world of
// harness.mjs: an event script that records its calls, answers the plug-in
// list and the plug-in settings and writes the dashboard files; two
// plug-ins (one with a form, one without); an fstab editor and an update
// script that write their logs slowly enough to be watched; the demo's
// recording systemd-run; an installed version file; and a release
// information endpoint of the maker, served on 127.0.0.1 by this process.
//
// Every call of a device program is recorded as harness.mjs records them.
import http from 'node:http';
import { before, after } from 'node:test';
import { writeFile, readFile, mkdir, chmod, copyFile, rm } from 'node:fs/promises';
import path from 'node:path';
import { REPO, WAIT_MS, startWorld, waitFor, waitSent, recordCall, recordedCalls, shQuote,
         writeScript, writeEventScript } from './harness.mjs';

// Plug-in list of the tests: alpha has a form, beta has none.
export const PLUGINS = [
  { menu: 'Alpha tools', icon: 'build', path: 'alpha' },
  { menu: 'Beta', icon: 'star', path: 'beta' },
];

// alpha's form: a config input (a setting kept through the hook), a text
// run input with a suggestion list, a checked radio run input that stands
// for the choice of the "param" group, and a debug element.
export const ALPHA_FORM = `
<div class="alpha-form" style="padding: 15px">
  <p id="plugin-form-msg">left over</p>
  <input type="text" id="alpha-greeting" aria-label="Greeting" class="config" key="greeting" uri="/alpha/conf">
  <input type="text" id="alpha-words" aria-label="Words" class="run" list="alpha-list" value="">
  <datalist id="alpha-list"><option value="first choice"><option value="second choice"></datalist>
  <label><input type="radio" name="param" value="a"> a</label>
  <label><input type="radio" name="param" value="b" checked> b</label>
  <input type="radio" class="run" name="alpha-slot" checked style="display: none">
  <debug></debug>
</div>`;

// Dashboard file of the tests: names and values are markup; the two
// frequencies are in hertz.
export const DASHBOARD = {
  'CPU <b>temp</b>': '47.2 &deg;C',
  arm_freq: 1200000000,
  Uptime: '3 <i>days</i>',
  core_freq: 400000000,
  'SD card': 'ok',
};

// The demo's systemd-run logs a call as "systemd-run [arg] [arg]...".
async function demoCalls(log) {
  const text = await readFile(log, 'utf8').catch(() => '');
  return text.split('\n').filter(Boolean)
    .map((line) => Array.from(line.matchAll(/ \[(.*?)\](?= \[|$)/g), (m) => m[1]));
}

// Serves /release/v0.9.x/.tnwl-version.json with the newest release that
// the test sets, to pages of any origin.
function startReleaseServer(device) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      device.releaseRequests.push(req.url);
      if (req.url.split('?')[0] === '/release/v0.9.x/.tnwl-version.json' && device.newest) {
        res.writeHead(200, { 'Content-Type': 'application/json',
                             'Access-Control-Allow-Origin': '*' });
        res.end(JSON.stringify(device.newest));
      } else {
        res.writeHead(404, { 'Access-Control-Allow-Origin': '*' });
        res.end();
      }
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Installs the device side into world.appliance (before pages are opened).
// The NAS entry of fstab is read by kelp at its start: call
// world.restartKelp() after changing it.
export async function installDevice(world) {
  const { docroot, sysroot, bin } = world.appliance;
  const dir = path.join(world.dir, 'device');
  const settings = path.join(dir, 'settings');
  const ram = path.join(docroot, 'RAM');
  const plugins = path.join(sysroot, 'home', 'pi', 'plugins');
  const misc = path.join(sysroot, 'home', 'pi', 'misc');
  await mkdir(settings, { recursive: true });
  await mkdir(ram, { recursive: true });

  const device = {
    dir, settings, ram, newest: null, releaseRequests: [],
    log: (name) => path.join(dir, `${name}.log`),
  };

  // The event script. "w" keeps each setting, as received (form-encoded),
  // in a file of its own; keys are checked, values are only ever data.
  await writeEventScript(sysroot, world.appliance.events, `
p) [ "$2" = /attach ] && cat ${shQuote(path.join(plugins, 'attach.json'))} ;;
w)
  key=\${3%%=*}
  case "$key" in ''|*[!A-Za-z0-9_]*) exit 0 ;; esac
  f=${shQuote(settings)}/$(printf '%s' "$2" | tr / _).$key
  value=\${3#*=}
  [ "$value" = "$3" ] && value=
  [ -n "$value" ] && printf '%s' "$value" >"$f"
  [ -f "$f" ] && cat "$f" ;;
dashboard)
  cp ${shQuote(path.join(dir, 'dashboard.json'))} ${shQuote(path.join(ram, '.dashboard.json'))}
  cp ${shQuote(path.join(dir, 'latency.svg'))} ${shQuote(path.join(ram, '.latency.svg'))} ;;
`);
  await writeFile(path.join(plugins, 'attach.json'), JSON.stringify(PLUGINS));
  await writeFile(path.join(dir, 'dashboard.json'), JSON.stringify(DASHBOARD));
  await writeFile(path.join(dir, 'latency.svg'),
    '<svg xmlns="http://www.w3.org/2000/svg" width="600" height="305">' +
    '<rect width="600" height="305" fill="#e8f0ff"/></svg>\n');

  // alpha records its arguments and the greeting setting it finds (a run
  // must see the values its form has just stored), and answers with markup.
  const greeting = path.join(settings, '_alpha_conf.greeting');
  await writeScript(path.join(plugins, 'alpha', 'run.sh'), `
${recordCall(device.log('alpha'))}
cat ${shQuote(greeting)} >${shQuote(device.log('alpha-saw'))} 2>/dev/null
echo '<div id="alpha-output"><b>alpha</b> ran</div>'
`);
  await mkdir(path.join(docroot, 'plugins', 'alpha'), { recursive: true });
  await writeFile(path.join(docroot, 'plugins', 'alpha', 'form.html'), ALPHA_FORM);

  // beta has no form; what it does is set by device.setBeta().
  await writeScript(path.join(plugins, 'beta', 'run.sh'), `
${recordCall(device.log('beta'))}
case "$(cat ${shQuote(path.join(dir, 'beta.mode'))})" in
markup) printf '%s\\n' '<p id="beta-output">beta <i>says</i> "hi" \\ there</p>' '<pre id="beta-pre">a  b\tc</pre>' ;;
fail) exit 1 ;;
esac
exit 0
`);
  device.setBeta = (mode) => writeFile(path.join(dir, 'beta.mode'), mode);
  await device.setBeta('markup');

  // The fstab editor and the update script take their time, so that the
  // page's 200 ms polls see the logs grow.
  device.setDelay = (seconds) => writeFile(path.join(dir, 'delay'), String(seconds));
  await device.setDelay(1);
  const nasLog = path.join(ram, '.nas_setting.log');
  await writeScript(path.join(misc, 'edit_fstab.sh'), `
${recordCall(device.log('edit_fstab'))}
echo 'tuning the network' >${shQuote(nasLog)}
sleep "$(cat ${shQuote(path.join(dir, 'delay'))})"
cat ${shQuote(path.join(dir, 'nas.result'))} >>${shQuote(nasLog)}
`);
  // The last line of the NAS log: "succeeded", or "failed" for a set-up
  // that went wrong.
  device.setNasResult = (word) => writeFile(path.join(dir, 'nas.result'), `${word}\n`);
  await device.setNasResult('succeeded');
  // While held (at most a minute), the update does not end: a check that
  // needs it running is not raced by the delay on a busy machine.
  const updateHold = path.join(dir, 'update.hold');
  device.holdUpdate = (on) => (on ? writeFile(updateHold, '') : rm(updateHold, { force: true }));
  const updateLog = path.join(ram, '.update.log');
  await writeScript(path.join(misc, 'inplace_update.sh'), `
${recordCall(device.log('update'))}
echo 'downloading' >${shQuote(updateLog)}
sleep "$(cat ${shQuote(path.join(dir, 'delay'))})"
i=0
while [ -e ${shQuote(updateHold)} ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
cat ${shQuote(path.join(dir, 'update.result'))} >>${shQuote(updateLog)}
`);
  // The update log's last line: "succeeded", "failed", or none at all (a
  // script that died without a word).
  device.setUpdateResult = (word) => writeFile(path.join(dir, 'update.result'), word ? `${word}\n` : '');
  await device.setUpdateResult('succeeded');
  // kelp runs "sync" after every plug-in run; the machine's own can take
  // seconds while other work fills the disk cache.
  await writeScript(path.join(bin, 'sync'), `${recordCall(device.log('sync'))}\n`);
  await copyFile(path.join(REPO, 'tools', 'demo', 'bin', 'systemd-run'), path.join(bin, 'systemd-run'));
  await chmod(path.join(bin, 'systemd-run'), 0o755);

  device.setFstab = (text) => writeFile(path.join(sysroot, 'etc', 'fstab'), text);
  await writeFile(path.join(docroot, '.version.json'),
    JSON.stringify({ major: 0, minor: 9, revision: 3 }));

  device.release = await startReleaseServer(device);
  device.releaseBase = `http://127.0.0.1:${device.release.address().port}`;
  // The user script points the page at the test's release endpoint and
  // counts its own runs.
  await writeFile(path.join(docroot, 'plugins', 'user.js'),
    `kelp_settings.release_base = ${JSON.stringify(device.releaseBase)};\n` +
    'window.user_script_runs = (window.user_script_runs || 0) + 1;\n');

  // Recorded calls of a program, each an array of its arguments.
  const demoLog = path.join(sysroot, 'var', 'log', 'systemd-run.log');
  const logOf = (name) => (name === 'systemd-run' ? demoLog
    : name === 'events' ? world.appliance.events : device.log(name));
  device.calls = (name) => (name === 'systemd-run' ? demoCalls(demoLog) : recordedCalls(logOf(name)));
  device.readLog = (name) => readFile(device.log(name), 'utf8').catch(() => null);
  device.clearCalls = (name) => rm(logOf(name), { force: true });
  device.setting = (uri, key) =>
    readFile(path.join(settings, `${uri.replace(/\//g, '_')}.${key}`), 'utf8').catch(() => null);
  device.putSetting = (uri, key, value) =>
    writeFile(path.join(settings, `${uri.replace(/\//g, '_')}.${key}`), value);

  device.stop = () => new Promise((resolve) => device.release.close(() => resolve()));
  return device;
}

// The world both panel suites run in: MPD, kelp and Chromium with the
// recording device side, and a NAS entry in fstab, which kelp reads once at
// its start.
export async function startPanelWorld() {
  const world = await startWorld();
  const device = await installDevice(world);
  await device.setFstab('proc /proc proc defaults 0 0\n# NAS Setting\n' +
                        '//nas.local/music /mnt/NAS cifs ro,username=alice,password=secret\n');
  await world.restartKelp();
  return { world, device };
}

// A page whose connection is open and whose user script has run once.
export async function openPanelPage(world, opts) {
  const page = await world.newPage(opts);
  await waitSent(page, 'MPD_API_GET_OUTPUTS');
  await waitFor(() => page.evaluate(() => window.user_script_runs === 1), { what: 'user script' });
  return page;
}

// The set-up of a panel suite: one panel world for all of the suite's
// tests, started in its before() (with `queue` set in MPD when given) and
// stopped in its after(). The world and the device are there once before()
// has run.
export function panelSuite({ queue } = {}) {
  const suite = { world: null, device: null };
  before(async () => {
    Object.assign(suite, await startPanelWorld());
    if (queue) await suite.world.setQueue(queue);
  });
  after(async () => {
    if (suite.device) await suite.device.stop();
    if (suite.world) await suite.world.stop();
  });
  suite.openPage = (opts) => openPanelPage(suite.world, opts);
  return suite;
}

// The frames the page has sent since index `from` that start with prefix.
export function sentSince(page, from, prefix) {
  return page.sent.slice(from).filter((t) => t.startsWith(prefix));
}

// Waits until the dialog has finished fading in. Bootstrap focuses the
// dialog itself at that moment, so keys typed earlier would land on the
// dialog instead of the field that had the focus.
export async function shown(page, id) {
  await page.waitForSelector(`${id}.in`, { state: 'visible', timeout: WAIT_MS });
  await page.waitForFunction((sel) => {
    const dialog = document.querySelector(sel);
    return dialog.contains(document.activeElement);
  }, id, { timeout: WAIT_MS });
}

export async function hidden(page, id) {
  await page.waitForSelector(id, { state: 'hidden', timeout: WAIT_MS });
}

// Opens the settings drop-down and clicks the entry holding `text`.
export async function menuEntry(page, text) {
  await page.click('#nav_links a.dropdown-toggle[title="Settings"]');
  await page.click(`#menu > li > a:text-is("${text}")`);
}
