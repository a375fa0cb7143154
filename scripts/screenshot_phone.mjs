// The browser page in a room at a phone's size, for the README:
//   node scripts/screenshot_phone.mjs SERVICE_URL SESSION_JSON OUT.png
// Debian's headless Chromium, 360 by 740 CSS pixels with touch.
import { chromium } from 'playwright-core';

const ANDROID_PHONE_UA =
  'Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36';

const [url, session, out] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium-headless-shell',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
});
try {
  const context = await browser.newContext({
    viewport: { width: 360, height: 740 },
    deviceScaleFactor: 1,
    isMobile: true,
    hasTouch: true,
    userAgent: ANDROID_PHONE_UA,
  });
  const page = await context.newPage();
  await page.goto(`${url}/healthz`);
  await page.evaluate(([key, value]) => localStorage.setItem(key, value), [`tamber-session:${url}`, session]);
  await page.goto(`${url}/`);
  await page.locator('#members article.member').nth(3).waitFor();
  await page.waitForFunction(() => [...document.images].every((i) => i.complete));
  await page.screenshot({ path: out });
} finally {
  await browser.close();
}
