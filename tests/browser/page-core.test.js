// The page's document, its service client and its stored session, run in
// Chromium against a real tamber-service. Answers the service cannot give
// (a broken body, a redirect, a stall, codes it never sends) come from
// page.route; everything else is the real thing.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  apiCall, createRoom, joinRoom, openInRoom, openPage, readStoredSession, sessionKey, startService,
  useServiceAndBrowser, waitFor, WINDOWS_DESKTOP_UA,
} from './harness.js';
import { nextPoll, requestsSeen } from './fixtures/room.js';

const TEXTS = {
  invite_unavailable: 'Приглашение использовано, недействительно или истекло. Попроси друга отправить новую ссылку.',
  room_full: 'В комнате уже восемь человек.',
  invalid_name: 'Введи имя длиной до 28 символов.',
  invalid_title: 'Введи название комнаты длиной до 36 символов.',
  invalid_text: 'Сократи сообщение до 240 символов.',
  invalid_photo: 'Не удалось сохранить фото. Попробуй другое изображение.',
  body_too_large: 'Фото слишком большое. Попробуй другое изображение.',
  rate_limited: 'Слишком много запросов. Попробуй через минуту.',
  service_full: 'На сервере закончились места для новых комнат.',
  session_required: 'Приглашение нужно получить заново. Сессия больше недействительна.',
  network: 'Нет связи с сервером. Проверь интернет и попробуй снова.',
  server_error: 'Сервер не ответил. Попробуй ещё раз.',
};

const HIDDEN_AT_LOAD = [
  'window-actions', 'invite-field', 'enroll-error', 'download', 'room', 'waiting', 'peer',
  'notice', 'remove-photo', 'edit-error', 'copy-error', 'leave-error',
];

let service;
let browser;

useServiceAndBrowser((started, launched) => {
  service = started;
  browser = launched;
});

function hiddenState(page, ids) {
  return page.evaluate((list) => Object.fromEntries(list.map((id) => {
    const node = document.getElementById(id);
    return [id, node.hidden && getComputedStyle(node).display === 'none'];
  })), ids);
}

function apiRequests(page) {
  const seen = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname.startsWith('/api/')) {
      seen.push({ method: request.method(), path: new URL(request.url()).pathname, body: request.postDataJSON() });
    }
  });
  return seen;
}

async function submitEnroll(page) {
  await page.locator('#enroll-button').click();
  await page.locator('#enroll-error:not([hidden])').waitFor();
  return page.locator('#enroll-error').textContent();
}

