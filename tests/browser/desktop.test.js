// The page as the desktop program shows it, with a stand-in bridge that
// records every command: window controls, keep-on-top per window, friend
// widgets opened from cards, copying through the shell, and the friend
// widget's own view and polling.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  apiCall, createRoom, holdShell, joinRoom, openPage, releaseShell, setHidden, shellCalls, storeSession,
  useServiceAndBrowser, waitFor,
} from './harness.js';
import {
  freezeClock, nextPoll, openInRoom, recordApi, requestsSeen, serviceRoom, shownText,
} from './fixtures/room.js';

const WINDOW_FAILED = 'Не удалось изменить режим окна.';
const COPY_HINT = 'Ссылка выделена. Нажми Ctrl+C, чтобы скопировать.';
const WAITING = 'Ожидание карточки друга…';
const GONE = 'Друг вышел из комнаты.';

let service;
let browser;

useServiceAndBrowser((started, launched) => {
  service = started;
  browser = launched;
});

/** A room of two: the host, whose window we drive, and a friend. */
async function roomOfTwo() {
  const host = await createRoom(service, 'Аня', 'Свои');
  const friend = await joinRoom(service, 'Боря', host);
  const room = await serviceRoom(service, host);
  return { host: { token: host.token, room }, friend, friendId: friend.room.me };
}

/** Puts values into local storage before the page's first start in this tab. */
function seedStorage(values) {
  return (page) => page.addInitScript((entries) => {
    if (sessionStorage.getItem('tamber-test-pins')) return;
    sessionStorage.setItem('tamber-test-pins', '1');
    for (const [key, value] of entries) localStorage.setItem(key, value);
  }, Object.entries(values));
}

function mainWindow(session, { failures, context, beforeLoad } = {}) {
  return openInRoom(browser, service, session, {
    shell: { api: service.url, failures }, context, beforeLoad,
  });
}

function widget(peer, session, { failures, context, beforeLoad } = {}) {
  if (!session) {
    return openPage(browser, `${service.url}/`, { shell: { api: service.url, peer, failures }, context, beforeLoad });
  }
  return openInRoom(browser, service, session, {
    shell: { api: service.url, peer, failures }, context, beforeLoad,
  });
}

const commandsNamed = async (page, name) => (await shellCalls(page)).filter((c) => c.command === name);
const storedValue = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const pressed = (page) => page.getAttribute('#pin', 'aria-pressed');

async function waitForNotice(page, text) {
  await waitFor(async () => (await shownText(page, '#notice')) === text);
}

describe('window controls', () => {
  test('the main window shows its controls, marks the root and skips the browser-only start', async () => {
    const { host } = await roomOfTwo();
    const probes = [];
    const page = await mainWindow(host, {
      beforeLoad: (p) => p.on('request', (r) => { if (new URL(r.url()).pathname === '/healthz') probes.push(r); }),
    });
    assert.deepEqual(await page.evaluate(() => [...document.documentElement.classList]), ['native']);
    for (const id of ['#window-actions', '#pin', '#minimize', '#close']) {
      assert.equal(await page.locator(id).isVisible(), true, id);
    }
    assert.equal(await page.locator('#download').isVisible(), false);
    assert.equal(probes.length, 0);
    await page.close();
  });

  test('a friend widget has keep-on-top and close but no minimise', async () => {
    const { host, friendId } = await roomOfTwo();
    const page = await widget(friendId, host);
    assert.deepEqual(
      (await page.evaluate(() => [...document.documentElement.classList])).sort(),
      ['detached', 'native'],
    );
    assert.equal(await page.locator('#pin').isVisible(), true);
    assert.equal(await page.locator('#close').isVisible(), true);
    assert.equal(await page.locator('#minimize').isVisible(), false);
    await page.close();
  });

  test('in a browser there are no controls and no widget buttons', async () => {
    const { host } = await roomOfTwo();
    const page = await openInRoom(browser, service, host);
    assert.deepEqual(await page.evaluate(() => [...document.documentElement.classList]), []);
    assert.equal(await page.locator('#window-actions').isVisible(), false);
    assert.equal(await page.locator('#members button', { hasText: 'Виджет' }).count(), 0);
    await page.close();
  });

  test('minimise, close and a left press on the brand send their commands; a right press does nothing', async () => {
    const { host } = await roomOfTwo();
    const page = await mainWindow(host);
    await page.locator('#minimize').click();
    await page.locator('#close').click();

    const brand = await page.locator('#grip').boundingBox();
    await page.mouse.move(brand.x + 10, brand.y + brand.height / 2);
    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'right' });
    await page.mouse.down({ button: 'middle' });
    await page.mouse.up({ button: 'middle' });
    await page.mouse.down({ button: 'left' });
    await page.mouse.up({ button: 'left' });

    const sent = (await shellCalls(page)).map((c) => c.command).filter((name) => name !== 'set_pin');
    assert.deepEqual(sent, ['minimize', 'close_window', 'drag_window']);
    assert.equal(await shownText(page, '#notice'), null);
    await page.close();
  });

  const refusals = [
    { command: 'minimize', act: (page) => page.locator('#minimize').click() },
    { command: 'close_window', act: (page) => page.locator('#close').click() },
    {
      command: 'drag_window',
      act: async (page) => {
        const brand = await page.locator('#grip').boundingBox();
        await page.mouse.move(brand.x + 10, brand.y + brand.height / 2);
        await page.mouse.down();
        await page.mouse.up();
      },
    },
  ];
  for (const { command, act } of refusals) {
    test(`a refused ${command} shows the window notice`, async () => {
      const { host } = await roomOfTwo();
      const page = await mainWindow(host, { failures: { [command]: 'window_gone' } });
      await act(page);
      await waitForNotice(page, WINDOW_FAILED);
      assert.equal((await commandsNamed(page, command)).length, 1);
      await page.close();
    });
  }
});

