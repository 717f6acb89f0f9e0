// The song's own cover picture, read through kelp from MPD, in the real
// page: what the cover element shows after a song change, read back as
// pixels from a screenshot.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startWorld, waitFor } from './harness.mjs';

// Optional cover layers whose absence is expected.
const COVER_LAYER = /\/RAM\/cover-art\.jpg|\/albumart\?uri=|\/[Ff]older\.jpg|%20-%20[^/]*\.jpg/;

let world;
let page;
before(async () => {
  world = await startWorld();
  await world.setQueue(['albums/Aurora/01 Dawn.flac', 'albums/Basalt/01 Stone.flac',
                        'albums/Cirrus/01 Cloud.flac', 'odd/quote.flac']);
  page = await world.newPage({ width: 1280, height: 800 });
});
after(async () => { if (world) await world.stop(); });

// Runs the commands as one command list, which MPD carries out without
// serving another client in between; resolves on its "OK".
function mpdCommandList(commands) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: '127.0.0.1', port: world.mpdPort });
    let answer = '';
    s.setTimeout(15000, () => s.destroy(new Error('MPD did not answer')));
    s.on('data', (d) => { answer += d; });
    s.on('error', reject);
    s.on('close', () => {
      const reply = answer.split('\n').slice(1).join('\n');
      if (reply === 'OK\n') resolve();
      else reject(new Error(`MPD answered ${JSON.stringify(answer)}`));
    });
    s.end(['command_list_begin', ...commands, 'command_list_end', 'close', ''].join('\n'));
  });
}

// Plays queue position `pos` (0-based) and pauses it in the same command
// list: the songs are tones of one to three seconds, and a pause sent
// apart from the play may come after the tone has run into the next song
// on a busy machine. Waits for the page's new cover layers.
async function showSong(pos, uri) {
  await mpdCommandList([`play ${pos}`, 'pause 1']);
  const layer = `/albumart?uri=${encodeURIComponent(uri)}`;
  await waitFor(() => page.$eval('#carousel-0 .cover-art', (e, l) => getComputedStyle(e).backgroundImage.includes(l), layer),
                { what: `cover layers of ${uri}` });
}

// The colour in the middle of the queue slide's cover, from a screenshot.
async function coverPixel() {
  const shot = await page.locator('#carousel-0 .cover-art').screenshot();
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const [r, gr, b] = g.getImageData(Math.floor(img.width / 2), Math.floor(img.height / 2), 1, 1).data;
    return { r, g: gr, b };
  }, shot.toString('base64'));
}

// Waits until the cover shows a colour for which `is` holds.
async function coverBecomes(is, what) {
  let last;
  await waitFor(async () => is(last = await coverPixel()), { what: `${what} (last ${JSON.stringify(last)})` });
  return last;
}

const near = (p, [r, g, b]) => Math.abs(p.r - r) < 24 && Math.abs(p.g - g) < 24 && Math.abs(p.b - b) < 24;
// The placeholders are grey photographs.
const grey = (p) => Math.abs(p.r - p.g) < 16 && Math.abs(p.g - p.b) < 16;

describe('the song\'s own picture', () => {
  test('embedded pictures and cover files show on the cover element', async () => {
    for (const [pos, uri, rgb, what] of [
      [0, 'albums/Aurora/01 Dawn.flac', [208, 48, 32], 'embedded red JPEG'],
      [1, 'albums/Basalt/01 Stone.flac', [32, 64, 208], 'blue cover file'],
      [2, 'albums/Cirrus/01 Cloud.flac', [32, 176, 64], 'embedded green PNG over the yellow cover file'],
    ]) {
      await showSong(pos, uri);
      await coverBecomes((p) => near(p, rgb), what);
    }
  });

  test('a song without a picture shows the placeholder, and only optional layers fail', async () => {
    await showSong(0, 'albums/Aurora/01 Dawn.flac');
    await coverBecomes((p) => !grey(p), 'a picture first');
    const errorsBefore = page.consoleErrors.length;
    await showSong(3, 'odd/quote.flac');
    await coverBecomes(grey, 'the grey placeholder');

    const origin = new URL(world.url).origin;
    const albumart = page.responses.filter((r) => r.url.startsWith(`${origin}/albumart?`));
    assert.ok(albumart.some((r) => r.status === 404 && r.url.endsWith('odd%2Fquote.flac')));
    const failed = page.responses.filter((r) => r.url.startsWith(origin) && r.status !== 200 &&
                                                !COVER_LAYER.test(r.url));
    assert.deepEqual(failed, []);
    const errors = page.consoleErrors.slice(errorsBefore).filter((e) => !COVER_LAYER.test(e.url));
    assert.deepEqual(errors, []);
    assert.deepEqual(page.errors, []);
  });
});