describe('document at load', () => {
  test('shows the welcome view in create mode with everything else hidden', async () => {
    const page = await openPage(browser, `${service.url}/`);
    const state = await hiddenState(page, [...HIDDEN_AT_LOAD, 'welcome']);
    for (const id of HIDDEN_AT_LOAD) assert.equal(state[id], true, `${id} hidden at load`);
    assert.equal(state.welcome, false);

    const facts = await page.evaluate(() => ({
      dialogs: [...document.querySelectorAll('dialog')].map((d) => d.open),
      create: [document.getElementById('create-mode').className, document.getElementById('create-mode').getAttribute('aria-pressed')],
      join: [document.getElementById('join-mode').className, document.getElementById('join-mode').getAttribute('aria-pressed')],
      titleRequired: document.querySelector('#enroll [name=title]').required,
      inviteRequired: document.querySelector('#enroll [name=invite]').required,
      title: document.querySelector('#enroll [name=title]').value,
      button: document.getElementById('enroll-button').textContent,
      accept: document.getElementById('photo-upload').accept,
      members: document.getElementById('members').childElementCount,
      rootClasses: document.documentElement.className,
      connection: [document.getElementById('connection').lastElementChild.textContent,
        document.getElementById('connection').hasAttribute('data-online')],
    }));
    assert.deepEqual(facts, {
      dialogs: [false, false, false],
      create: ['mode chosen', 'true'],
      join: ['mode', 'false'],
      titleRequired: true,
      inviteRequired: false,
      title: 'Свои',
      button: 'Создать комнату',
      accept: 'image/jpeg,image/png,image/webp,image/gif',
      members: 0,
      rootClasses: '',
      connection: ['Подключение', false],
    });
    await page.context().close();
  });

  test('typing stops at each field limit', async () => {
    const page = await openPage(browser, `${service.url}/`);
    const cases = [
      ['#enroll [name=name]', 28],
      ['#enroll [name=title]', 36],
      ['#enroll [name=invite]', 256, '#join-mode'],
      // The editor's fields are reachable only while its dialog is open.
      ['#edit [name=name]', 28, '#edit-dialog'],
      ['#edit [name=text]', 240, '#edit-dialog'],
    ];
    for (const [selector, limit, reveal] of cases) {
      if (reveal === '#join-mode') await page.locator(reveal).click();
      if (reveal === '#edit-dialog') {
        await page.evaluate(() => { const d = document.getElementById('edit-dialog'); if (!d.open) d.showModal(); });
      }
      const input = page.locator(selector);
      await input.fill('щ'.repeat(limit + 7));
      assert.equal((await input.inputValue()).length, limit, selector);
    }
    await page.context().close();
  });

  test('an incomplete enrolment form is not sent', async () => {
    const page = await openPage(browser, `${service.url}/`);
    const sent = apiRequests(page);
    const name = page.locator('#enroll [name=name]');
    const title = page.locator('#enroll [name=title]');
    const cases = [
      ['create without a name', false, '', 'Свои'],
      ['create without a title', false, 'Вася', ''],
      ['join without an invite', true, 'Вася', ''],
    ];
    for (const [label, join, nameValue, titleValue] of cases) {
      await page.locator(join ? '#join-mode' : '#create-mode').click();
      await name.fill(nameValue);
      if (!join) await title.fill(titleValue);
      await page.locator('#enroll-button').click();
      assert.equal(await page.locator('#enroll').evaluate((form) => form.checkValidity()), false, label);
    }
    // Nothing may have left the page, not even a moment later.
    await requestsSeen(page);
    assert.deepEqual(sent, []);
    assert.equal(await page.locator('#welcome').isVisible(), true);
    await page.context().close();
  });
});