describe('keep on top', () => {
  // Which window, what was stored before its start, what it must ask the
  // shell for, and what is stored once the shell has confirmed.
  const starts = [
    { why: 'main window, first run', peer: false, stored: {}, pinned: false, after: { 'tamber-pin': '0' } },
    { why: 'main window, stored on top', peer: false, stored: { 'tamber-pin': '1' }, pinned: true, after: { 'tamber-pin': '1' } },
    { why: 'main window, unreadable value', peer: false, stored: { 'tamber-pin': 'true' }, pinned: false, after: { 'tamber-pin': '0' } },
    {
      why: 'new friend widget',
      peer: true,
      stored: { 'tamber-pin': '0' },
      pinned: true,
      after: { 'tamber-pin': '0', 'tamber-pin:PEER': '1' },
    },
    {
      why: 'friend widget stored off',
      peer: true,
      stored: { 'tamber-pin:PEER': '0' },
      pinned: false,
      after: { 'tamber-pin': null, 'tamber-pin:PEER': '0' },
    },
  ];
  for (const { why, peer, stored, pinned, after: expected } of starts) {
    test(`at start: ${why}`, async () => {
      const { host, friendId } = await roomOfTwo();
      const withId = (map) => Object.fromEntries(Object.entries(map).map(([k, v]) => [k.replace('PEER', friendId), v]));
      const beforeLoad = seedStorage(withId(stored));
      const page = peer ? await widget(friendId, host, { beforeLoad }) : await mainWindow(host, { beforeLoad });
      await waitFor(async () => (await pressed(page)) === String(pinned)
        && (await commandsNamed(page, 'set_pin')).length > 0);
      assert.deepEqual(await commandsNamed(page, 'set_pin'), [{ command: 'set_pin', args: { pinned } }]);
      const storedAll = async () => Promise.all(Object.keys(withId(expected)).map((key) => storedValue(page, key)));
      await waitFor(async () => JSON.stringify(await storedAll()) === JSON.stringify(Object.values(withId(expected))))
        .catch(() => {}); // the assertions below say what differs
      for (const [key, value] of Object.entries(withId(expected))) {
        assert.equal(await storedValue(page, key), value, key);
      }
      await page.close();
    });
  }

  test('the button shows "on top" only once the shell has confirmed it', async () => {
    const { host } = await roomOfTwo();
    const page = await mainWindow(host, {
      beforeLoad: async (p) => {
        await seedStorage({ 'tamber-pin': '1' })(p);
        // Held from the very start, before the page sends its first set_pin.
        await p.addInitScript(() => { window.__shellHold.set_pin = []; });
      },
    });
    await waitFor(async () => (await commandsNamed(page, 'set_pin')).length === 1);
    assert.equal(await pressed(page), 'false');
    await releaseShell(page, 'set_pin');
    await waitFor(async () => (await pressed(page)) === 'true');
    await page.close();
  });

  test('a click flips the state; a refusal leaves state, button and storage as they were', async () => {
    const { host } = await roomOfTwo();
    const page = await mainWindow(host);
    await waitFor(async () => (await storedValue(page, 'tamber-pin')) === '0');

    await page.locator('#pin').click();
    await waitFor(async () => (await pressed(page)) === 'true');
    assert.equal(await storedValue(page, 'tamber-pin'), '1');

    await page.evaluate(() => { window.__shellFailures.set_pin = 'window_gone'; });
    await page.locator('#pin').click();
    await waitForNotice(page, WINDOW_FAILED);
    assert.deepEqual((await commandsNamed(page, 'set_pin')).map((c) => c.args.pinned), [false, true, false]);
    assert.equal(await pressed(page), 'true');
    assert.equal(await storedValue(page, 'tamber-pin'), '1');

    // The state kept is still "on top": the next try asks to drop it again.
    await page.evaluate(() => { delete window.__shellFailures.set_pin; });
    await page.locator('#pin').click();
    await waitFor(async () => (await pressed(page)) === 'false');
    assert.deepEqual((await commandsNamed(page, 'set_pin')).map((c) => c.args.pinned), [false, true, false, false]);
    assert.equal(await storedValue(page, 'tamber-pin'), '0');
    await page.close();
  });

  test('a second press before the shell has answered asks for the way back', async () => {
    const { host } = await roomOfTwo();
    const page = await mainWindow(host);
    await waitFor(async () => (await storedValue(page, 'tamber-pin')) === '0');
    await holdShell(page, 'set_pin');
    await page.locator('#pin').click();
    await page.locator('#pin').click();
    await waitFor(async () => (await commandsNamed(page, 'set_pin')).length === 3);
    assert.equal(await pressed(page), 'false', 'nothing confirmed yet');

    await releaseShell(page, 'set_pin');
    assert.deepEqual((await commandsNamed(page, 'set_pin')).map((c) => c.args.pinned), [false, true, false]);
    await waitFor(async () => (await storedValue(page, 'tamber-pin')) === '0' && (await pressed(page)) === 'false');
    // The next press asks for "on top" again.
    await page.locator('#pin').click();
    await waitFor(async () => (await pressed(page)) === 'true');
    assert.deepEqual((await commandsNamed(page, 'set_pin')).map((c) => c.args.pinned), [false, true, false, true]);
    await page.close();
  });

  test('a refusal at start stores nothing and says so', async () => {
    const { host } = await roomOfTwo();
    const page = await mainWindow(host, { failures: { set_pin: 'window_gone' } });
    await waitForNotice(page, WINDOW_FAILED);
    assert.equal(await pressed(page), 'false');
    assert.equal(await storedValue(page, 'tamber-pin'), null);
    await page.close();
  });
});

