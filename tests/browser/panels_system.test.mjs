// Device panels in the real page: the settings dialog with the NAS share
// and the update check, the in-place update with its log, the dashboard,
// reboot and power off. The device side is the recording fixture of
// device_fixture.mjs behind the real kelp and MPD.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { copyFile, rm, writeFile } from 'node:fs/promises';
import { REPO, WAIT_MS, waitFor, waitSent, waitNotification, notifications, screenshot, sleep, writeScript,
  holdMessages, releaseMessages } from './harness.mjs';
import { DASHBOARD, panelSuite, sentSince, shown, hidden, menuEntry } from './device_fixture.mjs';

const panel = panelSuite();
const openPage = panel.openPage;

async function openSettings(page) {
  await menuEntry(page, 'SETTINGS');
  await shown(page, '#settings');
}

// Closes with the header's cross and waits for the end of the closing
// fades: a dialog opened again before that loses its backdrop to the old
// closing and never shows.
async function closeDialog(page, id) {
  await page.evaluate((sel) => new Promise((resolve) => {
    $(sel).one('hidden.bs.modal', resolve).find('.modal-header .close').click();
  }), id);
}

const footerButtonsDisabled = (page) =>
  page.$$eval('.modal-footer button', (bs) => bs.map((b) => b.disabled));
const spinning = (page) =>
  page.$$eval('#nav_links .setting-icon', (es) => es.map((e) => e.classList.contains('gly-spin')));

// From now on the page notes whether all footer buttons were disabled at
// once, and all settings icons spinning, at any moment: a fast run may be
// over before the test looks.
const watchBusy = (page) => page.evaluate(() => {
  const busy = window.__busy = { disabled: false, spinning: false };
  const look = () => {
    const buttons = Array.from(document.querySelectorAll('.modal-footer button'));
    const icons = Array.from(document.querySelectorAll('#nav_links .setting-icon'));
    if (buttons.length && buttons.every((b) => b.disabled)) busy.disabled = true;
    if (icons.length && icons.every((e) => e.classList.contains('gly-spin'))) busy.spinning = true;
  };
  new MutationObserver(look).observe(document.body,
    { subtree: true, attributes: true, attributeFilter: ['disabled', 'class'] });
});

function logRequests(page, name) {
  return page.responses.filter((r) => new URL(r.url).pathname === `/RAM/${name}`);
}

