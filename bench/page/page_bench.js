// Page benchmark: how long the page takes to show a full room of eight
// members with photos, that a poll answered 204 costs no DOM work, and how
// long a 12-megapixel photo takes to become the card's 256 × 256 JPEG.
// Needs a built tamber-service (TAMBER_SERVICE_BIN or build/service/) and
// Debian's Chromium; prints one line per figure.
import {
  createRoom, joinRoom, launchBrowser, openPage, sessionKey, startService, updateProfile,
} from '../../tests/browser/harness.js';
import { serviceRoom } from '../../tests/browser/fixtures/room.js';

const RUNS = Number(process.env.BENCH_RUNS || 15);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function report(name, samples, unit = 'ms') {
  const fmt = (v) => v.toFixed(2);
  console.log(`${name}: median ${fmt(median(samples))} ${unit}, min ${fmt(Math.min(...samples))}, `
    + `max ${fmt(Math.max(...samples))} (${samples.length} runs)`);
}

/** A noisy photo like a real one, 256 × 256 JPEG at the editor's quality: base64 without prefix. */
async function noisyPhoto(page, seed) {
  return page.evaluate(async (s) => {
    const canvas = new OffscreenCanvas(256, 256);
    const g = canvas.getContext('2d');
    const image = g.createImageData(256, 256);
    let x = s * 7919 + 1;
    for (let i = 0; i < image.data.length; i += 4) {
      x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
      x >>>= 0;
      const shade = (i / 4) % 256;
      image.data[i] = (shade + (x & 63)) & 255;
      image.data[i + 1] = ((x >> 8) & 127) + 64;
      image.data[i + 2] = (255 - shade + ((x >> 16) & 31)) & 255;
      image.data[i + 3] = 255;
    }
    g.putImageData(image, 0, 0);
    const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.77 })).arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }, seed);
}

async function fullRoom(service, browser) {
  const scratch = await browser.newPage();
  const host = await createRoom(service, 'Участник 1', 'Восьмёрка');
  const members = [host];
  for (let i = 2; i <= 8; i += 1) members.push(await joinRoom(service, `Участник ${i}`, host));
  for (const [i, member] of members.entries()) {
    const photo = await noisyPhoto(scratch, i);
    await updateProfile(service, member, {
      name: `Участник ${i + 1}`, status: ['here', 'busy', 'away', 'rest'][i % 4], text: 'Сообщение '.repeat(20).trim(), photo,
    });
  }
  await scratch.close();
  const room = await serviceRoom(service, host);
  const photoChars = room.members.reduce((sum, m) => sum + m.photo.length, 0);
  console.log(`room: ${room.members.length} members, ${photoChars} base64 characters of photos`);
  return { token: host.token, room };
}

// A re-render is started from another tab by a storage notice carrying the
// same room with a higher revision; the page renders it synchronously, so the
// time from the notice to the first mutation callback is the script's work,
// and a forced layout there adds style and layout.
async function measureRender(browser, service, session) {
  const context = await browser.newContext({ viewport: { width: 420, height: 720 } });
  const key = sessionKey(service.url);
  await context.addInitScript(([k, value]) => {
    if (!localStorage.getItem(k)) localStorage.setItem(k, value);
    window.__bench = [];
    window.addEventListener('storage', () => {
      const start = performance.now();
      const members = document.getElementById('members');
      const observer = new MutationObserver(() => {
        observer.disconnect();
        const script = performance.now() - start;
        void document.body.offsetHeight;
        const layout = performance.now() - start;
        Promise.all([...members.querySelectorAll('img')].map((img) => img.decode().catch(() => {})))
          .then(() => window.__bench.push({ script, layout, images: performance.now() - start }));
      });
      observer.observe(members, { childList: true });
    });
  }, [key, JSON.stringify(session)]);
  const page = await openPage(browser, `${service.url}/`, { context });
  await page.waitForFunction(() => document.querySelectorAll('#members article.member img').length === 8);
  const writer = await context.newPage();
  await writer.goto(`${service.url}/healthz`);

  const samples = [];
  for (let i = 0; i < RUNS; i += 1) {
    const bumped = { ...session, room: { ...session.room, revision: session.room.revision + i + 1 } };
    await writer.evaluate(([k, value]) => localStorage.setItem(k, value), [key, JSON.stringify(bumped)]);
    await page.waitForFunction((n) => window.__bench.length === n, i + 1);
    samples.push(await page.evaluate((n) => window.__bench[n], i));
  }
  report('render 8 cards with photos: script', samples.map((s) => s.script));
  report('render 8 cards with photos: script + style + layout', samples.map((s) => s.layout));
  report('render 8 cards with photos: until all photos decoded', samples.map((s) => s.images));

  // The first start, from navigation to eight cards on screen, for scale.
  const starts = [];
  for (let i = 0; i < Math.min(RUNS, 7); i += 1) {
    const fresh = await openPage(browser, `${service.url}/`, { context });
    await fresh.waitForFunction(() => document.querySelectorAll('#members article.member img').length === 8);
    starts.push(await fresh.evaluate(() => performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd));
    await fresh.close();
  }
  report('navigation to DOMContentLoaded with the room shown', starts);
  await context.close();
}

