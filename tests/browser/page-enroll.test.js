// Creating and joining a room from the welcome view, and what a browser page
// takes from its own address, against a real tamber-service.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  ANDROID_PHONE_UA, createRoom, newInvite, openInRoom, openPage, readStoredSession, startService,
  useServiceAndBrowser, WINDOWS_DESKTOP_UA,
} from './harness.js';

const NO_INVITE = 'Вставь ссылку или код приглашения.';
const INVITE_UNAVAILABLE = 'Приглашение использовано, недействительно или истекло. Попроси друга отправить новую ссылку.';
const LEAVE_FIRST = 'Сначала выйди из текущей комнаты, чтобы принять приглашение.';

let service;
let browser;

useServiceAndBrowser((started, launched) => {
  service = started;
  browser = launched;
});

/** Records the body of every enrolment request the page sends. */
function enrolments(page) {
  const sent = [];
  page.on('request', (request) => {
    const { pathname } = new URL(request.url());
    if (pathname === '/api/rooms' || pathname === '/api/join') {
      sent.push({ path: pathname, body: request.postDataJSON(), auth: request.headers().authorization ?? null });
    }
  });
  return sent;
}

function controlsDisabled(page) {
  return page.evaluate(() => [
    ...document.getElementById('enroll').elements,
    document.getElementById('create-mode'),
    document.getElementById('join-mode'),
  ].map((control) => control.disabled));
}

describe('create', () => {
  test('sends the fields as typed and opens the new room', async () => {
    const page = await openPage(browser, `${service.url}/`);
    const sent = enrolments(page);
    await page.locator('#enroll [name=name]').fill(' Вася ');
    await page.locator('#enroll-button').click();
    await page.locator('#room').waitFor();

    assert.deepEqual(sent, [{ path: '/api/rooms', body: { name: ' Вася ', title: 'Свои' }, auth: null }]);
    assert.equal(await page.locator('#room-title').textContent(), 'Свои');
    assert.equal(await page.locator('#welcome').isHidden(), true);
    assert.equal((await page.locator('#connection').textContent()).trim(), 'Связь есть');
    const stored = await readStoredSession(page, service.url);
    assert.equal(typeof stored.token, 'string');
    assert.equal(stored.room.members.length, 1);
    await page.context().close();
  });

  test('keeps every control disabled while the request is pending', async () => {
    const page = await openPage(browser, `${service.url}/`);
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/rooms', async (route) => { await gate; await route.continue(); });
    const sent = enrolments(page);
    await page.locator('#enroll [name=name]').fill('Ждун');
    await page.locator('#enroll-button').click();
    await page.waitForFunction(() => document.getElementById('join-mode').disabled);
    assert.deepEqual(await controlsDisabled(page), [true, true, true, true, true, true]);
    await page.locator('#join-mode').click({ force: true });
    await page.locator('#enroll-button').click({ force: true });
    assert.equal(await page.locator('#join-mode').getAttribute('aria-pressed'), 'false');

    release();
    await page.locator('#room').waitFor();
    assert.equal(sent.length, 1);
    assert.deepEqual(await controlsDisabled(page), [false, false, false, false, false, false]);
    await page.context().close();
  });
});

