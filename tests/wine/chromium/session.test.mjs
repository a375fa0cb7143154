// The Windows program as a user meets it: the real Tamber.exe under Wine,
// its page in Debian's Chromium behind the stand-in runtime, a real room
// service, and a friend in an ordinary browser. Each step reads what the
// user would see: the page's DOM, and Windows' side of the display (window
// sizes, states, the clipboard).
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, startService } from '../../browser/harness.js';
import {
  MAIN_TITLE, PAGE_URL, WIDGET_TITLE, assertWindowAroundPage, clipboardText, startDisplay, startTamber, waitFor,
  xWindow, xdotool,
} from './windows_session.mjs';

const prefix = process.env.TAMBER_WINE_PREFIX;
const work = process.env.TAMBER_WINE_WORK;
const winBuild = process.env.TAMBER_WIN_BUILD_DIR;

let display;
let service;
let tamber;
let friendBrowser;
let friend;  // the friend's page in an ordinary browser
let main;    // the main window's page
let widget;  // the widget's page
let friendId;

before(async () => {
  display = await startDisplay();
  service = await startService();
  tamber = await startTamber({ prefix, work, winBuild, display, servicePort: service.port });
});

after(async () => {
  await friendBrowser?.close().catch(() => {});
  await tamber?.stop();
  await service?.stop();
  display?.stop();
  if (tamber && process.exitCode) process.stderr.write(`Tamber.exe said:\n${tamber.stderr}\n`);
});

async function cardStatus(page, name) {
  return page.evaluate((who) => {
    for (const card of document.querySelectorAll('article.member')) {
      if (card.querySelector('.member-name')?.textContent.startsWith(who)) {
        return card.querySelector('.status')?.dataset.status ?? null;
      }
    }
    return null;
  }, name);
}

async function changeStatus(page, status, text) {
  await page.getByRole('button', { name: 'Изменить' }).click();
  await page.locator('#edit select[name=status]').selectOption(status);
  await page.locator('#edit textarea[name=text]').fill(text);
  await page.locator('#edit button[type=submit]').click();
  await waitFor('the editor to close', () => page.evaluate(() => !document.getElementById('edit-dialog').open));
}


test('the page loads from http://tamber.localhost with no console error and no policy violation', async () => {
  main = await tamber.page(null);
  assert.equal(main.url(), PAGE_URL);
  await waitFor('the welcome screen', () => main.locator('#welcome').isVisible());
  assert.equal(await main.locator('#welcome-title').textContent(), 'На связи?');
  // The shell's bridge and the window's globals ran before the page.
  assert.equal(await main.evaluate(() => typeof window.__SHELL__?.core?.invoke), 'function');
  assert.equal(await main.evaluate(() => window.__TAMBER_API__), service.url);
  // The window controls show only where the bridge answered the page.
  assert.equal(await main.locator('#window-actions').isVisible(), true);
  const problems = tamber.pageLogEntries();
  assert.deepEqual(problems, [], 'the console of the main window');
  const window = await waitFor('the main window', () => xWindow(tamber.env, MAIN_TITLE));
  const state = await tamber.windowState(MAIN_TITLE);
  assertWindowAroundPage(state, [392, 560]);
  assert.deepEqual([window.width, window.height], [state.width, state.height], 'X shows the whole window');
  // The resize border and the band lie outside the page, which gets the whole inner size.
  assert.deepEqual(await main.evaluate(() => [innerWidth, innerHeight]), [392, 560]);
});

test('keys typed on the window reach the page, which has the keyboard from the start', async () => {
  // The user clicks into the name field and types, all on Windows' side.
  const at = assertWindowAroundPage(await tamber.windowState(MAIN_TITLE), [392, 560]);
  const field = await main.locator('#enroll input[name=name]').boundingBox();
  await xdotool(tamber.env, 'mousemove', at.x + Math.round(field.x + 20), at.y + Math.round(field.y + field.height / 2));
  await xdotool(tamber.env, 'click', 1);
  await waitFor('the field focused', () => main.evaluate(() => document.activeElement?.name === 'name'));
  await xdotool(tamber.env, 'type', '--delay', '60', 'Tamber');
  await waitFor('the typed name', async () => (await main.locator('#enroll input[name=name]').inputValue()) === 'Tamber');
  assert.equal(await main.evaluate(() => document.hasFocus()), true);
  await main.locator('#enroll input[name=name]').fill('');
});

