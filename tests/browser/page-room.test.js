// The room view and its polling loop against a real tamber-service. Timings
// run on Playwright's fake clock, paused, so every poll is counted exactly.
// A hidden page is emulated by overriding document.hidden/visibilityState and
// dispatching visibilitychange (see setHidden in the harness): headless
// Chromium never hides a page by itself.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createRoom, joinRoom, openInRoom, setHidden, updateProfile, useServiceAndBrowser, waitFor,
} from './harness.js';
import { nextPoll, requestsSeen } from './fixtures/room.js';

let service;
let browser;

useServiceAndBrowser((started, launched) => {
  service = started;
  browser = launched;
});

const pausedClock = async (page) => {
  await page.clock.install({ time: 5_000_000 });
  await page.clock.pauseAt(5_001_000);
};

function cards(page) {
  return page.evaluate(() => [...document.querySelectorAll('#members > article')].map((card) => ({
    member: card.dataset.member,
    self: card.classList.contains('self'),
    name: card.querySelector('.member-name').textContent,
    status: card.querySelector('.status').textContent,
    dataStatus: card.querySelector('.status').dataset.status,
    message: card.querySelector('.message').textContent,
    empty: card.querySelector('.message').classList.contains('empty'),
    buttons: [...card.querySelectorAll('button')].map((b) => b.textContent),
  })));
}

function roomFacts(page) {
  return page.evaluate(() => ({
    title: document.getElementById('room-title').textContent,
    count: document.getElementById('member-count').textContent,
    waiting: !document.getElementById('waiting').hidden,
    inviteDisabled: document.getElementById('invite').disabled,
  }));
}

/** Counts this page's polls and tells when one has finished. */
function pollCounter(page) {
  const counter = { started: 0, finished: 0 };
  page.on('request', (request) => {
    if (request.url().includes('/api/room?since=')) counter.started += 1;
  });
  page.on('requestfinished', (request) => {
    if (request.url().includes('/api/room?since=')) counter.finished += 1;
  });
  return counter;
}

// The indicator is written after every completed poll; clearing it first
// makes its return the sign that the poll, and the re-arming after it, ran.
async function untilPollDone(page, counter, count) {
  await waitFor(() => counter.started >= count);
  await page.locator('#connection[data-online="true"]').waitFor();
}

/** Opens the page in the room on a paused clock, counting polls from the first. */
async function openCounted(session, shell) {
  let polls;
  const page = await openInRoom(browser, service, session, {
    shell,
    beforeLoad: async (p) => {
      await pausedClock(p);
      polls = pollCounter(p);
    },
  });
  return { page, polls };
}

async function armIndicator(page) {
  await page.evaluate(() => { delete document.getElementById('connection').dataset.online; });
}

async function settle(page) {
  // A request the timer would have started shows up before this returns.
  await requestsSeen(page);
}

