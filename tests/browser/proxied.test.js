// The page served through nginx by two tamber-service nodes on one
// PostgreSQL: what one member does on one node reaches the other member,
// whichever node their requests land on.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, waitFor } from './harness.js';
import { missingTools, startProxiedNodes } from './fixtures/proxied.js';

const missing = await missingTools();
let service;
let browser;

before(async () => {
  if (missing) return;
  service = await startProxiedNodes();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await service?.stop();
});

function members(page) {
  return page.evaluate(() => [...document.querySelectorAll('#members > article')].map((card) => ({
    name: card.querySelector('.member-name').textContent,
    status: card.querySelector('.status').dataset.status,
  })));
}

// Request lines a node logged for the API (polls answered 204 are not logged).
function apiLines(node) {
  return node.stderr.split('\n').filter((line) => line.includes(' /api/'));
}

describe('through nginx to two nodes', { skip: missing ?? false }, () => {
  test('create, invite, join and a status change reach the other member', async () => {
    const host = await openPage(browser, `${service.url}/`);
    await host.locator('#enroll [name=name]').fill('Аня');
    await host.locator('#enroll-button').click();
    await host.locator('#room').waitFor();

    await host.locator('#invite').click();
    await host.locator('#invite-dialog').waitFor({ state: 'visible' });
    const link = await host.inputValue('#invite-link');
    assert.ok(link.startsWith(`${service.url}/#join=`), link);
    await host.locator('#invite-dialog [data-dismiss]').first().click();

    const guest = await openPage(browser, link);
    assert.equal(await guest.locator('#join-mode').getAttribute('aria-pressed'), 'true');
    await guest.locator('#enroll [name=name]').fill('Боря');
    await guest.locator('#enroll-button').click();
    await guest.locator('#room').waitFor();
    assert.equal(await guest.locator('#room-title').textContent(), 'Свои');

    // The host learns of the guest only by polling, through either node.
    await waitFor(async () => (await members(host)).some((m) => m.name === 'Боря'), { timeout: 15000 });

    await guest.locator('#members article.member.self button', { hasText: 'Изменить' }).click();
    await guest.locator('#edit-dialog').waitFor({ state: 'visible' });
    await guest.selectOption('#edit [name=status]', 'busy');
    await guest.locator('#edit button.primary').click();
    await guest.locator('#edit-dialog').waitFor({ state: 'hidden' });

    await waitFor(async () => (await members(host)).some((m) => m.name === 'Боря' && m.status === 'busy'),
      { timeout: 15000 });
    assert.deepEqual((await members(guest)).map((m) => m.name).sort(), ['Аня', 'Боря · ты']);

    // nginx spread the work: each node answered part of the flow.
    for (const node of service.nodes) assert.ok(apiLines(node).length > 0, node.stderr);
    await host.context().close();
    await guest.context().close();
  });
});