test('a script that the page policy forbids is refused', async () => {
  const outcome = await main.evaluate(async () => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (event) => violations.push(event.effectiveDirective));
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.body.append(inline);
    const remote = document.createElement('script');
    remote.src = 'http://127.0.0.1:9/evil.js';
    const refused = new Promise((resolve) => { remote.onerror = () => resolve(true); });
    document.body.append(remote);
    await refused;
    await new Promise((resolve) => setTimeout(resolve, 100));
    return { ran: window.__inlineRan === true, violations };
  });
  assert.equal(outcome.ran, false);
  assert.ok(outcome.violations.includes('script-src-elem'), JSON.stringify(outcome.violations));
  const reported = tamber.pageLogEntries().filter((entry) => /Content Security Policy/.test(entry.text));
  assert.ok(reported.length >= 2, 'the engine reports both refusals in the console');
});

test('a room is made', async () => {
  await main.locator('#enroll input[name=name]').fill('Аня');
  await main.locator('#enroll input[name=title]').fill('Окно');
  await main.locator('#enroll-button').click();
  await waitFor('the room', () => main.locator('#room').isVisible());
  assert.equal(await main.locator('#room-title').textContent(), 'Окно');
  assert.equal(await main.locator('.member-name').first().textContent(), 'Аня · ты');
});

test('copying the invite puts the link on the Windows clipboard', async () => {
  await main.locator('#invite').click();
  const link = await waitFor('the invite link', async () => {
    const value = await main.locator('#invite-link').inputValue();
    return /#join=[A-Za-z0-9_-]{32}$/.test(value) ? value : null;
  });
  assert.ok(link.startsWith(`${service.url}/#join=`), link);
  await main.locator('#copy-invite').click();
  const copied = await waitFor('the clipboard', async () => ((await clipboardText(tamber.env)) === link ? link : null));
  assert.equal(copied, link);
  assert.equal(await main.locator('#copy-error').isVisible(), false);
  await main.keyboard.press('Escape');
  friend = { link };
});

test('a friend joins from an ordinary browser, and each sees the other change status', async () => {
  friendBrowser = await launchBrowser();
  const context = await friendBrowser.newContext({ viewport: { width: 420, height: 720 } });
  const page = await context.newPage();
  await page.goto(friend.link);
  await page.locator('#enroll input[name=name]').fill('Боря');
  await page.locator('#enroll-button').click();
  await waitFor('the friend in the room', () => page.locator('#room').isVisible());
  friend.page = page;
  friendId = await page.evaluate(() => {
    const key = Object.keys(localStorage).find((k) => k.startsWith('tamber-session:'));
    return JSON.parse(localStorage.getItem(key)).room.me;
  });

  // The program's page finds the friend by its own polling.
  await waitFor('the friend in the program', async () => (await main.locator('.member-name').allTextContents())
    .includes('Боря'), { timeout: 15000 });
  await changeStatus(page, 'busy', 'Пишу отчёт');
  await waitFor('the friend busy in the program', async () => (await cardStatus(main, 'Боря')) === 'busy',
    { timeout: 15000 });
  await changeStatus(main, 'rest', 'Пью чай');
  await waitFor('Аня resting in the browser', async () => (await cardStatus(page, 'Аня')) === 'rest',
    { timeout: 15000 });
  assert.ok((await main.locator('#members').textContent()).includes('Пишу отчёт'));
});

