// Accessibility of every view and dialog, checked by axe-core in the real
// page: no serious or critical violation anywhere a user can get to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  createRoom, joinRoom, openPage, updateProfile, useServiceAndBrowser,
} from './harness.js';
import { openInRoom, serviceRoom } from './fixtures/room.js';
import { solidJpegBase64 } from './fixtures/pictures.js';

const axePath = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..',
  'node_modules', 'axe-core', 'axe.min.js');

let service;
let browser;

useServiceAndBrowser((started, launched) => {
  service = started;
  browser = launched;
});

/** Serious and critical violations, each as "rule: target" lines for a readable failure. */
async function seriousViolations(page) {
  await page.addScriptTag({ path: axePath });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')),
    }));
  });
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.targets.join(', ')}`);
}

// Drawn once: the picture is only data for the cards under test.
let photoOnce;

async function friendPhoto() {
  if (!photoOnce) {
    const scratch = await browser.newPage();
    photoOnce = await solidJpegBase64(scratch, 'rgb(120,90,200)');
    await scratch.context().close();
  }
  return photoOnce;
}

/** A room with a friend who has a photo and a message, so cards of both kinds are checked. */
async function lively() {
  const host = await createRoom(service, 'Аня', 'Свои');
  const friend = await joinRoom(service, 'Боря', host);
  const photo = await friendPhoto();
  await updateProfile(service, friend, { name: 'Боря', status: 'busy', text: 'На паре до шести', photo });
  return { token: host.token, room: await serviceRoom(service, host) };
}

// axe is put into the page as a script of its own, which the page policy
// would rightly refuse.
const newContext = () => browser.newContext({ bypassCSP: true, viewport: { width: 420, height: 720 } });

const views = [
  {
    name: 'the welcome view',
    open: async (context) => {
      const page = await openPage(browser, `${service.url}/`, { context });
      await page.locator('#welcome').waitFor({ state: 'visible' });
      return page;
    },
  },
  {
    name: 'the welcome view in join mode with an error',
    open: async (context) => {
      const page = await openPage(browser, `${service.url}/`, { context });
      await page.locator('#join-mode').click();
      await page.fill('#enroll [name=name]', 'Вася');
      await page.fill('#enroll [name=invite]', 'не код');
      await page.locator('#enroll-button').click();
      await page.locator('#enroll-error').waitFor({ state: 'visible' });
      return page;
    },
  },
  { name: 'the room view', open: async (context) => openInRoom(browser, service, await lively(), { context }) },
  {
    // Adds the icon-only window controls and the "Виджет" buttons.
    name: 'the room view in the desktop program',
    open: async (context) => openInRoom(browser, service, await lively(), { context, shell: { api: service.url } }),
  },
  {
    name: 'a friend widget',
    open: async (context) => {
      const session = await lively();
      const friend = session.room.members.find((m) => m.id !== session.room.me);
      const page = await openInRoom(browser, service, session, { context, shell: { api: service.url, peer: friend.id } });
      await page.locator('#peer article.member').waitFor();
      return page;
    },
  },
  {
    name: 'the status editor',
    open: async (context) => {
      const page = await openInRoom(browser, service, await lively(), { context });
      await page.locator('#members article.member.self button').click();
      await page.locator('#edit-dialog').waitFor({ state: 'visible' });
      return page;
    },
  },
  {
    name: 'the invite dialog',
    open: async (context) => {
      const page = await openInRoom(browser, service, await lively(), { context });
      await page.locator('#invite').click();
      await page.locator('#invite-dialog').waitFor({ state: 'visible' });
      return page;
    },
  },
  {
    name: 'the leave dialog',
    open: async (context) => {
      const page = await openInRoom(browser, service, await lively(), { context });
      await page.locator('#leave').click();
      await page.locator('#leave-dialog').waitFor({ state: 'visible' });
      return page;
    },
  },
];

for (const { name, open } of views) {
  test(`${name} has no serious or critical accessibility violation`, async () => {
    const context = await newContext();
    const page = await open(context);
    assert.deepEqual(await seriousViolations(page), []);
    await context.close();
  });
}
