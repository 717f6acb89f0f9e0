// Device panels in the real page: plug-in menu, forms and runs, the
// settings dialog with the NAS share and the update check, the in-place
// update, the dashboard, reboot and power off. The device side is the
// recording fixture of device_fixture.mjs behind the real kelp and MPD.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { waitFor, waitSent, screenshot, sleep } from './harness.mjs';
import { PLUGINS, ALPHA_FORM, panelSuite, sentSince, shown, hidden, menuEntry } from './device_fixture.mjs';

const panel = panelSuite();
const openPage = panel.openPage;

describe('plug-in menu', () => {
  test('two plug-ins give two dividers, two menu items and two icons, also after a plugin reply', async () => {
    const page = await openPage();
    const menu = () => page.$$eval('#menu > li', (lis) => lis.slice(3).map((li) =>
      li.classList.contains('divider') ? '|' : [li.firstChild.getAttribute('data-icon'), li.textContent]));
    const icons = () => page.$$eval('#nav_links > li', (lis) => lis.slice(5).map((li) =>
      [li.className, li.querySelector('.material-icons').textContent]));
    const expectedMenu = PLUGINS.flatMap((p) => ['|', [p.icon, ` ${p.menu}`]]);
    const expectedIcons = PLUGINS.map((p) => ['visible-xs menu-icon-xs', p.icon]);

    await waitFor(async () => (await menu()).length === 4, { what: 'plug-in items' });
    assert.deepEqual(await menu(), expectedMenu);
    assert.deepEqual(await icons(), expectedIcons);
    const attach = (await panel.device.calls('events')).find((c) => c[0] === 'p');
    assert.equal(attach[1], '/attach');
    assert.match(attach[2], /^t=\d{13}$/);

    // beta has no form: it runs, its reply rebuilds the menu and reruns the
    // user script.
    await panel.device.setBeta('markup');
    await menuEntry(page, ' Beta');
    await shown(page, '#activate-plugin');
    await waitFor(() => page.evaluate(() => window.user_script_runs === 2), { what: 'user script rerun' });
    await sleep(300);
    assert.deepEqual(await menu(), expectedMenu);
    assert.deepEqual(await icons(), expectedIcons);
    assert.deepEqual(page.errors, []);
  });

  for (const width of [390, 320]) {
    test(`at ${width} px the navbar with two plug-in icons keeps one row and covers nothing`, async () => {
      const page = await openPage({ width, height: 844, isMobile: true });
      await waitFor(async () => (await page.$$('#nav_links > li.menu-icon-xs .material-icons')).length === 2,
                    { what: 'plug-in icons' });
      const box = await page.evaluate(() => ({
        bar: document.querySelector('.navbar').getBoundingClientRect().height,
        room: parseFloat(getComputedStyle(document.body).paddingTop),
        tops: $('#nav_links > li:visible').map((i, e) => e.getBoundingClientRect().top).get(),
        page: document.documentElement.scrollWidth,
      }));
      assert.ok(box.bar <= box.room + 1, `bar ${box.bar} px high, page starts at ${box.room} px`);
      assert.deepEqual([...new Set(box.tops)], [0], 'every icon in the first row');
      assert.equal(box.page, width, 'nothing wider than the window');
    });
  }

  test('an unreadable plug-in list adds nothing and the user script still runs', async () => {
    const list = path.join(panel.world.appliance.sysroot, 'home', 'pi', 'plugins', 'attach.json');
    for (const body of ['', '{"menu": "not a list"}', 'not json']) {
      await writeFile(list, body);
      const page = await openPage();
      await sleep(300);
      assert.equal(await page.$$eval('#menu > li', (l) => l.length), 3, `list ${JSON.stringify(body)}`);
      assert.equal(await page.$$eval('#nav_links > li', (l) => l.length), 5);
      await page.context().close();
    }
    await writeFile(list, JSON.stringify(PLUGINS));
  });
});