describe('friend widgets from the cards', () => {
  test('"Виджет" on another member\'s card asks the shell for that member', async () => {
    const { host, friendId } = await roomOfTwo();
    const page = await mainWindow(host);
    const own = page.locator('#members article.member.self');
    assert.deepEqual(await own.locator('button').allTextContents(), ['Изменить']);

    const button = page.locator(`#members article.member[data-member="${friendId}"] button`);
    assert.equal(await button.textContent(), 'Виджет');
    assert.equal(await button.getAttribute('aria-label'), 'Открыть виджет — Боря');
    await button.click();
    await waitFor(async () => (await commandsNamed(page, 'open_peer')).length === 1);
    assert.deepEqual(await commandsNamed(page, 'open_peer'), [{ command: 'open_peer', args: { peer: friendId } }]);
    assert.equal(await shownText(page, '#notice'), null);
    await page.close();
  });

  test('a refused widget shows the window notice', async () => {
    const { host, friendId } = await roomOfTwo();
    const page = await mainWindow(host, { failures: { open_peer: 'too_many_widgets' } });
    await page.locator(`#members article.member[data-member="${friendId}"] button`).click();
    await waitForNotice(page, WINDOW_FAILED);
    await page.close();
  });
});

describe('copying through the shell', () => {
  test('the link goes to copy_text and a success closes the dialog', async () => {
    const { host } = await roomOfTwo();
    const page = await mainWindow(host);
    await page.locator('#invite').click();
    await page.locator('#invite-dialog').waitFor({ state: 'visible' });
    const link = await page.inputValue('#invite-link');
    assert.match(link, new RegExp(`^${service.url.replace(/\./g, '\\.')}/#join=[A-Za-z0-9_-]{32}$`));

    await page.locator('#copy-invite').click();
    await page.locator('#invite-dialog').waitFor({ state: 'hidden' });
    assert.deepEqual(await commandsNamed(page, 'copy_text'), [{ command: 'copy_text', args: { text: link } }]);
    assert.equal(await shownText(page, '#notice'), 'Ссылка скопирована');
    await page.close();
  });

  test('a refused copy falls back to the selection, not to the window notice', async () => {
    const { host } = await roomOfTwo();
    const page = await mainWindow(host, { failures: { copy_text: 'clipboard_unavailable' } });
    await page.locator('#invite').click();
    await page.locator('#invite-dialog').waitFor({ state: 'visible' });
    const link = await page.inputValue('#invite-link');
    await page.locator('#copy-invite').click();
    await page.waitForFunction(() => !document.getElementById('copy-error').hidden);
    assert.equal(await shownText(page, '#copy-error'), COPY_HINT);
    assert.equal(await page.locator('#invite-dialog').isVisible(), true);
    assert.deepEqual(
      await page.$eval('#invite-link', (field) => [field.selectionStart, field.selectionEnd]),
      [0, link.length],
    );
    assert.equal(await shownText(page, '#notice'), null);
    await page.close();
  });
});