describe('join', () => {
  test('accepts a code, a trimmed code and links carrying the code', async () => {
    const host = await createRoom(service, 'Хозяин', 'Гости');
    const cases = [
      ['a bare code', (code) => code],
      ['a code with spaces around it', (code) => `  ${code}\t `],
      ['the invite link', (code) => `${service.url}/#join=${code}`],
      ['a link elsewhere with other parameters', (code) => `https://example.org/x?y=1#from=chat&join=${code}&join=zzz`],
    ];
    for (const [label, write] of cases) {
      const code = await newInvite(service, host);
      const page = await openPage(browser, `${service.url}/`);
      const sent = enrolments(page);
      await page.locator('#join-mode').click();
      await page.locator('#enroll [name=name]').fill('Гость');
      await page.locator('#enroll [name=invite]').fill(write(code));
      await page.locator('#enroll-button').click();
      await page.locator('#room').waitFor();
      assert.deepEqual(sent, [{ path: '/api/join', body: { name: 'Гость', invite: code }, auth: null }], label);
      assert.equal(await page.locator('#room-title').textContent(), 'Гости', label);
      await page.context().close();
    }
  });

  test('refuses text that holds no invite without asking the service', async () => {
    const page = await openPage(browser, `${service.url}/`);
    const sent = enrolments(page);
    await page.locator('#join-mode').click();
    await page.locator('#enroll [name=name]').fill('Гость');
    const cases = [
      ['31 code characters', 'A'.repeat(31)],
      ['33 code characters', 'A'.repeat(33)],
      ['a link without a join parameter', `${service.url}/#invite=${'A'.repeat(32)}`],
      ['a link with join only in the query', `${service.url}/?join=${'A'.repeat(32)}`],
      ['plain words', 'пригласи меня'],
    ];
    for (const [label, text] of cases) {
      await page.locator('#join-mode').click();
      await page.locator('#enroll [name=invite]').fill(text);
      await page.locator('#enroll-button').click();
      await page.locator('#enroll-error:not([hidden])').waitFor();
      assert.equal(await page.locator('#enroll-error').textContent(), NO_INVITE, label);
      assert.deepEqual(await controlsDisabled(page), [false, false, false, false, false, false], label);
    }
    assert.deepEqual(sent, []);
    await page.context().close();
  });

  test('sends a join value from a link unchecked and shows the service verdict', async () => {
    const page = await openPage(browser, `${service.url}/`);
    const sent = enrolments(page);
    await page.locator('#join-mode').click();
    await page.locator('#enroll [name=name]').fill('Гость');
    await page.locator('#enroll [name=invite]').fill('https://example.org/#join=not%20a%20code');
    await page.locator('#enroll-button').click();
    await page.locator('#enroll-error:not([hidden])').waitFor();
    assert.deepEqual(sent.map((s) => s.body.invite), ['not a code']);
    assert.equal(await page.locator('#enroll-error').textContent(), INVITE_UNAVAILABLE);
    // A failure keeps what was typed and the chosen mode.
    assert.equal(await page.locator('#enroll [name=invite]').inputValue(), 'https://example.org/#join=not%20a%20code');
    assert.equal(await page.locator('#join-mode').getAttribute('aria-pressed'), 'true');
    assert.equal(await readStoredSession(page, service.url), null);
    await page.context().close();
  });

  test('switching modes swaps the fields, the rules and the button, and clears the error', async () => {
    const page = await openPage(browser, `${service.url}/`);
    const mode = () => page.evaluate(() => ({
      create: document.getElementById('create-mode').getAttribute('aria-pressed'),
      join: document.getElementById('join-mode').getAttribute('aria-pressed'),
      chosen: document.querySelector('.mode.chosen').id,
      roomField: !document.getElementById('room-field').hidden,
      inviteField: !document.getElementById('invite-field').hidden,
      titleRequired: document.querySelector('#enroll [name=title]').required,
      inviteRequired: document.querySelector('#enroll [name=invite]').required,
      button: document.getElementById('enroll-button').textContent,
      error: !document.getElementById('enroll-error').hidden,
    }));
    await page.locator('#join-mode').click();
    await page.locator('#enroll [name=name]').fill('Гость');
    await page.locator('#enroll [name=invite]').fill('нет');
    await page.locator('#enroll-button').click();
    await page.locator('#enroll-error:not([hidden])').waitFor();
    await page.locator('#join-mode').click();
    assert.deepEqual(await mode(), {
      create: 'false', join: 'true', chosen: 'join-mode', roomField: false, inviteField: true,
      titleRequired: false, inviteRequired: true, button: 'Вступить в комнату', error: false,
    });
    await page.locator('#enroll-button').click();
    await page.locator('#enroll-error:not([hidden])').waitFor();
    await page.locator('#create-mode').click();
    assert.deepEqual(await mode(), {
      create: 'true', join: 'false', chosen: 'create-mode', roomField: true, inviteField: false,
      titleRequired: true, inviteRequired: false, button: 'Создать комнату', error: false,
    });
    await page.context().close();
  });
});