describe('member cards', () => {
  test('own card first, the others in the service order, with count and waiting line', async () => {
    const host = await createRoom(service, 'Аня', 'Порядок');
    await joinRoom(service, 'Боря', host);
    const me = await joinRoom(service, 'Вика', host);
    await joinRoom(service, 'Гена', host);
    const latest = await updateProfile(service, host, { name: 'Аня', status: 'busy', text: 'Работаю\nдо вечера', photo: null });

    const page = await openInRoom(browser, service, me);
    await page.locator('#members article').first().waitFor();
    await page.locator('#members article', { hasText: 'Работаю' }).waitFor();
    const shown = await cards(page);
    assert.deepEqual(shown.map((c) => c.name), ['Вика · ты', 'Аня', 'Боря', 'Гена']);
    assert.deepEqual(shown.map((c) => c.self), [true, false, false, false]);
    assert.deepEqual(shown[0].buttons, ['Изменить']);
    // In a browser other members' cards offer no widget.
    assert.deepEqual(shown.slice(1).map((c) => c.buttons), [[], [], []]);
    assert.deepEqual([shown[1].status, shown[1].dataStatus, shown[1].message, shown[1].empty],
      ['Занят', 'busy', 'Работаю\nдо вечера', false]);
    assert.deepEqual([shown[2].status, shown[2].message, shown[2].empty], ['На связи', 'Пока без сообщения', true]);
    if (latest?.members) {
      assert.deepEqual(shown.map((c) => c.member).slice(1), latest.members.map((m) => m.id).filter((id) => id !== me.room.me));
    }
    assert.deepEqual(await roomFacts(page), {
      title: 'Порядок', count: '4 / 8 в комнате', waiting: false, inviteDisabled: false,
    });
    // The tooltip shows the last change in Russian local time.
    assert.match(await page.locator('#members article .message').first().getAttribute('title'),
      /^\d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}:\d{2}$/);
    await page.context().close();
  });

  test('one member and eight members', async () => {
    const alone = await createRoom(service, 'Один', 'Пусто');
    const full = await createRoom(service, 'Хозяин', 'Битком');
    for (let i = 1; i < 8; i += 1) await joinRoom(service, `Гость ${i}`, full);
    const fullNow = { token: full.token, room: (await joinRoomState(full)) ?? full.room };
    const cases = [
      ['one member', alone, { title: 'Пусто', count: '1 / 8 в комнате', waiting: true, inviteDisabled: false }],
      ['eight members', fullNow, { title: 'Битком', count: '8 / 8 в комнате', waiting: false, inviteDisabled: true }],
    ];
    for (const [label, session, facts] of cases) {
      const page = await openInRoom(browser, service, session);
      await page.locator('#room').waitFor();
      await page.waitForFunction((n) => document.querySelectorAll('#members article').length === n,
        Number(facts.count[0]));
      assert.deepEqual(await roomFacts(page), facts, label);
      await page.context().close();
    }
  });

  test('an unknown status, a broken photo and markup-like text show as plain text', async () => {
    const session = await createRoom(service, '<b>Жора</b>', '<img src=x>Тайна');
    const room = {
      ...session.room,
      // A revision far ahead keeps the service's 204 from replacing this record.
      revision: 1e12,
      members: [
        { ...session.room.members[0], status: 'dozing' },
        {
          id: '00000000-0000-4000-8000-000000000001',
          name: 'мария  ивановна петрова',
          status: 'sleeping',
          text: '<script>alert(1)</script>',
          photo: 'bm90IGEganBlZw==',
          updated: '2026-03-04T05:06:07Z',
        },
        { id: '00000000-0000-4000-8000-000000000002', name: '😀 ёлка', status: 'rest', text: '', photo: null },
      ],
    };
    const page = await openInRoom(browser, service, { token: session.token, room });
    await page.locator('#members article').nth(2).waitFor();
    const shown = await cards(page);
    assert.equal(await page.locator('#room-title').textContent(), '<img src=x>Тайна');
    assert.equal(shown[0].name, '<b>Жора</b> · ты');
    assert.equal(shown[0].status, 'Статус');
    assert.deepEqual([shown[1].status, shown[1].dataStatus, shown[1].message], ['Статус', 'sleeping', '<script>alert(1)</script>']);
    assert.equal(shown[2].status, 'Отдыхаю');
    const markup = await page.evaluate(() => document.querySelectorAll('#room b, #room script, #room-title img').length);
    assert.equal(markup, 0);

    // The undecodable photo falls back to the initials of the first two words.
    const avatar = page.locator('#members article').nth(1).locator('.avatar');
    await page.waitForFunction(() => document.querySelectorAll('#members article')[1].querySelector('.avatar img') === null);
    assert.equal(await avatar.textContent(), 'МИ');
    assert.equal(await page.locator('#members article').nth(2).locator('.avatar').textContent(), '😀Ё');
    assert.equal(await page.locator('#members article').first().locator('.avatar').textContent(), '<');

    // The editor cannot show a code it does not know; it offers the first
    // status rather than a blank list that would save an empty status.
    await page.locator('#members article.self button').click();
    assert.equal(await page.locator('#edit [name=status]').inputValue(), 'here');
    assert.equal(await page.locator('#edit [name=name]').inputValue(), '<b>Жора</b>');
    await page.context().close();
  });

  test('a re-render keeps the focus on the own card button', async () => {
    const session = await createRoom(service, 'Фокус', 'Фокус');
    const friend = await joinRoom(service, 'Друг', session);
    const page = await openInRoom(browser, service, session, { beforeLoad: (p) => p.clock.install() });
    await page.locator('#members article', { hasText: 'Друг' }).waitFor();
    await page.locator('#members article.self button').focus();
    await page.evaluate(() => { window.oldButton = document.activeElement; });

    await updateProfile(service, friend, { name: 'Друг', status: 'away', text: 'новое', photo: null });
    await nextPoll(page);
    await page.locator('#members article', { hasText: 'новое' }).waitFor({ timeout: 8000 });
    const focus = await page.evaluate(() => ({
      replaced: !window.oldButton.isConnected,
      text: document.activeElement.textContent,
      inOwnCard: document.activeElement.closest('article')?.classList.contains('self') ?? false,
    }));
    assert.deepEqual(focus, { replaced: true, text: 'Изменить', inOwnCard: true });
    await page.context().close();
  });
});