describe('service client', () => {
  test('each failure answer shows its fixed text in the form line', async () => {
    const page = await openPage(browser, `${service.url}/`);
    let answer;
    await page.route('**/api/rooms', (route) => answer(route));
    const json = (status, body) => (route) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
    const cases = [
      ...Object.keys(TEXTS).filter((code) => code !== 'network' && code !== 'server_error')
        .map((code) => [`code ${code}`, json(400, { error: code }), TEXTS[code]]),
      ['a code the page does not know', json(409, { error: 'teapot_overflow' }), TEXTS.server_error],
      ['a code named like an object property', json(400, { error: 'constructor' }), TEXTS.server_error],
      ['an empty code', json(500, { error: '' }), TEXTS.server_error],
      ['502 with an HTML body', (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>Bad gateway</h1>' }), TEXTS.server_error],
      ['200 with a body that is not JSON', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"token":' }), TEXTS.server_error],
      ['500 with an empty body', (route) => route.fulfill({ status: 500, body: '' }), TEXTS.server_error],
      ['a redirect', (route) => route.fulfill({ status: 302, headers: { Location: `${service.url}/api/rooms2` } }), TEXTS.network],
      ['a refused connection', (route) => route.abort('connectionrefused'), TEXTS.network],
    ];
    await page.locator('#enroll [name=name]').fill('Вася');
    for (const [label, handler, text] of cases) {
      answer = handler;
      await page.locator('#create-mode').click();
      assert.equal(await submitEnroll(page), text, label);
      assert.equal(await page.locator('#enroll-button').isEnabled(), true, label);
      assert.equal(await page.locator('#room').isHidden(), true, label);
    }
    assert.equal(await readStoredSession(page, service.url), null);
    await page.context().close();
  });

  test('a request without an answer within 8000 ms fails as no connection', async () => {
    const page = await openPage(browser, `${service.url}/`, {
      beforeLoad: async (p) => {
        await p.clock.install({ time: 1_000_000 });
        await p.clock.pauseAt(1_001_000);
      },
    });
    const stalled = [];
    await page.route('**/api/rooms', (route) => { stalled.push(route); });
    await page.locator('#enroll [name=name]').fill('Вася');
    await page.locator('#enroll-button').click();
    await page.waitForFunction(() => document.getElementById('enroll-button').disabled);
    while (stalled.length === 0) await page.waitForTimeout(10);

    await page.clock.runFor(7999);
    await page.waitForTimeout(100);
    assert.equal(await page.locator('#enroll-button').isDisabled(), true, 'still waiting at 7999 ms');
    assert.equal(await page.locator('#enroll-error').isHidden(), true);

    await page.clock.runFor(1);
    await page.locator('#enroll-error:not([hidden])').waitFor();
    assert.equal(await page.locator('#enroll-error').textContent(), TEXTS.network);
    assert.equal(await page.locator('#enroll-button').isEnabled(), true);
    await page.context().close();
  });

  test('failures of the real service show their texts', async () => {
    const host = await createRoom(service, 'Хозяин', 'Полная');
    for (let i = 0; i < 7; i += 1) await joinRoom(service, `Гость ${i}`, host);
    const fullInvite = (await apiCall(service, 'POST', 'invite', { token: host.token })).body?.invite;

    const page = await openPage(browser, `${service.url}/`);
    await page.locator('#enroll [name=name]').fill('Вася');

    // A title longer than the field lets anyone type still reaches the
    // service when set from outside; the service has the last word.
    await page.locator('#enroll [name=title]').evaluate((input) => { input.value = 'д'.repeat(37); });
    assert.equal(await submitEnroll(page), TEXTS.invalid_title);

    await page.locator('#join-mode').click();
    await page.locator('#enroll [name=invite]').fill('A'.repeat(32));
    assert.equal(await submitEnroll(page), TEXTS.invite_unavailable, 'unknown code');

    if (fullInvite) {
      await page.locator('#join-mode').click();
      await page.locator('#enroll [name=invite]').fill(fullInvite);
      assert.equal(await submitEnroll(page), TEXTS.room_full, 'ninth member');
    }
    await page.context().close();
  });

  test('a service out of room slots and a rate-limited client get their texts', async () => {
    const limited = await startService({ args: ['--max-rooms', '1'] });
    try {
      await createRoom(limited, 'Первый', 'Одна');
      const page = await openPage(browser, `${limited.url}/`);
      await page.locator('#enroll [name=name]').fill('Второй');
      assert.equal(await submitEnroll(page), TEXTS.service_full);
      await page.context().close();
    } finally {
      await limited.stop();
    }

    const strict = await startService({ args: ['--rate-per-minute', '1', '--rate-burst', '8'] });
    try {
      const page = await openPage(browser, `${strict.url}/`);
      // Use up this address's allowance from outside the page.
      for (let i = 0; i < 20; i += 1) {
        if ((await apiCall(strict, 'GET', 'room?since=0')).status === 429) break;
      }
      await page.locator('#enroll [name=name]').fill('Вася');
      assert.equal(await submitEnroll(page), TEXTS.rate_limited);
      await page.context().close();
    } finally {
      await strict.stop();
    }
  });

  test('a service that has gone away reads as no connection', async () => {
    const gone = await startService();
    const page = await openPage(browser, `${gone.url}/`);
    await gone.stop();
    await page.locator('#enroll [name=name]').fill('Вася');
    assert.equal(await submitEnroll(page), TEXTS.network);
    await page.context().close();
  });
});

describe('session store', () => {
  test('only a well-formed session under this service base opens the room', async () => {
    const real = await createRoom(service, 'Соня', 'Хранилище');
    const cases = [
      ['a valid record', sessionKey(service.url), JSON.stringify(real), true],
      ['members that are not an array', sessionKey(service.url), JSON.stringify({ ...real, room: { ...real.room, members: {} } }), false],
      ['a token that is not a string', sessionKey(service.url), JSON.stringify({ ...real, token: 42 }), false],
      // No card can be built for these; the page must not break on them at every start.
      ...[null, 42, []].map((member) => [`a member that is ${JSON.stringify(member)}`, sessionKey(service.url),
        JSON.stringify({ ...real, room: { ...real.room, members: [...real.room.members, member] } }), false]),
      ['text that is not JSON', sessionKey(service.url), '{"token":', false],
      ['a record kept for another service base', sessionKey('https://elsewhere.example'), JSON.stringify(real), false],
    ];
    for (const [label, key, value, opens] of cases) {
      const page = await openPage(browser, `${service.url}/healthz`);
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      await page.evaluate(([k, v]) => localStorage.setItem(k, v), [key, value]);
      await page.goto(`${service.url}/`);
      await page.locator(opens ? '#room' : '#welcome').waitFor();
      assert.deepEqual(errors, [], label);
      assert.equal(await page.locator('#room').isVisible(), opens, label);
      assert.equal(await page.locator('#welcome').isVisible(), !opens, label);
      // A record the page cannot use is left where it is.
      assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), value, label);
      await page.context().close();
    }
  });

  test('a poll told the session is gone drops it and says so for 4000 ms', async () => {
    const session = await createRoom(service, 'Лёва', 'Уйду');
    const page = await openInRoom(browser, service, session, {
      beforeLoad: async (p) => {
        await p.clock.install({ time: 2_000_000 });
        await p.clock.pauseAt(2_001_000);
      },
    });
    await page.locator('#room').waitFor();
    // Leaving from elsewhere invalidates this token.
    assert.equal((await apiCall(service, 'DELETE', 'membership', { token: session.token })).status < 300, true);
    await page.clock.runFor(2400);
    await page.locator('#welcome').waitFor();
    assert.equal(await page.locator('#notice').textContent(), TEXTS.session_required);
    assert.equal(await page.locator('#room').isHidden(), true);
    assert.equal(await readStoredSession(page, service.url), null);

    await page.clock.runFor(3990);
    assert.equal(await page.locator('#notice').isVisible(), true);
    await page.clock.runFor(20);
    await page.locator('#notice').waitFor({ state: 'hidden' });
    await page.context().close();
  });

  test('two pages of one browser follow each other through storage', async () => {
    const first = await openPage(browser, `${service.url}/`);
    const second = await openPage(browser, `${service.url}/`, { context: first.context() });

    await first.locator('#enroll [name=name]').fill('Аня');
    await first.locator('#enroll [name=title]').fill('Вместе');
    await first.locator('#enroll-button').click();
    await first.locator('#room').waitFor();
    // The other page never asked the service; storage alone brought it in.
    await second.locator('#room').waitFor();
    assert.equal(await second.locator('#room-title').textContent(), 'Вместе');
    assert.equal(await second.locator('#members .member.self .member-name').textContent(), 'Аня · ты');

    await second.locator('#leave').click();
    await second.locator('#confirm-leave').click();
    await second.locator('#welcome').waitFor();
    await first.locator('#welcome').waitFor();
    assert.equal(await readStoredSession(first, service.url), null);
    await first.context().close();
  });

  test('poll answers for another room or an older revision are ignored', async () => {
    const session = await createRoom(service, 'Гоша', 'Своя');
    const page = await openInRoom(browser, service, session, { beforeLoad: (p) => p.clock.install() });
    await page.locator('#connection[data-online="true"]').waitFor();
    const held = session.room;
    const me = held.members[0];
    let reply = null;
    await page.route('**/api/room?*', (route) => (reply
      ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) })
      : route.continue()));

    const renamed = (room, name) => ({ ...room, members: [{ ...me, name }] });
    const cases = [
      ['another room id', { ...renamed(held, 'Чужой'), id: 'another-room' }, 'Гоша · ты'],
      ['an older revision', { ...renamed(held, 'Старый'), revision: held.revision - 1 }, 'Гоша · ты'],
      ['a member that is not an object', { ...renamed(held, 'Сломан'), revision: held.revision + 5, members: [{ ...me, name: 'Сломан' }, null] }, 'Гоша · ты'],
      ['the same revision', renamed(held, 'Тот же'), 'Тот же · ты'],
    ];
    for (const [label, record, shown] of cases) {
      reply = record;
      await page.evaluate(() => { document.getElementById('connection').dataset.online = 'false'; });
      await nextPoll(page);
      await page.locator('#connection[data-online="true"]').waitFor({ timeout: 8000 });
      assert.equal(await page.locator('#members .member.self .member-name').textContent(), shown, label);
      assert.equal(await page.locator('#connection').textContent().then((t) => t.trim().endsWith('Связь есть')), true, label);
    }
    // What cannot be shown never reached storage, where every later start would meet it.
    const stored = await readStoredSession(page, service.url);
    assert.equal(stored.room.revision, held.revision);
    assert.deepEqual(stored.room.members.map((m) => m.name), ['Тот же']);
    await page.context().close();
  });
});