// The dialog holds while the shell copies, and lets go with the hint when
// the shell refuses, or when it has not answered within 8000 ms.
const copyEndings = [
  {
    how: 'a refusal',
    failures: { copy_text: 'clipboard_unavailable' },
    end: (page) => releaseShell(page, 'copy_text'),
  },
  // The late answer is a success, which must not close the dialog any more.
  { how: 'no answer within 8000 ms', late: true, end: (page) => page.clock.runFor(8000) },
];
for (const { how, failures, late, end } of copyEndings) {
  test(`the invite dialog holds while the shell copies; after ${how} the hint shows in it`, async () => {
    const { host } = await roomOfTwo();
    const page = await mainWindow(host, { failures, beforeLoad: (p) => p.clock.install() });
    await freezeClock(page);
    await page.locator('#invite').click();
    await page.locator('#invite-dialog').waitFor({ state: 'visible' });
    const link = await page.inputValue('#invite-link');
    await holdShell(page, 'copy_text');
    await page.locator('#copy-invite').click();
    await waitFor(async () => (await commandsNamed(page, 'copy_text')).length === 1);
    await page.clock.runFor(7990);
    assert.equal(await page.locator('#copy-invite').isDisabled(), true);
    assert.equal(await page.locator('#invite-dialog [data-dismiss]').isDisabled(), true);
    for (let i = 0; i < 3; i += 1) {
      await page.keyboard.press('Escape');
      await page.waitForTimeout(50);
    }
    assert.equal(await page.locator('#invite-dialog').isVisible(), true);

    await end(page);
    await page.waitForFunction(() => !document.getElementById('copy-error').hidden);
    assert.equal(await shownText(page, '#copy-error'), COPY_HINT);
    assert.deepEqual(
      await page.$eval('#invite-link', (field) => [field.selectionStart, field.selectionEnd]),
      [0, link.length],
    );
    assert.equal(await page.locator('#copy-invite').isEnabled(), true);
    assert.equal(await page.locator('#invite-dialog [data-dismiss]').isEnabled(), true);
    if (late) {
      // The shell's answer after the limit changes nothing any more.
      await releaseShell(page, 'copy_text');
      await requestsSeen(page);
      assert.equal(await page.locator('#invite-dialog').isVisible(), true);
      assert.equal(await shownText(page, '#notice'), null);
    }
    assert.equal((await commandsNamed(page, 'copy_text')).length, 1);
    await page.close();
  });
}