// The editor is opened from the own card's button; a render while it is open
// (its own save, or a poll) replaces that card, and the button the closing
// dialog would give the focus back to is gone.
describe('focus after the editor', () => {
  const ways = [
    {
      how: 'a save with the Enter key',
      async close(page) {
        await page.locator('#edit [name=name]').focus();
        await page.keyboard.press('Enter');
      },
    },
    {
      how: 'Escape after a poll rebuilt the cards',
      async close(page, friend) {
        await updateProfile(service, friend, { name: 'Друг', status: 'busy', text: 'пока ты пишешь', photo: null });
        await nextPoll(page);
        await page.locator('#members article', { hasText: 'пока ты пишешь' }).waitFor({ timeout: 8000 });
        await page.keyboard.press('Escape');
      },
    },
  ];
  for (const { how, close } of ways) {
    test(`${how} leaves the focus on the new card's "Изменить"`, async () => {
      const session = await createRoom(service, 'Фокус', 'Фокус');
      const friend = await joinRoom(service, 'Друг', session);
      const page = await openInRoom(browser, service, session, { beforeLoad: (p) => p.clock.install() });
      await page.locator('#members article', { hasText: 'Друг' }).waitFor();
      await page.locator('#members article.self button').focus();
      await page.evaluate(() => { window.oldButton = document.activeElement; });
      await page.keyboard.press('Enter');
      await page.locator('#edit-dialog').waitFor({ state: 'visible' });

      await close(page, friend);
      await page.locator('#edit-dialog').waitFor({ state: 'hidden' });
      await page.waitForFunction(() => document.activeElement !== document.body, null, { timeout: 2000 })
        .catch(() => {}); // the assertion below says where the focus is
      const focus = await page.evaluate(() => ({
        replaced: !window.oldButton.isConnected,
        text: document.activeElement.textContent,
        inOwnCard: document.activeElement.closest('article')?.classList.contains('self') ?? false,
      }));
      assert.deepEqual(focus, { replaced: true, text: 'Изменить', inOwnCard: true });
      await page.context().close();
    });
  }
});

// Reads the room as the service has it now, through a poll from scratch.
async function joinRoomState(session) {
  const response = await fetch(`${service.url}/api/room?since=0`, {
    headers: { Authorization: `Bearer ${session.token}` },
  });
  return response.status === 200 ? response.json() : null;
}