// Two pages of one origin share the stored session. A page's answer can
// arrive after another page changed that session but before the storage
// notice saying so: these hold the notices back to make that moment last.
function holdStorageNotices(page) {
  return page.addInitScript(() => {
    const held = [];
    window.__releaseStorageNotices = () => {
      for (const init of held.splice(0)) {
        window.dispatchEvent(new StorageEvent('storage', { ...init, storageArea: localStorage }));
      }
    };
    window.addEventListener('storage', (event) => {
      if (!event.isTrusted) return;
      event.stopImmediatePropagation();
      held.push({ key: event.key, oldValue: event.oldValue, newValue: event.newValue, url: event.url });
    });
  });
}

/** Lets matching requests reach the service at once; their answers reach the page only on release(). */
async function holdAnswers(page, pattern) {
  const gate = {};
  gate.fetched = new Promise((resolve) => { gate.onFetched = resolve; });
  gate.released = new Promise((resolve) => { gate.release = resolve; });
  await page.route(pattern, async (route) => {
    const response = await route.fetch();
    gate.onFetched();
    await gate.released;
    await route.fulfill({ response });
  });
  return gate;
}

describe('pages racing on the stored session', () => {
  const ownMessage = (page) => page.locator('#members .member.self .message').textContent();
  const races = [
    {
      why: 'a late poll does not bring back a session left in another page',
      async meanwhile(first) {
        await first.locator('#leave').click();
        await first.locator('#confirm-leave').click();
        await first.locator('#welcome').waitFor();
      },
      async check(first, second, stored) {
        assert.equal(stored, null);
        await second.locator('#welcome').waitFor();
        assert.equal(await first.locator('#welcome').isVisible(), true);
      },
    },
    {
      why: 'a late poll does not put back an older revision',
      async meanwhile(first) {
        await first.locator('#members .member.self button').click();
        await first.locator('#edit [name=text]').fill('позже');
        await first.locator('#edit button.primary').click();
        await first.locator('#notice', { hasText: 'Статус обновлён' }).waitFor();
      },
      async check(first, second, stored) {
        assert.equal(stored.room.members[0].text, 'позже');
        assert.equal(await ownMessage(second), 'позже');
        await first.waitForTimeout(200);
        assert.equal(await ownMessage(first), 'позже');
      },
    },
  ];
  for (const { why, meanwhile, check } of races) {
    test(why, async () => {
      const session = await createRoom(service, 'Ева', 'Гонка');
      const context = await browser.newContext();
      const first = await openInRoom(browser, service, session, { context });
      const second = await openInRoom(browser, service, session, {
        context,
        beforeLoad: async (p) => {
          await holdStorageNotices(p);
          await p.clock.install();
        },
      });
      await second.locator('#connection[data-online="true"]').waitFor();
      await first.locator('#connection[data-online="true"]').waitFor();

      // The second page's next poll fetches a newer record, held on its way.
      const gate = await holdAnswers(second, '**/api/room?*');
      await apiCall(service, 'PATCH', 'profile', {
        token: session.token, body: { name: 'Ева', status: 'here', text: 'раньше', photo: null },
      });
      await nextPoll(second);
      await gate.fetched;

      await meanwhile(first);
      await second.evaluate(() => { delete document.getElementById('connection').dataset.online; });
      gate.release();
      // Written after the answer is handled, whether the room still shows or not.
      await second.locator('#connection[data-online="true"]').waitFor({ state: 'attached' });
      await check(first, second, await readStoredSession(second, service.url));

      await second.evaluate(() => window.__releaseStorageNotices());
      await context.close();
    });
  }

  for (const noticesHeld of [false, true]) {
    test(`two pages enrolling at once keep the first session, the second gives its own up${noticesHeld ? ', notice not yet seen' : ''}`, async () => {
      const context = await browser.newContext();
      const first = await openPage(browser, `${service.url}/`, { context });
      const second = await openPage(browser, `${service.url}/`, {
        context,
        beforeLoad: noticesHeld ? holdStorageNotices : undefined,
      });
      const gate = await holdAnswers(second, '**/api/rooms');
      await second.locator('#enroll [name=name]').fill('Второй');
      await second.locator('#enroll [name=title]').fill('Вторая');
      await second.locator('#enroll-button').click();
      await gate.fetched;

      await first.locator('#enroll [name=name]').fill('Первый');
      await first.locator('#enroll [name=title]').fill('Первая');
      await first.locator('#enroll-button').click();
      await first.locator('#room').waitFor();
      const kept = await readStoredSession(first, service.url);
      if (!noticesHeld) await second.locator('#room-title', { hasText: 'Первая' }).waitFor();

      const lost = second.waitForResponse('**/api/rooms');
      gate.release();
      await second.locator('#notice', { hasText: 'Комната уже открыта в другом окне.' }).waitFor();
      assert.equal((await readStoredSession(second, service.url)).token, kept.token);
      // Kept by no page, the membership would hold a place for nobody.
      const { token } = await (await lost).json();
      await waitFor(async () => (await apiCall(service, 'GET', 'room?since=0', { token })).status === 401);
      assert.equal(await second.locator('#room-title').textContent(), 'Первая');
      assert.equal(await second.locator('#enroll-button').isEnabled(), true);
      await first.waitForTimeout(200);
      assert.equal(await first.locator('#room-title').textContent(), 'Первая');
      await context.close();
    });
  }
});

