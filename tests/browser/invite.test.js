// Inviting and leaving in a browser, against a real room service: the link
// is one the service will honour, copying falls back to a selection when the
// clipboard is refused, and leaving takes every tab of the origin along.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  apiCall, createRoom, joinRoom, openPage, readStoredSession, useServiceAndBrowser, waitFor,
} from './harness.js';
import {
  freezeClock, nextPoll, openInRoom, recordApi, requestsSeen, serviceRoom, shownText,
} from './fixtures/room.js';

const CODE = /^[A-Za-z0-9_-]{32}$/;
const COPY_HINT = 'Ссылка выделена. Нажми Ctrl+C, чтобы скопировать.';
const NETWORK = 'Нет связи с сервером. Проверь интернет и попробуй снова.';

let service;
let browser;

useServiceAndBrowser((started, launched) => {
  service = started;
  browser = launched;
});

async function openInvite(page) {
  await page.locator('#invite').click();
  await page.locator('#invite-dialog').waitFor({ state: 'visible' });
  return page.inputValue('#invite-link');
}

/** A room with `count` members; returns the first member's session. */
async function roomOf(count) {
  const host = await createRoom(service, 'Аня', 'Восьмёрка');
  for (let i = 1; i < count; i += 1) await joinRoom(service, `Друг ${i}`, host);
  return { token: host.token, room: await serviceRoom(service, host) };
}

describe('invite and copy', () => {
  test('the link is the service address with a code the service accepts, copied to the clipboard', async () => {
    const host = await createRoom(service, 'Аня', 'Свои');
    const context = await browser.newContext();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.url });
    const page = await openInRoom(browser, service, host, { context });
    const invites = recordApi(page, 'POST', 'invite');

    const link = await openInvite(page);
    const prefix = `${service.url}/#join=`;
    assert.ok(link.startsWith(prefix), link);
    assert.match(link.slice(prefix.length), CODE);
    assert.equal(await shownText(page, '#copy-error'), null);

    await page.locator('#copy-invite').click();
    await page.locator('#invite-dialog').waitFor({ state: 'hidden' });
    assert.equal(await shownText(page, '#notice'), 'Ссылка скопирована');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);

    // Each click asks for a fresh code; the first one is still good for a friend.
    const second = await openInvite(page);
    assert.notEqual(second, link);
    assert.equal(invites.length, 2);
    const joined = await apiCall(service, 'POST', 'join', {
      body: { name: 'Боря', invite: link.slice(prefix.length) },
    });
    assert.ok(joined.status >= 200 && joined.status < 300, `join answered ${joined.status}`);
    assert.equal(joined.body.room.id, host.room.id);
    await context.close();
  });

  test('a refused clipboard selects the link, shows the hint and keeps the dialog open', async () => {
    const host = await createRoom(service, 'Аня', 'Свои');
    const context = await browser.newContext();
    const page = await context.newPage();
    // Chromium lets a click write the clipboard unless the permission is denied outright.
    const cdp = await browser.newBrowserCDPSession();
    const { targetInfo } = await (await context.newCDPSession(page)).send('Target.getTargetInfo');
    await cdp.send('Browser.setPermission', {
      permission: { name: 'clipboard-write', allowWithoutSanitization: false },
      setting: 'denied',
      origin: service.url,
      browserContextId: targetInfo.browserContextId,
    });
    await page.close();
    const roomPage = await openInRoom(browser, service, host, { context });

    const link = await openInvite(roomPage);
    await roomPage.locator('#copy-invite').click();
    await roomPage.waitForFunction(() => !document.getElementById('copy-error').hidden);
    assert.equal(await shownText(roomPage, '#copy-error'), COPY_HINT);
    assert.equal(await roomPage.locator('#invite-dialog').isVisible(), true);
    const selection = await roomPage.$eval('#invite-link', (field) => [field.selectionStart, field.selectionEnd, field.value.length]);
    assert.deepEqual(selection, [0, link.length, link.length]);
    assert.notEqual(await shownText(roomPage, '#notice'), 'Ссылка скопирована');

    // Opening the dialog again starts without the hint.
    await roomPage.locator('#invite-dialog [data-dismiss]').click();
    await openInvite(roomPage);
    assert.equal(await shownText(roomPage, '#copy-error'), null);
    await context.close();
  });
});