describe('NAS settings', () => {
  test('the dialog shows the share and user trimmed and the password field empty', async () => {
    const page = await openPage();
    const from = page.sent.length;
    await openSettings(page);
    await waitSent(page, 'MPD_API_GET_MPDHOST', { from });
    await waitFor(async () => (await page.inputValue('#mpdnasuser')) === 'alice', { what: 'mpdhost' });
    assert.equal(await page.inputValue('#mpdnas'), '//nas.local/music');
    assert.equal(await page.inputValue('#mpdnaspw'), '');
  });

  test('a late answer leaves a field typed into meanwhile as typed', async () => {
    const page = await openPage();
    // The stored values held back: an answer queued behind a slow command.
    await holdMessages(page, 'mpdhost');
    await openSettings(page);
    await waitFor(() => page.received.some((t) => t.startsWith('{"type":"mpdhost"')), { what: 'mpdhost received' });
    await page.fill('#mpdnas', '//other.local/share');
    assert.equal(await releaseMessages(page, 'mpdhost'), 1);
    assert.equal(await page.inputValue('#mpdnas'), '//other.local/share');
    assert.equal(await page.inputValue('#mpdnasuser'), 'alice');
    // the next opening shows the stored values again
    await closeDialog(page, '#settings');
    await openSettings(page);
    await waitFor(async () => (await page.inputValue('#mpdnas')) === '//nas.local/music', { what: 'stored share' });
  });

  test('without a connection the set-up says it failed and gives the page back', async () => {
    const page = await openPage();
    await openSettings(page);
    await waitFor(async () => (await page.inputValue('#mpdnas')) !== '', { what: 'mpdhost' });
    await page.evaluate(() => { socket.close(); });
    await waitFor(() => page.evaluate(() => reconnect_timer !== null), { what: 'the connection lost' });
    await page.click('#settings .btn-primary');
    await waitNotification(page, 'NAS Setting failed');
    await waitFor(async () => (await footerButtonsDisabled(page)).every((d) => !d), { what: 'footer buttons enabled' });
    const polls = logRequests(page, '.nas_setting.log').length;
    await sleep(600);
    assert.equal(logRequests(page, '.nas_setting.log').length, polls, 'no poll');
  });

  // [password typed, what the command ends with, the editor's arguments]
  const cases = [
    ['   ', 'MPD_API_SET_MPDHOST,//nas.local/music,bob', ['//nas.local/music', 'bob']],
    ['s3cret', 'MPD_API_SET_MPDHOST,//nas.local/music,bob,s3cret', ['//nas.local/music', 'bob', 's3cret']],
  ];
  for (const [password, command, editorArgs] of cases) {
    test(`Enter confirms once, password ${JSON.stringify(password)}; the log is watched to "succeeded"`, async () => {
      const page = await openPage();
      await panel.device.clearCalls('edit_fstab');
      // Opened and closed twice before: Enter must still send one command.
      for (let i = 0; i < 2; i++) {
        await openSettings(page);
        await closeDialog(page, '#settings');
      }
      await openSettings(page);
      await waitFor(async () => (await page.inputValue('#mpdnas')) === '//nas.local/music', { what: 'mpdhost' });
      await page.fill('#mpdnasuser', 'bob');
      await page.fill('#mpdnaspw', password);
      const from = page.sent.length;
      await watchBusy(page);
      await page.press('#mpdnaspw', 'Enter');

      await shown(page, '#nas-progress');
      await waitSent(page, (t) => t.startsWith('MPD_API_SET_MPDHOST,'), { from });
      await waitFor(() => page.evaluate(() => window.__busy.disabled), { what: 'footer buttons disabled' });
      await waitFor(() => page.evaluate(() => window.__busy.spinning), { what: 'settings icons spin' });
      await waitNotification(page, 'NAS setting start');
      await waitNotification(page, 'NAS Setting complete :)');

      assert.deepEqual(sentSince(page, from, 'MPD_API_SET_MPDHOST'), [command]);
      assert.deepEqual(await panel.device.calls('edit_fstab'), [editorArgs]);
      assert.equal(await page.textContent('#nas-progress .modal-body'), 'tuning the network\nsucceeded\n');
      assert.ok((await footerButtonsDisabled(page)).every((d) => !d), 'footer buttons enabled again');
      assert.ok((await spinning(page)).every((s) => !s), 'spinning stopped');
      // Polled every 200 ms while it ran, and not any more.
      const polls = logRequests(page, '.nas_setting.log').length;
      assert.ok(polls >= 4, `${polls} polls`);
      await sleep(600);
      assert.equal(logRequests(page, '.nas_setting.log').length, polls);
      const systemdRun = await panel.device.calls('systemd-run');
      assert.ok(systemdRun.some((c) => c.includes('--description=kelp NAS setting') &&
        c.some((a) => a.endsWith('/home/pi/misc/edit_fstab.sh'))));
      // The password never reaches the page or kelp's log.
      assert.ok(!page.received.some((m) => m.includes('secret')));
      assert.ok(!panel.world.kelp.log.join('').includes('s3cret'));
    });
  }

  // systemd-run refuses to start the editor: kelp answers with its error,
  // and the log, if any, is the last run's.
  for (const lastLog of [null, 'tuning the network\nsucceeded\n']) {
    test(`an editor that cannot start gives the page back, last run's log ${lastLog ? 'there' : 'absent'}`, async () => {
      const systemdRun = path.join(panel.world.appliance.bin, 'systemd-run');
      const log = path.join(panel.device.ram, '.nas_setting.log');
      await writeScript(systemdRun, 'exit 1\n');
      try {
        if (lastLog) await writeFile(log, lastLog); else await rm(log, { force: true });
        const page = await openPage();
        await openSettings(page);
        await waitFor(async () => (await page.inputValue('#mpdnas')) !== '', { what: 'mpdhost' });
        await page.click('#settings .btn-primary');
        await shown(page, '#nas-progress');
        await waitNotification(page, 'NAS setting... failure :(');
        await waitFor(async () => (await footerButtonsDisabled(page)).every((d) => !d), { what: 'footer buttons enabled' });
        assert.ok((await spinning(page)).every((sp) => !sp), 'spinning stopped');
        const polls = logRequests(page, '.nas_setting.log').length;
        await sleep(600);
        assert.equal(logRequests(page, '.nas_setting.log').length, polls, 'the poll stopped');
        assert.ok(!(await notifications(page)).some((t) => t.includes('complete')), 'no success claimed');
      } finally {
        await copyFile(path.join(REPO, 'tools', 'demo', 'bin', 'systemd-run'), systemdRun);
      }
    });
  }
});