// Counts every DOM mutation across polls the service answers with 204.
async function measureIdlePolls(browser, service, session) {
  const context = await browser.newContext();
  const page = await openPage(browser, `${service.url}/`, {
    context,
    async beforeLoad(p) {
      await p.addInitScript(([k, value]) => localStorage.setItem(k, value), [sessionKey(service.url), JSON.stringify(session)]);
    },
  });
  const answers = [];
  page.on('response', (r) => { if (new URL(r.url()).pathname === '/api/room') answers.push(r.status()); });
  await page.waitForFunction(() => document.getElementById('connection').dataset.online === 'true');
  await page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((records) => { window.__mutations += records.length; })
      .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const first = answers.length;
  const polls = 5;
  const deadline = Date.now() + polls * 2400 + 3000;
  while (answers.length < first + polls && Date.now() < deadline) await new Promise((r) => { setTimeout(r, 100); });
  const seen = answers.slice(first);
  const mutations = await page.evaluate(() => window.__mutations);
  console.log(`idle polls: ${seen.length} answers (${seen.join(', ')}), ${mutations} DOM mutations in all`);
  await context.close();
}

// Times a picked 12-megapixel JPEG until the preview shows its result.
async function measureResize(browser, service) {
  const session = await createRoom(service, 'Фотограф', 'Фото');
  const context = await browser.newContext();
  const page = await openPage(browser, `${service.url}/`, {
    context,
    async beforeLoad(p) {
      await p.addInitScript(([k, value]) => localStorage.setItem(k, value), [sessionKey(service.url), JSON.stringify(session)]);
    },
  });
  await page.locator('#members article.member.self button').click();
  await page.locator('#edit-dialog').waitFor({ state: 'visible' });
  const size = await page.evaluate(async () => {
    const canvas = new OffscreenCanvas(4000, 3000);
    const g = canvas.getContext('2d');
    const gradient = g.createLinearGradient(0, 0, 4000, 3000);
    gradient.addColorStop(0, '#2b6');
    gradient.addColorStop(1, '#a3e');
    g.fillStyle = gradient;
    g.fillRect(0, 0, 4000, 3000);
    // Grain over the gradient, as a camera gives, so the file is of a
    // camera's size and not a smooth area that decodes at once.
    const grain = new Int8Array(500 * 500 * 3);
    let x = 12345;
    for (let i = 0; i < grain.length; i += 1) {
      x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
      grain[i] = ((x >>> 16) % 49) - 24;
    }
    for (let ty = 0; ty < 3000; ty += 500) {
      for (let tx = 0; tx < 4000; tx += 500) {
        const part = g.getImageData(tx, ty, 500, 500);
        for (let p = 0, n = 0; p < part.data.length; p += 4, n += 3) {
          part.data[p] += grain[n];
          part.data[p + 1] += grain[n + 1];
          part.data[p + 2] += grain[n + 2];
        }
        g.putImageData(part, tx, ty);
      }
    }
    window.__picture = new File([await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 })], 'big.jpg', { type: 'image/jpeg' });
    return window.__picture.size;
  });
  const samples = [];
  for (let i = 0; i < Math.min(RUNS, 9); i += 1) {
    samples.push(await page.evaluate(() => new Promise((resolve) => {
      const preview = document.getElementById('photo-preview');
      const input = document.getElementById('photo-upload');
      const files = new DataTransfer();
      files.items.add(window.__picture);
      const observer = new MutationObserver(() => {
        if (!preview.querySelector('img')) return;
        observer.disconnect();
        resolve(performance.now() - start);
      });
      observer.observe(preview, { childList: true, subtree: true, attributes: true });
      const start = performance.now();
      input.files = files.files;
      input.dispatchEvent(new Event('change', { bubbles: true }));
    })));
  }
  report(`resizePhoto of a 4000 × 3000 JPEG (${(size / 1e6).toFixed(1)} MB) to the preview`, samples);
  await context.close();
}

const service = await startService();
const browser = await launchBrowser();
try {
  const session = await fullRoom(service, browser);
  await measureRender(browser, service, session);
  await measureIdlePolls(browser, service, session);
  await measureResize(browser, service);
} finally {
  await browser.close();
  await service.stop();
}