test('"Виджет" opens a 312 × 202 widget window showing the friend\'s card', async () => {
  await main.getByRole('button', { name: 'Открыть виджет — Боря' }).click();
  widget = await tamber.page(friendId);
  await waitFor('the friend\'s card', () => widget.locator('#peer').isVisible());
  assert.match(await widget.locator('#peer').textContent(), /Боря/);
  assert.match(await widget.locator('#peer').textContent(), /Пишу отчёт/);
  const window = await waitFor('the widget window', () => xWindow(tamber.env, WIDGET_TITLE));
  const state = await tamber.windowState(WIDGET_TITLE);
  assertWindowAroundPage(state, [312, 202]);
  assert.deepEqual([window.width, window.height, state.topmost], [state.width, state.height, true]);
  assert.deepEqual(await widget.evaluate(() => [innerWidth, innerHeight]), [312, 202]);
  await main.screenshot({ path: path.join(work, 'main-window.png') });
  await widget.screenshot({ path: path.join(work, 'widget-window.png') });
});

test('the widget moves when its top is dragged with the mouse', async () => {
  const before = await xWindow(tamber.env, WIDGET_TITLE);
  await widget.evaluate(() => {
    window.pressed = false;
    document.addEventListener('mousedown', () => { window.pressed = true; }, { capture: true });
  });
  // The grip, pressed on Windows' side: the page hears it and asks the
  // program to move the window while the button is held.
  const grip = await widget.locator('#grip').boundingBox();
  const at = assertWindowAroundPage(await tamber.windowState(WIDGET_TITLE), [312, 202]);
  const start = [at.x + Math.round(grip.x + 10), at.y + Math.round(grip.y + grip.height / 2)];
  await xdotool(tamber.env, 'mousemove', ...start);
  await xdotool(tamber.env, 'mousedown', 1);
  await waitFor('the page to hear the button', () => widget.evaluate(() => window.pressed));
  await new Promise((resolve) => setTimeout(resolve, 1000));
  for (const step of [20, 50, 80]) {
    await xdotool(tamber.env, 'mousemove', start[0] + step, start[1] + step / 2);
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
  await xdotool(tamber.env, 'mouseup', 1);
  const moved = await waitFor('the widget moved', async () => {
    const now = await tamber.windowState(WIDGET_TITLE);
    return now.x !== before.x ? now : null;
  }, { timeout: 5000 });
  assert.deepEqual([moved.x - before.x, moved.y - before.y], [80, 40]);
  assertWindowAroundPage(moved, [312, 202]);
});

test('pin keeps the main window on top, and unpinning lets it go', async () => {
  assert.equal((await tamber.windowState(MAIN_TITLE)).topmost, false);
  await main.locator('#pin').click();
  await waitFor('the main window on top', async () => (await tamber.windowState(MAIN_TITLE)).topmost);
  assert.equal(await main.locator('#pin').getAttribute('aria-pressed'), 'true');
  await main.locator('#pin').click();
  await waitFor('the main window no longer on top', async () => !(await tamber.windowState(MAIN_TITLE)).topmost);
  assert.equal(await main.locator('#pin').getAttribute('aria-pressed'), 'false');
});

test('minimising the main window hides its page', async () => {
  await main.locator('#minimize').click();
  await waitFor('the page hidden', () => main.evaluate(() => document.visibilityState === 'hidden'));
  assert.equal((await tamber.windowState(MAIN_TITLE)).iconic, true);
  // The widget is another window and stays as it was.
  assert.equal((await tamber.windowState(WIDGET_TITLE)).iconic, false);
  assert.equal(await widget.evaluate(() => document.visibilityState), 'visible');
});

test('closing the widget leaves the main window; closing that ends the program with 0', async () => {
  await widget.locator('#close').click();
  await waitFor('the widget gone', async () => (await xWindow(tamber.env, WIDGET_TITLE)) === null);
  assert.equal(tamber.status, undefined, 'the program still runs');
  await main.locator('#close').click();
  const status = await Promise.race([tamber.exited, new Promise((resolve) => setTimeout(() => resolve('running'), 20000))]);
  assert.equal(status, 0);
});
