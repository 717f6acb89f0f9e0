// The player controls against the real server and MPD: every control and
// shortcut is used in the page and its effect read back from MPD with mpc.
import { describe, test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld, waitFor, waitSent, tableRows, sleep, holdMessages, releaseMessages } from './harness.mjs';
import { shown, hidden } from './device_fixture.mjs';

let world;
let page;

before(async () => {
  world = await startWorld();
  // Position 0 is a 600 s tone, so that playback lasts through every test.
  await world.setQueue(['long', 'albums/Aurora']);
  page = await world.newPage({ width: 1280, height: 800 });
  await waitFor(async () => (await tableRows(page)).length === 6, { what: 'queue page' });
});
after(async () => { if (world) await world.stop(); });

async function mpdIs(field, value) {
  return waitFor(async () => (await world.status())[field] === value, { what: `MPD ${field} ${value}` });
}

// Where a slider's knob and fill are drawn against where its value puts
// them: the knob's centre travels the bar less the knob's width, the fill
// ends under it.
function sliderPlace(sel) {
  return page.evaluate((s) => {
    const box = (q) => document.querySelector(`${s} ${q}`).getBoundingClientRect();
    const bar = box('.slider-bar');
    const knob = box('.slider-knob');
    const value = Number(document.querySelector(`${s} .slider-knob`).getAttribute('aria-valuenow'));
    return { value, centre: knob.left + knob.width / 2, fillEnd: box('.progress-bar').right,
             want: bar.left + knob.width / 2 + (value / 100) * (bar.width - knob.width) };
  }, sel);
}

function assertPlaced(place, what) {
  assert.ok(place.want > 0 && Math.abs(place.centre - place.want) <= 1 && Math.abs(place.fillEnd - place.centre) <= 1,
            `${what}: ${JSON.stringify(place)}`);
}

async function playing(pos) {
  await world.mpc('play', String(pos + 1));
  await mpdIs('state', 'playing');
  // the page has seen it: its play icon offers pause
  await waitFor(() => page.$eval('#track-icon', (e) => e.classList.contains('glyphicon-play')), { what: 'page playing' });
}

describe('playing from the queue', () => {
  test('a click on a row plays it; icons, highlight, counters and seek bars follow', async () => {
    await world.mpc('stop');
    await waitFor(() => page.evaluate(() => last_state !== undefined && last_state.data.state === 1), { what: 'stopped' });
    assert.ok(await page.$eval('#track-icon', (e) => e.classList.contains('glyphicon-stop')));
    assert.equal(await page.$$eval('.gly-head', (els) => els.length), 0);

    const row = page.locator('#music-table tr', { hasText: 'Steady Tone' });
    const trackid = await row.getAttribute('trackid');
    const from = page.sent.length;
    await row.click();
    await waitSent(page, `MPD_API_PLAY_TRACK,${trackid}`, { from });
    await mpdIs('state', 'playing');
    assert.equal((await world.status()).songpos, 0);

    await waitFor(() => page.evaluate(() => $('#carousel-example-generic .counter').text().match(/0:0[1-9] \/ 10:00/g)?.length === 2),
                  { what: 'counters' });
    const view = await page.evaluate(() => ({
      play: $('#carousel-example-generic .play-icon').map((i, e) => e.className).get(),
      track: $('#track-icon').attr('class'),
      pulsing: $('.glyphicon-headphones').map((i, e) => e.classList.contains('gly-head')).get(),
      active: $('#music-table tr.active').map((i, e) => [$(e).attr('trackid'), e.style.fontWeight]).get(),
      title: $('#carousel-0 .currenttrack').text(),
      album: $('#carousel-1 .album').text(),
      cover: $('#carousel-1 .cover-art').css('background-image'),
    }));
    assert.ok(view.play.length === 2 && view.play.every((c) => /glyphicon-pause/.test(c) && !/glyphicon-play\b/.test(c)));
    assert.match(view.track, /glyphicon-play/);
    assert.ok(view.pulsing.length >= 2 && view.pulsing.every(Boolean));
    assert.deepEqual(view.active, [trackid, 'bold']);
    assert.equal(view.title, ' Steady Tone');
    assert.equal(view.album, 'Long Player');
    assert.match(view.cover, /\/RAM\/cover-art\.jpg\?ver=\d+.*\/long\/folder\.jpg.*\/long\/Folder\.jpg.*\/long\/Ada%20Lane%20-%20Long%20Player\.jpg.*\/assets\/no-image[01]\.jpg/);
    // The album-art service is off by default: nothing left the appliance.
    const origin = new URL(world.url).origin;
    assert.deepEqual(page.requests.filter((u) => !u.startsWith(origin) && !u.startsWith('ws://127.0.0.1')), []);

    // The counters move with the next state messages.
    const before = await page.$eval('#carousel-0 .counter', (e) => e.textContent);
    await waitFor(async () => (await page.$eval('#carousel-0 .counter', (e) => e.textContent)) !== before, { what: 'counter to move' });
  });

  test('the seek bar sends the second under the pointer, rounded up', async () => {
    await playing(0);
    const id = await page.evaluate(() => current_song.currentSongId);
    const bar = await page.locator('#carousel-0 .seekbar .slider-bar').boundingBox();
    const from = page.sent.length;
    await page.mouse.click(bar.x + bar.width * 0.5, bar.y + bar.height / 2);
    await waitSent(page, `MPD_API_SET_SEEK,${id},300`, { from });
    await waitFor(async () => /^5:0\d$/.test((await world.mpc('status', '%currenttime%')).trim()), { what: 'MPD at 5:00' });
    // The pushes that follow place the knob half way.
    const place = await waitFor(async () => { const p = await sliderPlace('#carousel-0 .seekbar'); return p.value >= 50 && p.value <= 52 && p; },
                                { what: 'seek bar at 50 %' });
    assertPlaced(place, 'seek bar');
  });
});