describe('invite in the browser address', () => {
  test('without a session: join mode prepared, and the fragment gone after joining', async () => {
    const host = await createRoom(service, 'Хозяин', 'По ссылке');
    const code = await newInvite(service, host);
    const page = await openPage(browser, `${service.url}/?from=chat#join=${code}`);
    assert.equal(await page.locator('#join-mode').getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('#invite-field').isVisible(), true);
    assert.equal(await page.locator('#enroll [name=invite]').inputValue(), code);
    assert.equal(await page.locator('#notice').isHidden(), true);

    const entries = await page.evaluate(() => history.length);
    await page.locator('#enroll [name=name]').fill('Новичок');
    await page.locator('#enroll-button').click();
    await page.locator('#room').waitFor();
    assert.equal(await page.locator('#room-title').textContent(), 'По ссылке');
    assert.equal(page.url(), `${service.url}/?from=chat`);
    // The address was replaced, not pushed, and nothing was loaded again.
    assert.equal(await page.evaluate(() => history.length), entries);
    await page.context().close();
  });

  test('with a session: the room stays, a notice shows for 4000 ms, the form waits for later', async () => {
    const session = await createRoom(service, 'Занятой', 'Уже тут');
    const host = await createRoom(service, 'Другой', 'Новая');
    const code = await newInvite(service, host);
    const page = await openInRoom(browser, service, session, {
      hash: `#join=${code}`,
      beforeLoad: async (p) => {
        await p.clock.install({ time: 9_000_000 });
        await p.clock.pauseAt(9_001_000);
      },
    });
    await page.locator('#room').waitFor();
    assert.equal(await page.locator('#room-title').textContent(), 'Уже тут');
    assert.equal(await page.locator('#notice').textContent(), LEAVE_FIRST);
    await page.clock.runFor(3999);
    assert.equal(await page.locator('#notice').isVisible(), true);
    await page.clock.runFor(1);
    await page.locator('#notice').waitFor({ state: 'hidden' });

    await page.locator('#leave').click();
    await page.locator('#confirm-leave').click();
    await page.locator('#welcome').waitFor();
    assert.equal(await page.locator('#join-mode').getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('#enroll [name=invite]').inputValue(), code);
    await page.context().close();
  });

  // Opening a link in a tab that already shows the page changes only the
  // fragment: nothing loads again, and the invite must still be taken.
  const opened = [
    { why: 'without a session: join mode prepared', inRoom: false },
    { why: 'with a session: the room stays and the notice says why', inRoom: true },
  ];
  for (const { why, inRoom } of opened) {
    test(`a link opened in the same tab later, ${why}`, async () => {
      const code = await newInvite(service, await createRoom(service, 'Хозяин', 'Позже'));
      const page = inRoom
        ? await openInRoom(browser, service, await createRoom(service, 'Занятой', 'Уже тут'))
        : await openPage(browser, `${service.url}/`);
      await page.locator(inRoom ? '#room' : '#welcome').waitFor();
      await page.goto(`${service.url}/#join=${code}`);

      assert.equal(await page.locator('#join-mode').getAttribute('aria-pressed'), 'true');
      assert.equal(await page.locator('#enroll [name=invite]').inputValue(), code);
      assert.equal(await page.locator('#room').isVisible(), inRoom);
      if (inRoom) {
        await page.locator('#notice:not([hidden])').waitFor();
        assert.equal(await page.locator('#notice').textContent(), LEAVE_FIRST);
        assert.equal(await page.locator('#room-title').textContent(), 'Уже тут');
      } else {
        assert.equal(await page.locator('#notice').isHidden(), true);
      }
      await page.context().close();
    });
  }

  const settled = [
    { why: 'fails: the create error gives way to the prepared join form', fails: true },
    { why: 'succeeds: the room shows and the form waits for later', fails: false },
  ];
  for (const { why, fails } of settled) {
    test(`a link that arrives while a create is pending is taken once the create ${why}`, async () => {
      const code = await newInvite(service, await createRoom(service, 'Хозяин', 'Позже'));
      const page = await openPage(browser, `${service.url}/`);
      let release;
      const gate = new Promise((resolve) => { release = resolve; });
      await page.route('**/api/rooms', async (route) => {
        await gate;
        if (fails) await route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"service_full"}' });
        else await route.continue();
      });
      await page.locator('#enroll [name=name]').fill('Ждун');
      await page.locator('#enroll-button').click();
      await page.waitForFunction(() => document.getElementById('join-mode').disabled);
      await page.evaluate((value) => { location.hash = `#join=${value}`; }, code);
      await page.evaluate(() => new Promise((resolve) => { setTimeout(resolve, 0); }));
      // The pending create's form stays as it was sent.
      assert.equal(await page.locator('#join-mode').getAttribute('aria-pressed'), 'false');
      assert.equal(await page.locator('#room-field').isVisible(), true);

      release();
      await page.waitForFunction(() => !document.getElementById('join-mode').disabled);
      assert.equal(await page.locator('#join-mode').getAttribute('aria-pressed'), 'true');
      assert.equal(await page.locator('#enroll [name=invite]').inputValue(), code);
      if (fails) {
        assert.equal(await page.locator('#welcome').isVisible(), true);
      } else {
        await page.locator('#room').waitFor();
        await page.locator('#notice', { hasText: LEAVE_FIRST }).waitFor();
      }
      await page.context().close();
    });
  }

  test('an empty join parameter changes nothing', async () => {
    const page = await openPage(browser, `${service.url}/#join=`);
    assert.equal(await page.locator('#create-mode').getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('#invite-field').isHidden(), true);
    await page.context().close();
  });
});