describe('the friend widget view', () => {
  test('waits for the card, shows it alone, and says when the friend has left', async () => {
    const { host, friend, friendId } = await roomOfTwo();
    const context = await browser.newContext();
    const page = await widget(friendId, null, { context, beforeLoad: (p) => p.clock.install() });
    await page.locator('#peer').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#peer').textContent(), WAITING);
    for (const id of ['#welcome', '#room']) assert.equal(await page.locator(id).isVisible(), false, id);

    // The main window enrols: the session reaches the widget through storage.
    const main = await context.newPage();
    await main.goto(`${service.url}/`);
    await storeSession(main, service.url, host);
    const cards = page.locator('#peer article.member');
    await waitFor(async () => (await cards.count()) === 1);
    assert.equal(await cards.getAttribute('data-member'), friendId);
    assert.equal(await cards.locator('.member-name').textContent(), 'Боря');
    assert.equal(await cards.locator('button').count(), 0);

    const left = await apiCall(service, 'DELETE', 'membership', { token: friend.token });
    assert.ok(left.status >= 200 && left.status < 300);
    await nextPoll(page);
    await waitFor(async () => (await page.locator('#peer').textContent()) === GONE, { timeout: 8000 });
    await context.close();
  });

  test('a widget for someone not in the room keeps waiting', async () => {
    const { host } = await roomOfTwo();
    const page = await widget('0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5', host);
    // One full poll later it still has not seen the card.
    await page.waitForFunction(() => document.getElementById('connection').dataset.online === 'true', null, { timeout: 8000 });
    assert.equal(await page.locator('#peer').textContent(), WAITING);
    await page.close();
  });

  test('says the friend has left when the session ends in the main window', async () => {
    const { host, friendId } = await roomOfTwo();
    const context = await browser.newContext();
    const main = await mainWindow(host, { context });
    const page = await widget(friendId, null, { context });
    await waitFor(async () => (await page.locator('#peer article.member').count()) === 1);

    await main.locator('#leave').click();
    await main.locator('#confirm-leave').click();
    await main.locator('#welcome').waitFor({ state: 'visible' });
    await waitFor(async () => (await page.locator('#peer').textContent()) === GONE);
    await context.close();
  });

  test('a failed poll shows "Связь прервалась" until a poll completes', async () => {
    const { host, friendId } = await roomOfTwo();
    const page = await widget(friendId, host, { beforeLoad: (p) => p.clock.install() });
    await page.route('**/api/room?*', (route) => route.abort('internetdisconnected'));
    await nextPoll(page);
    await waitFor(async () => (await shownText(page, '#notice')) === 'Связь прервалась', { timeout: 8000 });
    assert.equal(await page.locator('#peer article.member').count(), 1);

    await page.unroute('**/api/room?*');
    await nextPoll(page);
    await waitFor(async () => (await shownText(page, '#notice')) === null, { timeout: 8000 });
    await page.close();
  });
});

describe('polling while hidden', () => {
  const periods = [
    { why: 'a friend widget', peer: true, delay: 2400 },
    { why: 'the main window', peer: false, delay: 6500 },
  ];
  for (const { why, peer, delay } of periods) {
    test(`${why} polls every ${delay} ms while hidden`, async () => {
      const { host, friendId } = await roomOfTwo();
      const beforeLoad = (p) => p.clock.install();
      const page = peer ? await widget(friendId, host, { beforeLoad }) : await mainWindow(host, { beforeLoad });
      const polls = recordApi(page, 'GET', 'room');
      const finished = [];
      page.on('requestfinished', (r) => { if (polls.includes(r)) finished.push(r); });
      page.on('requestfailed', (r) => { if (polls.includes(r)) finished.push(r); });
      await freezeClock(page);
      // Let the poll of the start end before the page is hidden.
      await waitFor(async () => (await page.evaluate(() => document.getElementById('connection').dataset.online)) === 'true');
      await waitFor(() => finished.length === polls.length);

      await setHidden(page, true);
      for (let round = 0; round < 2; round += 1) {
        const count = polls.length;
        await page.clock.runFor(delay - 100);
        await requestsSeen(page);
        assert.equal(polls.length, count, `round ${round}: polled before ${delay} ms`);
        // Ends exactly when the poll is due, so the poll also ends at that
        // instant of the page's paused clock and the next period starts there.
        await page.clock.runFor(100);
        await waitFor(() => polls.length === count + 1);
        await waitFor(() => finished.length === polls.length);
      }
      await page.close();
    });
  }
});