describe('volume', () => {
  test('slider and step icons set MPD\'s volume', async () => {
    await playing(0);
    await page.click('#volume-icon');
    const bar = await page.locator('.volume-menu .slider-bar').boundingBox();
    await page.mouse.click(bar.x + bar.width * 0.75, bar.y + bar.height / 2);
    await waitSent(page, 'MPD_API_SET_VOLUME,75');
    await mpdIs('volume', 75);
    await waitFor(() => page.$eval('.volume-menu .progress-bar', (e) => e.textContent === '75%'), { what: 'fill text' });

    await page.click('.volume-menu .volume-up');
    await mpdIs('volume', 76);
    await page.click('.volume-menu .volume-down');
    await page.click('.volume-menu .volume-down');
    await mpdIs('volume', 74);
    await page.keyboard.press('Escape');
  });

  test('the volume slider shows MPD\'s volume along its bar, and a drag of its knob sets it', async () => {
    await playing(0);
    if (!(await page.isVisible('.volume-menu .slider-knob'))) await page.click('#volume-icon');
    await waitFor(() => page.isVisible('.volume-menu .slider-knob'), { what: 'the volume menu' });
    for (const volume of [0, 30, 100]) {
      await world.mpc('volume', String(volume));
      await waitFor(async () => (await sliderPlace('.volume-menu')).value === volume, { what: `slider at ${volume}` });
      assertPlaced(await sliderPlace('.volume-menu'), `volume ${volume}`);
    }
    const knob = await page.locator('.volume-menu .slider-knob').boundingBox();
    const bar = await page.locator('.volume-menu .slider-bar').boundingBox();
    await page.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2);
    await page.mouse.down();
    await page.mouse.move(bar.x + bar.width * 0.6, bar.y + bar.height / 2, { steps: 3 });
    await page.mouse.move(bar.x + bar.width * 0.25, bar.y + bar.height / 2, { steps: 3 });
    await page.mouse.up();
    await waitSent(page, 'MPD_API_SET_VOLUME,25');
    await mpdIs('volume', 25);
    await waitFor(async () => (await sliderPlace('.volume-menu')).value === 25, { what: 'slider at 25' });
    assertPlaced(await sliderPlace('.volume-menu'), 'volume after the drag');
    await page.keyboard.press('Escape');
  });

  test('a state pushed between two quick presses moves the knob neither back nor the next press', async () => {
    await playing(0);
    await world.mpc('volume', '50');
    const fill = () => page.$eval('.volume-menu .progress-bar', (e) => e.textContent);
    await waitFor(async () => (await fill()) === '50%', { what: 'fill at 50' });
    if (!(await page.isVisible('.volume-menu .volume-up'))) await page.click('#volume-icon');
    // A push read before MPD had the first press comes between the two.
    await holdMessages(page, 'state');
    const held = page.received.length;
    await waitFor(() => page.received.slice(held).some((t) => t.startsWith('{"type":"state"')), { what: 'a push held' });
    await page.click('.volume-menu .volume-up');
    assert.ok((await releaseMessages(page, 'state')) > 0);
    assert.equal(await fill(), '51%', 'the knob stays at the volume asked for');
    await page.click('.volume-menu .volume-up');
    await mpdIs('volume', 52);
    // Once the volume asked for is in, pushes move the knob again.
    await world.mpc('volume', '30');
    await waitFor(async () => (await fill()) === '30%', { what: 'fill at 30' });
    await page.keyboard.press('Escape');
  });

  test('the volume icon follows MPD\'s volume', async () => {
    await playing(0);
    for (const [volume, icon] of [[0, 'glyphicon-volume-off'], [49, 'glyphicon-volume-down'], [50, 'glyphicon-volume-up']]) {
      await world.mpc('volume', String(volume));
      await waitFor(() => page.$eval('#volume-icon', (e, want) => e.classList.contains(want) &&
                    e.className.split(/\s+/).filter((c) => c.startsWith('glyphicon-volume')).length === 1, icon),
                    { what: `${icon} at ${volume}` });
    }
  });
});