describe('a failed invite request', () => {
  const failures = [
    {
      why: 'rate limited',
      answer: { status: 429, contentType: 'application/json', body: '{"error":"rate_limited"}' },
      text: 'Слишком много запросов. Попробуй через минуту.',
    },
    { why: 'answered without a body', answer: { status: 204, body: '' }, text: 'Сервер не ответил. Попробуй ещё раз.' },
    { why: 'not reaching the service', answer: 'abort', text: NETWORK },
  ];
  for (const { why, answer, text } of failures) {
    test(`${why}: the notice shows its text for 4000 ms and no dialog opens`, async () => {
      const host = await createRoom(service, 'Аня', 'Свои');
      const page = await openInRoom(browser, service, host, {
        beforeLoad: (p) => p.clock.install(),
      });
      await freezeClock(page);
      await page.route('**/api/invite', (route) => (answer === 'abort'
        ? route.abort('internetdisconnected')
        : route.fulfill(answer)));

      await page.locator('#invite').click();
      // Real-time polling from here: the page's own timers are frozen.
      await waitFor(async () => (await shownText(page, '#notice')) !== null);
      assert.equal(await shownText(page, '#notice'), text);
      assert.equal(await page.locator('#invite-dialog').isVisible(), false);
      assert.equal(await page.locator('#invite').isEnabled(), true);

      await page.clock.runFor(3900);
      assert.equal(await shownText(page, '#notice'), text);
      await page.clock.runFor(200);
      assert.equal(await shownText(page, '#notice'), null);
      await page.close();
    });
  }
});

describe('the invite button after a request', () => {
  // A friend may join while the request is out: the button must then follow
  // the new count, not simply come back on.
  const cases = [
    { why: 'a failure with 7 members', joinMeanwhile: false, outcome: 'fail', disabled: false },
    { why: 'a failure after the 8th member joined', joinMeanwhile: true, outcome: 'fail', disabled: true },
    { why: 'a success after the 8th member joined', joinMeanwhile: true, outcome: 'pass', disabled: true },
  ];
  for (const { why, joinMeanwhile, outcome, disabled } of cases) {
    test(`${why} leaves the button ${disabled ? 'disabled' : 'enabled'}`, async () => {
      const session = await roomOf(7);
      const page = await openInRoom(browser, service, session, { beforeLoad: (p) => p.clock.install() });
      assert.equal(await page.locator('#member-count').textContent(), '7 / 8 в комнате');

      let release;
      const released = new Promise((resolve) => { release = resolve; });
      await page.route('**/api/invite', async (route) => {
        await released;
        if (outcome === 'fail') {
          await route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"oops"}' });
        } else {
          // Whether a full room still gets codes is the service's choice; the page only sees a code.
          await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ invite: 'Q'.repeat(32) }) });
        }
      });
      await page.locator('#invite').click();
      assert.equal(await page.locator('#invite').isDisabled(), true);

      if (joinMeanwhile) {
        await joinRoom(service, 'Восьмой', session);
        await nextPoll(page);
        await page.waitForFunction(
          () => document.getElementById('member-count').textContent === '8 / 8 в комнате',
          null, { timeout: 8000 },
        );
      }
      release();
      if (outcome === 'fail') {
        await page.waitForFunction(() => !document.getElementById('notice').hidden);
        assert.equal(await shownText(page, '#notice'), 'Сервер не ответил. Попробуй ещё раз.');
      } else {
        await page.locator('#invite-dialog').waitFor({ state: 'visible' });
      }
      assert.equal(await page.locator('#invite').isDisabled(), disabled);
      await page.close();
    });
  }
});

test('a poll meanwhile keeps the invite button disabled until the code arrives', async () => {
  const host = await createRoom(service, 'Аня', 'Свои');
  const friend = await joinRoom(service, 'Боря', host);
  const page = await openInRoom(browser, service, host, { beforeLoad: (p) => p.clock.install() });
  const invites = recordApi(page, 'POST', 'invite');
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/invite', async (route) => {
    await released;
    await route.continue();
  });
  await page.locator('#invite').click();

  // The friend's change re-renders the room while the request is out.
  await apiCall(service, 'PATCH', 'profile', {
    token: friend.token, body: { name: 'Боря', status: 'busy', text: 'занят', photo: null },
  });
  await nextPoll(page);
  await page.locator('#members article', { hasText: 'занят' }).waitFor({ timeout: 8000 });
  assert.equal(await page.locator('#invite').isDisabled(), true);
  await page.evaluate(() => document.getElementById('invite').click());
  await requestsSeen(page);
  assert.equal(invites.length, 1);

  release();
  await page.locator('#invite-dialog').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#invite').isEnabled(), true);
  assert.equal(invites.length, 1);
  await page.close();
});