describe('polling', () => {
  test('every 2400 ms, 6500 ms while hidden, at once when visible again', async () => {
    const session = await createRoom(service, 'Тик', 'Часы');
    const { page, polls } = await openCounted(session);
    await untilPollDone(page, polls, 1);

    const steps = [
      // [what happens, fake ms to run, polls expected afterwards]
      ['just before the period', 2399, 1],
      ['the period is over', 1, 2],
      ['a full period later', 2400, 3],
    ];
    let seen = 1;
    for (const [label, ms, expected] of steps) {
      await armIndicator(page);
      await page.clock.runFor(ms);
      if (expected > seen) await untilPollDone(page, polls, expected);
      else await settle(page);
      assert.equal(polls.started, expected, label);
      seen = expected;
    }

    await setHidden(page, true);
    await page.clock.runFor(6499);
    await settle(page);
    assert.equal(polls.started, 3, 'hidden: nothing before 6500 ms');
    await armIndicator(page);
    await page.clock.runFor(1);
    await untilPollDone(page, polls, 4);
    assert.equal(polls.started, 4, 'hidden: a poll at 6500 ms');

    await page.clock.runFor(3000);
    await settle(page);
    assert.equal(polls.started, 4);
    await armIndicator(page);
    await setHidden(page, false);
    await untilPollDone(page, polls, 5);
    assert.equal(polls.started, 5, 'visible again: a poll without waiting');
    await page.clock.runFor(2399);
    await settle(page);
    assert.equal(polls.started, 5, 'and the next one a full period later');
    await page.clock.runFor(1);
    await untilPollDone(page, polls, 6);
    await page.context().close();
  });

  // A poll of the start, or of becoming visible, that is slow to answer: the
  // next poll still comes a full period after it has ended.
  const slowPolls = [
    { why: 'the start\'s poll answered within the period', start: 'load', heldFor: 1000 },
    { why: 'the start\'s poll outlasting the period', start: 'load', heldFor: 3000 },
    { why: 'the poll of becoming visible outlasting the period', start: 'visible', heldFor: 3000 },
  ];
  for (const { why, start, heldFor } of slowPolls) {
    test(`after ${why}, the next poll waits a full period from its end`, async () => {
      const session = await createRoom(service, 'Медленно', 'Медленно');
      let holding = start === 'load';
      const held = [];
      let polls;
      const page = await openInRoom(browser, service, session, {
        beforeLoad: async (p) => {
          await pausedClock(p);
          polls = pollCounter(p);
          await p.route('**/api/room?*', (route) => (holding ? held.push(route) : route.continue()));
        },
      });
      if (start === 'visible') {
        await untilPollDone(page, polls, 1);
        await setHidden(page, true);
        holding = true;
        await setHidden(page, false);
      }
      const count = start === 'load' ? 1 : 2;
      await waitFor(() => held.length === 1);
      await armIndicator(page);
      await page.clock.runFor(heldFor);
      await settle(page);
      assert.equal(polls.started, count, 'no second poll while one is in flight');

      holding = false;
      await held[0].continue();
      await untilPollDone(page, polls, count);
      await page.clock.runFor(2399);
      await settle(page);
      assert.equal(polls.started, count, 'nothing before a full period after the end');
      await page.clock.runFor(1);
      await waitFor(() => polls.started === count + 1);
      await page.context().close();
    });
  }

  test('a hidden friend widget keeps polling every 2400 ms', async () => {
    const session = await createRoom(service, 'Я', 'Виджет');
    const friend = await joinRoom(service, 'Друг', session);
    const friendId = friend.room.me;
    const { page, polls } = await openCounted(session, { peer: friendId });
    await waitFor(() => polls.finished >= 1);
    await page.locator('#peer .member').waitFor();
    await setHidden(page, true);
    await page.clock.runFor(2399);
    await settle(page);
    assert.equal(polls.started, 1);
    await page.clock.runFor(1);
    await waitFor(() => polls.started >= 2);
    assert.equal(polls.started, 2);
    await page.context().close();
  });

  test('nothing newer leaves the cards untouched; a change rebuilds them', async () => {
    const session = await createRoom(service, 'Ира', 'Тишина');
    const { page, polls } = await openCounted(session);
    await untilPollDone(page, polls, 1);
    await page.evaluate(() => { document.querySelector('#members article').dataset.mark = 'old'; });

    await armIndicator(page);
    await page.clock.runFor(2400);
    await untilPollDone(page, polls, 2);
    assert.equal(await page.locator('#members article').first().getAttribute('data-mark'), 'old');

    await updateProfile(service, session, { name: 'Ира', status: 'rest', text: 'сплю', photo: null });
    await armIndicator(page);
    await page.clock.runFor(2400);
    await untilPollDone(page, polls, 3);
    await page.locator('#members article', { hasText: 'сплю' }).waitFor();
    assert.equal(await page.locator('#members article').first().getAttribute('data-mark'), null);
    assert.equal((await cards(page))[0].status, 'Отдыхаю');
    await page.context().close();
  });

  test('a failed poll marks the connection lost until one succeeds', async () => {
    const session = await createRoom(service, 'Сеть', 'Сеть');
    const { page, polls } = await openCounted(session);
    const connection = page.locator('#connection');
    await untilPollDone(page, polls, 1);
    assert.equal((await connection.textContent()).trim(), 'Связь есть');

    await page.route('**/api/room?*', (route) => route.abort('connectionrefused'));
    await page.clock.runFor(2400);
    await page.locator('#connection[data-online="false"]').waitFor();
    assert.equal((await connection.textContent()).trim(), 'Связь прервалась');
    // The session survives a lost connection.
    assert.equal(await page.locator('#room').isVisible(), true);

    await page.unroute('**/api/room?*');
    await page.clock.runFor(2400);
    await page.locator('#connection[data-online="true"]').waitFor();
    assert.equal((await connection.textContent()).trim(), 'Связь есть');
    await page.context().close();
  });
});

describe('notice line', () => {
  test('a second notice replaces the first and gets its own full 4000 ms', async () => {
    const session = await createRoom(service, 'Шум', 'Шум');
    const page = await openInRoom(browser, service, session, {
      hash: `#join=${'Q'.repeat(32)}`,
      beforeLoad: pausedClock,
    });
    const notice = page.locator('#notice');
    assert.equal(await notice.textContent(), 'Сначала выйди из текущей комнаты, чтобы принять приглашение.');

    await page.clock.runFor(3000);
    await page.route('**/api/invite', (route) => route.fulfill({
      status: 429, contentType: 'application/json', body: '{"error":"rate_limited"}',
    }));
    await page.locator('#invite').click();
    await page.locator('#notice', { hasText: 'Слишком много запросов' }).waitFor();
    assert.equal(await notice.textContent(), 'Слишком много запросов. Попробуй через минуту.');

    // The first notice's timer would have fired here.
    await page.clock.runFor(3999);
    assert.equal(await notice.isVisible(), true);
    await page.clock.runFor(1);
    await notice.waitFor({ state: 'hidden' });
    assert.equal(await notice.textContent(), '');
    await page.context().close();
  });
});