describe('an MPD without a mixer', () => {
  // MPD at a fixed level reports the volume -1 and refuses every change.
  let fixed;
  before(async () => { fixed = await startWorld({ mpdArgs: ['--no-mixer'] }); });
  after(async () => { if (fixed) await fixed.stop(); });

  test('greys the volume controls and sends nothing from them', async () => {
    const p = await fixed.newPage({ width: 1280, height: 800 });
    await waitFor(() => p.evaluate(() => last_state !== undefined), { what: 'a state' });
    const controls = () => p.evaluate(() => ({
      greyed: document.body.classList.contains('no-volume'),
      off: $('.volumeslider .slider-knob, .volume-cell').toArray().every((e) => e.getAttribute('aria-disabled') === 'true'),
    }));
    const from = p.sent.length;
    await p.evaluate(() => {
      $('.volume-up, .volume-down').trigger('click');
      $('.volumeslider .slider-knob').first().trigger($.Event('keydown', { which: 38 }));
    });
    await sleep(300);
    assert.deepEqual(p.sent.slice(from).filter((t) => t.startsWith('MPD_API_SET_VOLUME')), []);
    assert.deepEqual(await controls(), { greyed: true, off: true });
    assert.deepEqual(p.errors, []);
  });
});

describe('modes and shortcuts', () => {
  beforeEach(async () => { await playing(0); });

  test('mode buttons switch random, repeat and single on and off', async () => {
    await page.evaluate(() => $('#carousel-example-generic').carousel(1));
    await waitFor(() => page.$eval('#carousel-1', (e) => e.classList.contains('active')), { what: 'slide 1' });
    for (const [button, field] of [['#btnrandom', 'random'], ['#btnrepeat', 'repeat'], ['#btnsingle', 'single']]) {
      for (const want of ['on', 'off']) {
        await page.click(button);
        await mpdIs(field, want);
        await waitFor(() => page.$eval(button, (e, on) => e.classList.contains('active') === on, want === 'on'),
                      { what: `${button} ${want}` });
      }
    }
    await page.evaluate(() => $('#carousel-example-generic').carousel(0));
    await waitFor(() => page.$eval('#carousel-0', (e) => e.classList.contains('active')), { what: 'slide 0' });
  });

  test('"S", "R" and "C" toggle random, repeat and consume', async () => {
    const buttons = { random: '#btnrandom', repeat: '#btnrepeat', consume: '#btnconsume' };
    for (const [key, field] of [['s', 'random'], ['r', 'repeat'], ['c', 'consume']]) {
      for (const want of ['on', 'off']) {
        await page.keyboard.press(key);
        await mpdIs(field, want);
        await waitFor(() => page.$eval(buttons[field], (e, on) => e.classList.contains('active') === on, want === 'on'),
                      { what: `${field} shown ${want}` });
      }
    }
  });

  test('space pauses and resumes; the arrow keys skip', async () => {
    await page.keyboard.press('Space');
    await mpdIs('state', 'paused');
    await waitFor(() => page.$eval('#track-icon', (e) => e.classList.contains('glyphicon-pause')), { what: 'paused icon' });
    await page.keyboard.press('Space');
    await mpdIs('state', 'playing');
    // Position 1 is a 3 s tone: single and repeat keep MPD on it until
    // the skip back, however slow the machine.
    await world.mpc('repeat', 'on');
    await world.mpc('single', 'on');
    try {
      await page.keyboard.press('ArrowRight');
      await mpdIs('songpos', 1);
      await page.keyboard.press('ArrowLeft');
      await mpdIs('songpos', 0);
    } finally {
      await world.mpc('single', 'off');
      await world.mpc('repeat', 'off');
    }
  });

  test('a blank typed into the filter field stays there and sends nothing', async () => {
    const from = page.sent.length;
    await page.click('#title-filter');
    await page.keyboard.press('Space');
    await page.keyboard.press('s');
    assert.equal(await page.inputValue('#title-filter'), ' s');
    await page.fill('#title-filter', '');
    await page.locator('#title-filter').blur();
    assert.deepEqual(page.sent.slice(from), []);
    assert.equal((await world.status()).state, 'playing');
  });

  test('keys with Ctrl, Alt or Meta, and keys in a dialog or a menu, are no shortcuts', async () => {
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    const from = page.sent.length;
    for (const key of ['Control+c', 'Control+s', 'Meta+r', 'Alt+ArrowRight']) await page.keyboard.press(key);
    await page.evaluate(() => $('#confirm-destroy').modal('show'));
    await shown(page, '#confirm-destroy');
    await page.focus('#confirm-destroy .modal-footer .btn-default');
    for (const key of ['ArrowRight', 'ArrowLeft', 's', 'c']) await page.keyboard.press(key);
    await page.keyboard.press('Escape');
    await hidden(page, '#confirm-destroy');
    await page.click('#library-nav .dropdown-toggle');
    await page.focus('#library-nav .dropdown-menu a');
    for (const key of ['ArrowRight', 'r']) await page.keyboard.press(key);
    await page.keyboard.press('Escape');
    // A shortcut would have gone out at once (a queue listing may follow
    // a change made by an earlier test).
    await sleep(300);
    assert.deepEqual(page.sent.slice(from).filter((t) => !t.startsWith('MPD_API_GET_QUEUE,')), []);
    const status = await world.status();
    assert.deepEqual([status.songpos, status.random, status.repeat, status.consume], [0, 'off', 'off', 'off']);
  });

  test('a key held down acts once, not at each of its repeats', async () => {
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    for (const [key, first, field] of [['Space', 'MPD_API_SET_PAUSE', 'state'], ['s', 'MPD_API_TOGGLE_RANDOM,1', 'random']]) {
      const from = page.sent.length;
      for (let i = 0; i < 6; i++) await page.keyboard.down(key);
      await page.keyboard.up(key);
      await waitSent(page, first, { from });
      await sleep(300);
      assert.deepEqual(page.sent.slice(from).filter((t) => !t.startsWith('MPD_API_GET_QUEUE,')), [first], key);
      await mpdIs(field, field === 'state' ? 'paused' : 'on');
    }
    await world.mpc('random', 'off');
    await waitFor(() => page.$eval('#btnrandom', (e) => !e.classList.contains('active')), { what: 'random shown off' });
  });
});