// Kept apart from the tests above: a browser without storage must still work
// for the one window instead of breaking on the first write.
describe('storage refused by the browser', () => {
  test('creating a room still shows it in this window', async () => {
    const page = await openPage(browser, `${service.url}/`, {
      beforeLoad: (p) => p.addInitScript(() => {
        Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); };
      }),
    });
    await page.locator('#enroll [name=name]').fill('Без места');
    await page.locator('#enroll-button').click();
    await page.locator('#room').waitFor();
    assert.equal(await page.locator('#members .member.self .member-name').textContent(), 'Без места · ты');
    await page.context().close();
  });
});

describe('the page as the service sends it to a browser', () => {
  test('arrives Brotli-compressed, runs, and a repeat visit revalidates with 304', async () => {
    // On a Windows desktop, where the page asks whether there is a download.
    const context = await browser.newContext({ userAgent: WINDOWS_DESKTOP_UA });
    try {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
      const cdp = await context.newCDPSession(page);
      await cdp.send('Network.enable');
      const seen = [];
      cdp.on('Network.responseReceived', ({ response }) => {
        const encoding = Object.entries(response.headers)
          .find(([name]) => name.toLowerCase() === 'content-encoding')?.[1] ?? '';
        seen.push({ path: new URL(response.url).pathname, status: response.status, encoding });
      });
      // The decoded script runs (it asks whether there is a download) under
      // the served policy without a complaint.
      const probed = page.waitForResponse((r) => new URL(r.url()).pathname === '/healthz');
      await page.goto(`${service.url}/`, { waitUntil: 'load' });
      assert.equal((await probed).status(), 200);
      assert.deepEqual(errors, []);
      const first = seen.splice(0);
      for (const path of ['/', '/app.js', '/style.css']) {
        assert.deepEqual(first.find((r) => r.path === path), { path, status: 200, encoding: 'br' });
      }
      await page.goto(`${service.url}/`, { waitUntil: 'load' });
      const again = seen.splice(0);
      for (const path of ['/app.js', '/style.css']) {
        assert.deepEqual(again.find((r) => r.path === path), { path, status: 304, encoding: '' },
          JSON.stringify(again));
      }
    } finally {
      await context.close();
    }
  });
});