describe('update', () => {
  // Installed release 0.9.3 (the fixture's version file).
  for (const [newest, offered] of [[[0, 9, 4], true], [[0, 10, 0], false], [[1, 0, 0], false], [[0, 9, 3], false]]) {
    test(`newest ${newest.join('.')} is ${offered ? '' : 'not '}offered`, async () => {
      panel.device.newest = { major: newest[0], minor: newest[1], revision: newest[2] };
      const page = await openPage();
      await openSettings(page);
      await waitFor(async () => (await page.textContent('#version_applied')) === ' v0.9.3',
                    { what: 'installed version' });
      await sleep(200);
      assert.equal(await page.isDisabled('#update_button'), !offered);
      assert.equal(await page.textContent('#version_available'), offered ? ' v0.9.4 available' : '');
      if (offered) {
        assert.equal(await page.$eval('#update_icon', (e) => e.style.color.toLowerCase()), 'red');
        await screenshot(page, 'panels-settings');
      }
    });
  }

  test('without a release endpoint no request leaves the page and no version shows', async () => {
    panel.device.newest = { major: 0, minor: 9, revision: 4 };
    const page = await openPage();
    await page.evaluate(() => { kelp_settings.release_base = ''; });
    const before = panel.device.releaseRequests.length;
    await openSettings(page);
    await sleep(500);
    assert.equal(panel.device.releaseRequests.length, before);
    assert.equal(await page.textContent('#version_applied'), '');
    assert.equal(await page.isDisabled('#update_button'), true);
  });

  test('the update log reopens when closed, ends at "succeeded", then REBOOT reboots after asking', async () => {
    panel.device.newest = { major: 0, minor: 9, revision: 4 };
    await panel.device.setDelay(3);
    const page = await openPage();
    await openSettings(page);
    await waitFor(() => page.isEnabled('#update_button'), { what: 'update offered' });
    const from = page.sent.length;
    // The update runs until the checks of a running update are done.
    await panel.device.holdUpdate(true);
    try {
      await page.click('#update_button');
      await waitSent(page, 'INPLACE_UPDATE', { from });
      await shown(page, '#update-progress');
      assert.equal(await page.textContent('#version_available'), '');
      assert.ok((await spinning(page)).every(Boolean));

      // Closed by the user while the update runs: shown again within a poll
      // (200 ms) of having closed.
      const reopenMs = await page.evaluate(() => new Promise((resolve) => {
        const $d = $('#update-progress');
        $d.one('hidden.bs.modal', () => {
          const closedAt = Date.now();
          $d.one('show.bs.modal', () => resolve(Date.now() - closedAt));
        });
        $d.find('.modal-header .close').click();
      }));
      assert.ok(reopenMs <= 300, `reopened after ${reopenMs} ms`);
      await shown(page, '#update-progress');
    } finally {
      await panel.device.holdUpdate(false);
    }

    await waitFor(async () => (await page.textContent('#update-progress .modal-body')) === 'downloading\nsucceeded\n',
                  { what: 'update log' });
    await waitFor(async () => (await footerButtonsDisabled(page)).every((d) => !d), { what: 'buttons enabled' });
    assert.ok((await spinning(page)).every((s) => !s));
    const script = path.join(panel.world.appliance.sysroot, 'home', 'pi', 'misc', 'inplace_update.sh');
    assert.ok((await panel.device.calls('systemd-run')).some((c) => c.join(' ') === script));
    await panel.device.setDelay(1);

    const rebootFrom = page.sent.length;
    await page.click('#update-progress .modal-footer button:text-is("REBOOT")');
    // it asks first, in the reboot dialog
    await shown(page, '#reboot-confirm');
    assert.ok(!page.sent.slice(rebootFrom).includes('SYSTEM_REBOOT'), 'nothing before the answer');
    await page.click('#reboot-confirm .modal-footer .btn-danger');
    await waitSent(page, 'SYSTEM_REBOOT', { from: rebootFrom });
    await waitNotification(page, 'tonewell reboot... ');
    await hidden(page, '#update-progress');
  });

  // A script that fails says so at the end of its log, or dies without a
  // word: either way the dialog ends in an error that the user can close
  // for good, and the page is given back.
  for (const [result, want] of [['failed', 'Online update failed'],
                                ['', 'Online update failed: its log has not changed for 2 s']]) {
    test(`an update whose log ends ${result ? `with "${result}"` : 'without a word'} says "${want}" and can be closed`, async () => {
      panel.device.newest = { major: 0, minor: 9, revision: 4 };
      await panel.device.setDelay(0);
      await panel.device.setUpdateResult(result);
      try {
        const page = await openPage();
        await page.evaluate(() => { UPDATE_STALL_MS = 2000; });
        await openSettings(page);
        await waitFor(() => page.isEnabled('#update_button'), { what: 'update offered' });
        await page.click('#update_button');
        await shown(page, '#update-progress');
        await waitFor(async () => (await page.$$eval('#update-progress .update-error', (es) => es.map((e) => e.textContent)))
          .includes(want), { what: `"${want}" in the dialog` });
        await waitNotification(page, want);
        assert.ok((await footerButtonsDisabled(page)).every((d) => !d), 'footer buttons enabled');
        assert.ok((await spinning(page)).every((sp) => !sp), 'spinning stopped');
        await closeDialog(page, '#update-progress');
        const polls = logRequests(page, '.update.log').length;
        await sleep(1000);
        assert.equal(await page.$eval('#update-progress', (e) => e.classList.contains('in')), false, 'not shown again');
        assert.ok(logRequests(page, '.update.log').length <= polls + 1, 'the log no longer polled');
      } finally {
        await panel.device.setUpdateResult('succeeded');
        await panel.device.setDelay(1);
      }
    });
  }

  test('an update that cannot start says so and leaves the page usable', async () => {
    panel.device.newest = { major: 0, minor: 9, revision: 4 };
    const systemdRun = path.join(panel.world.appliance.bin, 'systemd-run');
    await writeScript(systemdRun, 'exit 1\n');
    try {
      const page = await openPage();
      await openSettings(page);
      await waitFor(() => page.isEnabled('#update_button'), { what: 'update offered' });
      await page.click('#update_button');
      await waitFor(() => page.received.some((t) => t.startsWith('{"type":"update_start"')), { what: 'update_start' });
      await waitNotification(page, 'Online update could not start');
      await sleep(600);
      assert.equal(await page.$eval('#update-progress', (e) => e.classList.contains('in')), false, 'no log dialog');
      assert.equal(logRequests(page, '.update.log').length, 0, 'no log polled');
      assert.ok((await spinning(page)).every((sp) => !sp), 'spinning stopped');
      assert.ok((await footerButtonsDisabled(page)).every((d) => !d), 'footer buttons enabled');
    } finally {
      await copyFile(path.join(REPO, 'tools', 'demo', 'bin', 'systemd-run'), systemdRun);
    }
  });
});

