// What a page load costs on the wire: the first visit takes the compressed
// copies, a reload revalidates every file and takes almost nothing, and the
// page works both times.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld, waitFor } from './harness.mjs';

let world;
before(async () => {
  world = await startWorld();
  await world.setQueue(['albums/Aurora']);
});
after(async () => { if (world) await world.stop(); });

// Bytes received per finished request (headers and body as they came
// over the wire), as the browser's network log counts them.
async function recordTransfers(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const log = { bytes: 0, requests: 0, statuses: new Map() };
  cdp.on('Network.responseReceived', (e) => log.statuses.set(e.response.url, e.response.status));
  cdp.on('Network.loadingFinished', (e) => { log.bytes += e.encodedDataLength; log.requests += 1; });
  log.reset = () => { log.bytes = 0; log.requests = 0; log.statuses.clear(); };
  return log;
}

// The first state message from the server is drawn into the counters.
async function stateDrawn(page) {
  await waitFor(() => page.evaluate(() => typeof last_state !== 'undefined' && last_state !== undefined &&
                                          /\d+:\d\d \/ \d+:\d\d/.test($('.counter').first().text())),
                { what: 'the first state drawn' });
}

async function settled(page) {
  await page.waitForLoadState('load');
  await stateDrawn(page);
  await page.waitForLoadState('networkidle');
}

test('first load is compressed, a reload only revalidates', async (t) => {
  const context = await world.browser.newContext({ viewport: { width: 390, height: 844 },
                                                   isMobile: true, hasTouch: true });
  const page = await context.newPage();
  world.pages.push(page);
  const log = await recordTransfers(page);

  await page.goto(world.url);
  await settled(page);
  const first = { bytes: log.bytes, requests: log.requests };
  assert.ok(first.requests >= 20, `${first.requests} requests`);
  assert.ok(first.bytes <= 450000, `first load took ${first.bytes} bytes`);

  log.reset();
  await page.reload();
  await settled(page);
  t.diagnostic(`first load ${first.bytes} bytes in ${first.requests} requests; ` +
               `reload ${log.bytes} bytes in ${log.requests} requests`);
  assert.ok(log.bytes <= 20000, `reload took ${log.bytes} bytes`);
  // The bundle's files were revalidated, not fetched again.
  const bundle = [...log.statuses].filter(([url]) => /\/(js|css|fonts)\//.test(url));
  assert.ok(bundle.length >= 10, `${bundle.length} bundle files revalidated`);
  assert.deepEqual(bundle.filter(([, status]) => status !== 304), []);
});

// The head opens the WebSocket before the scripts run; held back here
// until the server's first tick has come, the scripts still draw what that
// tick brought (state, song, queue) over the same socket, after their own
// start-up steps have drawn the player empty.
test('scripts that come after the first tick draw it from the socket the head opened', async () => {
  await world.mpc('play', '2');
  await world.mpc('pause');
  const context = await world.browser.newContext({ viewport: { width: 390, height: 844 },
                                                   isMobile: true, hasTouch: true });
  const page = await context.newPage();
  world.pages.push(page);
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws));
  let firstFrame = null;
  page.on('websocket', (ws) => ws.on('framereceived', () => { firstFrame = firstFrame || Date.now(); }));
  let released = null;
  await context.route('**/js/mpd.js', async (route) => {
    await waitFor(() => firstFrame !== null && Date.now() - firstFrame > 300, { timeout: 10000, what: 'a first tick' });
    released = Date.now();
    await route.continue();
  });
  await page.goto(world.url);
  await settled(page);
  assert.ok(released !== null && firstFrame < released, 'the socket had its messages before the scripts');
  const view = await page.evaluate(() => ({
    track: $('#carousel-0 .currenttrack').text(),
    cover: $('#carousel-0 .cover-art').css('background-image'),
    rows: $('#music-table > tr[trackid]').length,
    active: $('#music-table > tr.active').attr('trackid') !== undefined,
    playDisabled: $('#cover-btn-group .btn-play').prop('disabled'),
    volume: $('#nav_links .volumeslider .progress-bar').first().text(),
  }));
  assert.notEqual(view.track, '', 'the song is shown');
  // The song's cover layers, not the placeholder that the start-up draws.
  assert.match(view.cover, /\/RAM\/cover-art\.jpg\?ver=/);
  assert.ok(view.rows > 0, 'the queue is listed');
  assert.ok(view.active, 'the current song is marked');
  assert.equal(view.playDisabled, false, 'the player is enabled');
  assert.match(view.volume, /^\d+%$/);
  assert.equal(sockets.length, 1, 'one WebSocket');
  assert.equal(await page.evaluate(() => socket.readyState), 1);
});