describe('plug-in runs', () => {
  test('a plug-in without a form runs at once; its output is shown as markup', async () => {
    const page = await openPage();
    await panel.device.setBeta('markup');
    await panel.device.clearCalls('beta');
    const from = page.sent.length;
    await menuEntry(page, ' Beta');
    await waitSent(page, 'ACTIVATE_PLUGIN,/home/pi/plugins/beta', { from });
    await shown(page, '#activate-plugin');
    assert.equal(await page.textContent('#activate-plugin-title'), ' Beta');
    assert.deepEqual(await page.$eval('#activate-plugin-icon', (e) => [e.className, e.textContent]),
                     ['material-icons', 'star']);
    // Markup, quotes and backslash intact, white space of <pre> kept.
    assert.equal(await page.$eval('#beta-output', (e) => e.innerHTML), 'beta <i>says</i> "hi" \\ there');
    assert.equal(await page.textContent('#beta-pre'), 'a  b\tc');
    await sleep(500);
    await screenshot(page, 'panels-plugin-output');
    assert.deepEqual(await panel.device.calls('beta'), [[]]);
  });

  for (const [mode, text, type] of [['silent', 'success', 'success'], ['fail', 'error', 'danger']]) {
    test(`a plug-in that prints nothing and ${mode === 'fail' ? 'fails' : 'succeeds'} gives "${text}"`, async () => {
      const page = await openPage();
      await panel.device.setBeta(mode);
      await menuEntry(page, ' Beta');
      await waitFor(() => page.$$eval(`[data-notify="container"].alert-${type} [data-notify="message"]`,
        (els, want) => els.some((e) => e.textContent === want), text), { what: `${type} notification "${text}"` });
      assert.equal(await page.isVisible('#activate-plugin'), false);
    });
  }

  test('a plug-in form reads its settings, stores them before the run and sends the run parameters', async () => {
    await panel.device.putSetting('/alpha/conf', 'greeting', 'Hello World');
    const page = await openPage();
    await menuEntry(page, ' Alpha tools');
    await shown(page, '#plugin-form');
    assert.equal(await page.textContent('#plugin-form-title'), ' Alpha tools');
    await waitFor(async () => (await page.inputValue('#alpha-greeting')) === 'Hello World',
                  { what: 'config value read' });
    assert.ok((await panel.device.calls('events')).some((c) =>
      c.join('|') === 'w|/alpha/conf|greeting='), 'config read through the hook');
    for (const id of ['#alpha-greeting', '#alpha-words']) {
      assert.deepEqual(await page.$eval(id, (e) => [e.classList.contains('form-control'), e.getAttribute('spellcheck')]),
                       [true, 'false'], id);
    }
    await sleep(500); // past the dialog's opening fade
    await screenshot(page, 'panels-plugin-form');

    // The suggestion field empties on focus and gets its value back on blur.
    await page.fill('#alpha-words', 'two words');
    await page.focus('#alpha-greeting');
    await page.focus('#alpha-words');
    assert.equal(await page.inputValue('#alpha-words'), '');
    await page.focus('#alpha-greeting');
    assert.equal(await page.inputValue('#alpha-words'), 'two words');

    assert.equal(await page.evaluate(() => get_run_param()), '"two words" b');
    await page.click('#plugin-form debug pre');
    assert.equal(await page.textContent('#plugin-form debug pre'), '"two words" b');

    await page.fill('#alpha-greeting', 'Grüß dich & co');
    const from = page.sent.length;
    await page.click('#plugin-form .modal-footer .btn-primary');
    await waitSent(page, 'ACTIVATE_PLUGIN,/home/pi/plugins/alpha,"two words" b', { from });
    await shown(page, '#activate-plugin');
    assert.equal(await page.textContent('#alpha-output'), 'alpha ran');
    assert.deepEqual(await panel.device.calls('alpha'), [['two words', 'b']]);
    assert.equal(await panel.device.setting('/alpha/conf', 'greeting'), 'Gr%C3%BC%C3%9F+dich+%26+co');
    assert.equal(await panel.device.readLog('alpha-saw'), 'Gr%C3%BC%C3%9F+dich+%26+co', 'run saw the new setting');
  });

  test('a setting read late leaves the field as the user typed it', async () => {
    await panel.device.putSetting('/alpha/conf', 'greeting', 'Hello World');
    const page = await openPage();
    const held = [];
    await page.route((url) => url.pathname === '/w/alpha/conf' && url.search === '?greeting=',
                     (route) => { held.push(route); });
    await menuEntry(page, ' Alpha tools');
    await shown(page, '#plugin-form');
    await waitFor(() => held.length === 1, { what: 'the setting asked for' });
    await page.fill('#alpha-greeting', 'typed first');
    await held[0].continue();
    await waitFor(() => page.responses.some((r) => r.url.includes('/w/alpha/conf?greeting=')), { what: 'the setting read' });
    await sleep(200);
    assert.equal(await page.inputValue('#alpha-greeting'), 'typed first');
  });

  test('OK of a form without run inputs stores the settings and runs nothing', async () => {
    const form = path.join(panel.world.appliance.docroot, 'plugins', 'alpha', 'form.html');
    await writeFile(form, '<input type="text" id="only-config" class="config" key="volume" uri="/alpha/conf">');
    try {
      const page = await openPage();
      await menuEntry(page, ' Alpha tools');
      await shown(page, '#plugin-form');
      await page.fill('#only-config', '11');
      const from = page.sent.length;
      await page.click('#plugin-form .modal-footer .btn-primary');
      await waitFor(async () => (await panel.device.setting('/alpha/conf', 'volume')) === '11', { what: 'stored' });
      await sleep(500);
      assert.deepEqual(sentSince(page, from, 'ACTIVATE_PLUGIN'), []);
    } finally {
      await writeFile(form, ALPHA_FORM);
    }
  });
});