describe('download block', () => {
  test('shows exactly when the service offers the installer', async () => {
    const dir = await mkdtemp(path.join(tmpdir(), 'tamber-installer-'));
    const installer = path.join(dir, 'tamber-setup.exe');
    await writeFile(installer, 'MZ not really a program');
    const offering = await startService({ installer });
    try {
      const linuxDesktop = undefined;  // the browser's own: Linux
      const cases = [
        ['a service without an installer, Windows', service, WINDOWS_DESKTOP_UA, false],
        ['a service with an installer, Windows', offering, WINDOWS_DESKTOP_UA, true],
        ['a service with an installer, a phone', offering, ANDROID_PHONE_UA, false],
        ['a service with an installer, Linux', offering, linuxDesktop, false],
      ];
      for (const [label, where, userAgent, shown] of cases) {
        const context = await browser.newContext({ userAgent, viewport: { width: 420, height: 720 } });
        const page = await openPage(browser, `${where.url}/`, { context });
        // Absence needs a moment for the probe's answer to arrive.
        if (shown) await page.locator('#download').waitFor();
        else await page.waitForTimeout(500);
        assert.equal(await page.locator('#download').isVisible(), shown, label);
        if (shown) {
          const link = page.locator('#download a');
          assert.equal(await link.getAttribute('href'), '/download/tamber-setup.exe');
          assert.equal(await link.getAttribute('download'), '');
        }
        await page.context().close();
      }

      // A health answer that is not JSON leaves the block hidden.
      const context = await browser.newContext({ userAgent: WINDOWS_DESKTOP_UA });
      const page = await context.newPage();
      await page.route('**/healthz', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<p>ok</p>' }));
      await page.goto(`${offering.url}/`);
      await page.waitForTimeout(300);
      assert.equal(await page.locator('#download').isHidden(), true);
      await context.close();
    } finally {
      await offering.stop();
      await rm(dir, { recursive: true, force: true });
    }
  });
});
