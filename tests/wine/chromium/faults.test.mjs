// The Windows program when its web engine dies under it: the real Tamber.exe
// under Wine with its pages in Debian's Chromium, whose renderers and browser
// process this test kills with SIGKILL. Each time the user must get the
// windows back with their room shown, until the program's crash budget is
// spent and its notice stays.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { joinRoom, startService } from '../../browser/harness.js';
import {
  MAIN_TITLE, WIDGET_TITLE, renderersOf, startDisplay, startTamber, waitFor, xWindow, xdotool,
} from './windows_session.mjs';

const prefix = process.env.TAMBER_WINE_PREFIX;
const work = process.env.TAMBER_WINE_WORK;
const winBuild = process.env.TAMBER_WIN_BUILD_DIR;

let display;
let service;
let tamber;
let friend;

before(async () => {
  display = await startDisplay();
  service = await startService();
});

after(async () => {
  await tamber?.stop();
  await service?.stop();
  display?.stop();
  if (tamber && process.exitCode) process.stderr.write(`Tamber.exe said:\n${tamber.stderr}\n`);
});

// A fresh Tamber.exe with a room, a friend in it, and the friend's widget open.
async function startWithRoomAndWidget(work) {
  await tamber?.stop();
  tamber = await startTamber({ prefix, work, winBuild, display, servicePort: service.port });
  const main = await tamber.page(null);
  await waitFor('the welcome screen', () => main.locator('#welcome').isVisible());
  await main.locator('#enroll input[name=name]').fill('Гоша');
  await main.locator('#enroll input[name=title]').fill('Сбой');
  await main.locator('#enroll-button').click();
  await waitFor('the room', () => main.locator('#room').isVisible());
  const host = await main.evaluate(() => {
    const key = Object.keys(localStorage).find((k) => k.startsWith('tamber-session:'));
    return JSON.parse(localStorage.getItem(key));
  });
  friend = await joinRoom(service, 'Вера', host);
  await waitFor('the friend in the program', async () => (await main.locator('.member-name').allTextContents())
    .includes('Вера'), { timeout: 15000 });
  await main.getByRole('button', { name: 'Открыть виджет — Вера' }).click();
  await bothShown('at first');
}

async function killRenderers() {
  const renderers = renderersOf(browserPid());
  assert.ok(renderers.length >= 1, 'the browser runs renderers');
  for (const pid of renderers) process.kill(pid, 'SIGKILL');
  return renderers;
}

// Both windows keep the notice; pressing its button in each ends the program with 0.
async function closeByNotices() {
  assert.equal(tamber.status, undefined, 'the program still runs');
  for (const title of [WIDGET_TITLE, MAIN_TITLE]) {
    assert.ok(await xWindow(tamber.env, title), `${title} stays`);
    await pressNoticeClose(title);
    await waitFor(`${title} closed by its notice`, async () => (await xWindow(tamber.env, title)) === null,
      { timeout: 10000 });
  }
  const status = await Promise.race([tamber.exited, new Promise((resolve) => setTimeout(() => resolve('running'), 20000))]);
  assert.equal(status, 0);
  await tamber.stop();
}

async function bothShown(what) {
  const main = await tamber.page(null, { timeout: 45000 });
  await waitFor(`${what}: the room in the main window`, async () => (await main.locator('#room').isVisible())
    && (await main.locator('#room-title').textContent()) === 'Сбой');
  const widget = await tamber.page(friend.room.me, { timeout: 45000 });
  await waitFor(`${what}: the friend in the widget`, async () => /Вера/.test(await widget.locator('#peer').textContent()));
  return { main, widget };
}

function browserPid() {
  return tamber.browsers.at(-1).pid;
}

async function killBrowser() {
  const before = tamber.browsers.length;
  process.kill(browserPid(), 'SIGKILL');
  return before;
}

// The notice's close button, pressed where a user would find it: centred
// below the notice's text (crash_notice.cpp places both).
async function pressNoticeClose(title) {
  const window = await xWindow(tamber.env, title);
  const top = Math.floor((window.height - 64 - 12 - 28) / 2);
  await xdotool(tamber.env, 'mousemove', window.x + Math.floor(window.width / 2), window.y + top + 64 + 12 + 14);
  await xdotool(tamber.env, 'click', 1);
}

test('killed renderers bring both windows back with their room, until the third within a minute leaves the notice', async () => {
  await startWithRoomAndWidget(`${work}/renderers`);
  for (const round of [1, 2]) {
    const renderers = await killRenderers();
    await waitFor('new renderers', () => renderersOf(browserPid()).some((pid) => !renderers.includes(pid)));
    await bothShown(`after the renderers died (${round})`);
  }
  await killRenderers();
  // The pages are not loaded again; the windows stay, with the notice in
  // place of the page (its button, pressed below, closes each window).
  await new Promise((resolve) => setTimeout(resolve, 3000));
  assert.equal(tamber.browsers.length, 1, 'the browser itself lived on');
  await closeByNotices();
});

test('a killed browser: a new one shows both windows with their room, until the third within a minute leaves the notice', async () => {
  await startWithRoomAndWidget(`${work}/browser`);
  // The engine writes local storage to disk a few seconds after a change;
  // a browser killed sooner would come back without the session.
  await new Promise((resolve) => setTimeout(resolve, 6000));
  for (const round of [1, 2]) {
    const count = await killBrowser();
    await waitFor('a new browser', () => tamber.browsers.length > count, { timeout: 30000 });
    await bothShown(`after the browser died (${round})`);
  }
  const count = await killBrowser();
  await new Promise((resolve) => setTimeout(resolve, 4000));
  assert.equal(tamber.browsers.length, count, 'no new browser after the budget is spent');
  await closeByNotices();
});