describe('outputs', () => {
  test('output buttons show the names as text, mark enabled outputs and toggle them', async () => {
    // The output block is not part of the page; a user script may add it.
    const p = await world.newPage({ width: 1280, height: 800, beforeLoad: () => {
      document.addEventListener('DOMContentLoaded', () => {
        const block = document.createElement('div');
        block.id = 'btn-outputs-block';
        document.body.appendChild(block);
      });
    } });
    await waitFor(() => p.$$eval('#btn-outputs-block button', (els) => els.length === 2), { what: 'output buttons' });
    const labels = await p.$$eval('#btn-outputs-block button', (els) => els.map((e) => [e.id, e.textContent]));
    assert.deepEqual(labels, [['btnoutput0', ' Null A'], ['btnoutput1', ' Null "B\\ out']]);
    await waitFor(() => p.$$eval('#btn-outputs-block button.active', (els) => els.length === 2), { what: 'enabled marks' });

    await p.click('#btnoutput1');
    await waitSent(p, 'MPD_API_TOGGLE_OUTPUT,1,0');
    await waitFor(async () => /\(Null "B\\ out\) is disabled/.test(await world.mpc('outputs')), { what: 'output 1 off' });
    await waitFor(() => p.$eval('#btnoutput1', (e) => !e.classList.contains('active')), { what: 'mark removed' });
    await p.click('#btnoutput1');
    await waitFor(async () => /\(Null "B\\ out\) is enabled/.test(await world.mpc('outputs')), { what: 'output 1 on' });
  });
});
