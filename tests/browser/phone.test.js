// The browser page on a phone: 360 by 740 CSS pixels with touch, as a small
// Android phone shows it. Every view fits the screen's width, and an invite
// link opened there joins the room.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ANDROID_PHONE_UA, createRoom, joinRoom, newInvite, openInRoom, openPage, updateProfile,
  useServiceAndBrowser,
} from './harness.js';

let service;
let browser;

useServiceAndBrowser((started, launched) => {
  service = started;
  browser = launched;
});

function phone() {
  return browser.newContext({
    viewport: { width: 360, height: 740 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    userAgent: ANDROID_PHONE_UA,
  });
}

// How far the page reaches past the screen's right edge, and the widest
// element that does, to name it when it happens.
async function overflow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    let widest = '';
    let reach = width;
    for (const element of document.querySelectorAll('body *')) {
      const box = element.getBoundingClientRect();
      if (box.width > 0 && box.right > reach + 0.5) {
        reach = box.right;
        widest = `${element.tagName.toLowerCase()}#${element.id}.${element.className}`;
      }
    }
    return {
      scroll: Math.max(document.documentElement.scrollWidth, document.body.scrollWidth) - width,
      widest,
    };
  });
}

async function expectFits(page, view) {
  const { scroll, widest } = await overflow(page);
  assert.equal(scroll, 0, `${view}: scrolls sideways by ${scroll}px (${widest})`);
  assert.equal(widest, '', `${view}: ${widest} reaches past the screen`);
}

const LONG = 'Оченьдлинноеимябезпробелов';

describe('on a phone', () => {
  test('the welcome, room, editor and invite views fit the width', async () => {
    const context = await phone();
    try {
      const welcome = await openPage(browser, `${service.url}/`, { context });
      await welcome.locator('#welcome').waitFor();
      await expectFits(welcome, 'welcome');
      await welcome.tap('#join-mode');
      await expectFits(welcome, 'welcome, join mode');
      await welcome.close();

      const host = await createRoom(service, LONG.slice(0, 28), 'Комнатасоченьдлиннымназванием');
      for (const name of ['Борис', 'Вера', LONG.slice(0, 27)]) {
        const member = await joinRoom(service, name, host);
        await updateProfile(service, member, { status: 'busy', text: `${LONG}${LONG}${LONG} и ещё текст` });
      }
      const room = await openInRoom(browser, service, host, { context });
      await room.locator('#members article.member').nth(3).waitFor();
      await expectFits(room, 'room');

      await room.locator('#members article.member.self button', { hasText: 'Изменить' }).tap();
      await room.locator('#edit-dialog').waitFor({ state: 'visible' });
      await expectFits(room, 'editor');
      await room.locator('#edit-dialog [data-dismiss]').tap();
      await room.locator('#edit-dialog').waitFor({ state: 'hidden' });

      await room.tap('#invite');
      await room.locator('#invite-dialog').waitFor({ state: 'visible' });
      await room.waitForFunction(() => document.getElementById('invite-link').value !== '');
      await expectFits(room, 'invite');
    } finally {
      await context.close();
    }
  });

  test('an invite link opened there joins the room', async () => {
    const host = await createRoom(service, 'Аня', 'Свои');
    const code = await newInvite(service, host);
    const context = await phone();
    try {
      const page = await openPage(browser, `${service.url}/#join=${code}`, { context });
      assert.equal(await page.locator('#enroll input[name="invite"]').inputValue(), code);
      await page.locator('#enroll input[name="name"]').fill('Петя');
      await page.tap('#enroll-button');
      await page.locator('#room').waitFor({ state: 'visible' });
      await page.locator('#members article.member').nth(1).waitFor();
      const names = await page.locator('#members article.member').allTextContents();
      assert.equal(names.length, 2);
      assert.ok(names.some((card) => card.includes('Петя · ты')), JSON.stringify(names));
      assert.ok(names.some((card) => card.includes('Аня')), JSON.stringify(names));
      assert.equal(new URL(page.url()).hash, '');
      await expectFits(page, 'room after joining');
      // The phone gets no Windows installer to download.
      assert.equal(await page.locator('#download').isHidden(), true);
    } finally {
      await context.close();
    }
  });
});
