// Chromium's own judgement of whether the browser page can be installed as
// an app. The headless shell answers nothing useful here, and a fresh
// context counts as incognito, so this runs the full browser on a profile
// kept in a folder.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, ANDROID_PHONE_UA, startService } from './harness.js';

const FULL_CHROMIUM = '/usr/bin/chromium';

let service;
let profile;
let context;

before(async () => {
  service = await startService();
  profile = await mkdtemp(path.join(tmpdir(), 'tamber-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: FULL_CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 360, height: 740 },
    isMobile: true,
    hasTouch: true,
    userAgent: ANDROID_PHONE_UA,
  });
});

after(async () => {
  await context?.close();
  await service?.stop();
  if (profile) await rm(profile, { recursive: true, force: true });
});

// The errors once the manifest has been read: right after load Chromium may
// not have fetched it yet and says so.
async function installabilityErrors(page) {
  const cdp = await page.context().newCDPSession(page);
  let errors = [];
  for (let tries = 0; tries < 50; tries += 1) {
    ({ installabilityErrors: errors } = await cdp.send('Page.getInstallabilityErrors'));
    if (errors.length === 0) break;
    await page.waitForTimeout(100);
  }
  return { cdp, errors };
}

describe('the browser page', () => {
  test('is installable by Chromium, with the manifest it links', async () => {
    const page = await context.newPage();
    const failures = [];
    page.on('console', (m) => { if (m.type() === 'error') failures.push(m.text()); });
    page.on('pageerror', (e) => failures.push(e.message));
    await page.goto(`${service.url}/`, { waitUntil: 'load' });
    const { cdp, errors } = await installabilityErrors(page);
    assert.deepEqual(errors, []);
    const manifest = await cdp.send('Page.getAppManifest');
    assert.equal(manifest.url, `${service.url}/manifest.webmanifest`);
    assert.deepEqual(manifest.errors, []);
    const data = JSON.parse(manifest.data);
    assert.equal(data.name, 'Перемигалка');
    assert.equal(data.display, 'standalone');
    // Under the page's own policy: nothing was refused.
    assert.deepEqual(failures, []);
    await page.close();
  });
});