describe('dashboard', () => {
  test('the table leaves out the clocks, the gauges show them in MHz over the latency picture', async () => {
    const page = await openPage();
    const from = page.sent.length;
    await menuEntry(page, 'DASHBOARD');
    await waitSent(page, 'MPD_API_GET_DASHBOARD', { from });
    await page.waitForSelector('#canvas_holder', { state: 'visible', timeout: WAIT_MS });
    assert.equal(await page.isVisible('#wait-dashboard'), false);

    const rows = await page.$$eval('#dashboard-contents tr', (trs) => trs.map((tr) =>
      Array.from(tr.cells, (td) => td.innerHTML)));
    const expected = Object.entries(DASHBOARD).filter(([k]) => !k.endsWith('_freq'))
      .map(([k, v]) => [k, String(v).replace('&deg;', '°')]);
    assert.deepEqual(rows, expected);
    assert.match(await page.$eval('#canvas_holder', (e) => e.style.backgroundImage),
                 /^url\("?\/RAM\/\.latency\.svg\?t=\d{13}"?\)$/);
    assert.ok(page.responses.some((r) => r.url.includes('/RAM/.latency.svg?t=') && r.status === 200));

    const charts = await page.evaluate(() => Object.values(Chart.instances).map((c) => ({
      canvas: c.canvas.id,
      title: c.options.title.text,
      padding: c.options.title.padding,
      rotation: c.options.rotation,
      tooltips: c.options.tooltips.enabled,
      marks: c.data.datasets[0].data,
      markColours: c.data.datasets[0].backgroundColor,
      value: c.data.datasets[1].data,
      valueColours: c.data.datasets[1].backgroundColor,
    })));
    const gauge = (id) => charts.find((c) => c.canvas === id);
    assert.equal(charts.length, 2);
    const ones = (n) => Array(n).fill(1);
    const colours = (gray, red) => [...Array(gray).fill('gray'), ...Array(red).fill('red'), 'transparent'];
    const lit = ['rgba(153,255,51,0.6)', 'transparent', 'transparent'];
    assert.deepEqual(gauge('arm'), { canvas: 'arm', title: ['ARM', '1200'], padding: -74, rotation: 0.75 * Math.PI,
      tooltips: false, marks: [...ones(15), 5], markColours: colours(12, 3), value: [216, 54, 90], valueColours: lit });
    assert.deepEqual(gauge('core'), { canvas: 'core', title: ['CORE', '400'], padding: -74, rotation: 0.75 * Math.PI,
      tooltips: false, marks: [...ones(6), 2], markColours: colours(4, 2), value: [180, 90, 90], valueColours: lit });
    await sleep(1200); // let the gauges' animation finish for the picture
    await screenshot(page, 'panels-dashboard');

    // Opened again: the gauges are replaced, not stacked.
    await closeDialog(page, '#dashboard');
    await menuEntry(page, 'DASHBOARD');
    await waitFor(async () => (await page.evaluate(() => Object.keys(Chart.instances).length)) === 2 &&
                  page.isVisible('#canvas_holder'), { what: 'dashboard again' });
    assert.ok((await panel.device.calls('events')).filter((c) => c[0] === 'dashboard').length >= 2);
  });
});

describe('reboot and power off', () => {
  for (const [dialog, command, notice, program] of [
    ['#reboot-confirm', 'SYSTEM_REBOOT', 'tonewell reboot... ', 'reboot'],
    ['#poweroff-confirm', 'SYSTEM_POWEROFF', 'tonewell shutdown... ', 'poweroff'],
  ]) {
    test(`${command} after the confirmation`, async () => {
      const page = await openPage();
      await page.evaluate((id) => $(id).modal('show'), dialog);
      await shown(page, dialog);
      await panel.device.clearCalls('systemd-run');
      const from = page.sent.length;
      await page.click(`${dialog} .modal-footer .btn-danger`);
      await waitSent(page, command, { from });
      await hidden(page, dialog);
      await waitNotification(page, notice);
      const texts = await page.$$eval('[data-notify="message"]', (els) => els.map((e) => e.textContent));
      assert.ok(texts.includes(notice), 'notice with its trailing blank');
      await waitFor(async () => (await panel.device.calls('systemd-run')).some((c) => c.join(' ') === program),
                    { what: `systemd-run ${program}` });
    });
  }
});