test('an invite answered after leaving opens nothing, and Escape on the dialog gives the focus back to the button', async () => {
  const host = await createRoom(service, 'Аня', 'Свои');
  const page = await openInRoom(browser, service, host);
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  let answered;
  const delivered = new Promise((resolve) => { answered = resolve; });
  // The service makes the code at once; its answer comes after the leave.
  await page.route('**/api/invite', async (route) => {
    const response = await route.fetch();
    await released;
    await route.fulfill({ response });
    answered();
  });
  await page.locator('#invite').click();
  await page.locator('#leave').click();
  await page.locator('#confirm-leave').click();
  await page.locator('#welcome').waitFor();

  release();
  await delivered;
  // The button comes back once the answer has been handled.
  await page.waitForFunction(() => !document.getElementById('invite').disabled);
  assert.equal(await page.locator('#invite-dialog').isVisible(), false);
  assert.equal(await shownText(page, '#notice'), 'Ты вышел из комнаты');
  assert.equal(await page.evaluate(() => document.activeElement === document.body), false);

  // Back in a room, the dialog closed by Escape leaves the focus on "Пригласить".
  await page.locator('#enroll [name=name]').fill('Аня');
  await page.locator('#enroll-button').click();
  await page.locator('#room').waitFor();
  await page.unroute('**/api/invite');
  await page.locator('#invite').click();
  await page.locator('#invite-dialog').waitFor({ state: 'visible' });
  await page.keyboard.press('Escape');
  await page.locator('#invite-dialog').waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'invite');
  await page.context().close();
});

describe('leaving', () => {
  test('leaving shows the welcome view as last filled in, here and in every other tab', async () => {
    const context = await browser.newContext();
    const page = await openPage(browser, `${service.url}/`, { context });
    await page.fill('#enroll [name=name]', 'Лена');
    await page.fill('#enroll [name=title]', 'Дача');
    await page.locator('#enroll-button').click();
    await page.locator('#room').waitFor({ state: 'visible' });
    const mine = await readStoredSession(page, service.url);
    const friend = await joinRoom(service, 'Друг', mine);

    const other = await openPage(browser, `${service.url}/`, { context });
    await other.locator('#room').waitFor({ state: 'visible' });

    await page.locator('#leave').click();
    await page.locator('#leave-dialog').waitFor({ state: 'visible' });
    await page.locator('#confirm-leave').click();
    await page.locator('#welcome').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#leave-dialog').isVisible(), false);
    assert.equal(await page.locator('#room').isVisible(), false);
    assert.equal(await shownText(page, '#notice'), 'Ты вышел из комнаты');
    assert.equal(await page.inputValue('#enroll [name=name]'), 'Лена');
    assert.equal(await page.inputValue('#enroll [name=title]'), 'Дача');
    assert.equal(await readStoredSession(page, service.url), null);

    await other.locator('#welcome').waitFor({ state: 'visible' });
    assert.equal(await other.locator('#room').isVisible(), false);

    const left = await serviceRoom(service, friend);
    assert.deepEqual(left.members.map((m) => m.name), ['Друг']);
    await context.close();
  });

  test('leaving without a connection keeps the room and says why in the dialog', async () => {
    const host = await createRoom(service, 'Аня', 'Свои');
    const page = await openInRoom(browser, service, host);
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/membership', async (route) => {
      await released;
      await route.abort('internetdisconnected');
    });

    await page.locator('#leave').click();
    await page.locator('#confirm-leave').click();
    assert.equal(await page.locator('#confirm-leave').isDisabled(), true);
    // The confirmation holds until the answer: Escape and its close button wait.
    assert.equal(await page.locator('#leave-dialog [data-dismiss]').isDisabled(), true);
    for (let i = 0; i < 3; i += 1) {
      await page.keyboard.press('Escape');
      await page.waitForTimeout(50);
    }
    assert.equal(await page.locator('#leave-dialog').isVisible(), true);
    release();
    await page.waitForFunction(() => !document.getElementById('leave-error').hidden);
    assert.equal(await shownText(page, '#leave-error'), NETWORK);
    assert.equal(await page.locator('#leave-dialog').isVisible(), true);
    assert.equal(await page.locator('#confirm-leave').isEnabled(), true);
    assert.equal(await page.locator('#welcome').isVisible(), false);
    assert.equal((await readStoredSession(page, service.url))?.token, host.token);

    // Closing and opening again starts without the old message.
    await page.locator('#leave-dialog [data-dismiss]').click();
    await page.locator('#leave-dialog').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#room').isVisible(), true);
    await page.locator('#leave').click();
    assert.equal(await shownText(page, '#leave-error'), null);

    await page.unroute('**/api/membership');
    const room = await serviceRoom(service, host);
    assert.equal(room.members.length, 1);
    await page.close();
  });
});
