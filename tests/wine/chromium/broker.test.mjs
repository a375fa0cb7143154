// The broker against a real Chromium, with this test in the stand-in's seat
// on the link: what the stand-in is told must be what the runtime's
// documentation promises the host, and what it asks must reach the page.
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import { Broker } from './broker.mjs';
import { renderersOf, waitFor } from './windows_session.mjs';

const ORIGIN = 'http://tamber.localhost';
const PAGE = `<!doctype html><html><head><script src="/page.js"></script></head>
<body><iframe src="/frame.html"></iframe></body></html>`;

let dir;
let broker;
let browsers;
let link;
let inspector;

// The stand-in's end of the link: every event kept, answers by rule.
function connect(port) {
  const socket = net.connect(port, '127.0.0.1');
  const events = [];
  const waiters = new Set();
  const lines = createInterface({ input: socket });
  const self = {
    events,
    answer: (request) => ({}),  // replaced per test: {cancel} | {response} | {} (let it go on)
    permission: (ask) => 'allow',  // the host's answer to local network access
    send: (message) => socket.write(JSON.stringify(message) + '\n'),
    next(ev, match = () => true, timeout = 15000) {
      const found = events.find((e) => e.ev === ev && match(e) && !e.taken);
      if (found) {
        found.taken = true;
        return Promise.resolve(found);
      }
      return new Promise((resolve, reject) => {
        const waiter = { ev, match, resolve };
        waiters.add(waiter);
        setTimeout(() => {
          waiters.delete(waiter);
          reject(new Error(`no ${ev} event within ${timeout} ms`));
        }, timeout);
      });
    },
    close: () => socket.destroy(),
  };
  lines.on('line', (line) => {
    const message = JSON.parse(line);
    events.push(message);
    if (message.ev === 'request') {
      const reply = self.answer(message);
      if (reply !== null) self.send({ op: 'answer', view: message.view, req: message.req, ...reply });
    }
    if (message.ev === 'permission') {
      self.send({ op: 'permission_answer', req: message.req, state: self.permission(message) });
    }
    for (const waiter of waiters) {
      if (waiter.ev === message.ev && waiter.match(message)) {
        message.taken = true;
        waiters.delete(waiter);
        waiter.resolve(message);
        break;
      }
    }
  });
  return self;
}

function serve(body, type = 'text/html', extra = '') {
  return {
    response: {
      status: 200, reason: 'OK', headers: `Content-Type: ${type}${extra}`, body: Buffer.from(body).toString('base64'),
    },
  };
}

// The host of these tests: the page, its script and its frame from our origin.
function site(request) {
  const url = new URL(request.uri);
  if (url.origin !== ORIGIN) return {};
  if (url.pathname === '/index.html') return serve(PAGE);
  if (url.pathname === '/page.js') return serve('window.pageSawWebView = typeof chrome.webview;', 'text/javascript');
  if (url.pathname === '/frame.html') return serve('<!doctype html><p>frame</p>');
  return { response: { status: 404, reason: 'Not Found', headers: '', body: '' } };
}

async function pageOf(view) {
  return waitFor(`the page of view ${view}`, async () => {
    const endpoint = browsers.at(-1).endpoint;
    if (inspector?.endpoint !== endpoint) {
      await inspector?.browser.close().catch(() => {});
      inspector = { endpoint, browser: await chromium.connectOverCDP(endpoint) };
    }
    const pages = inspector.browser.contexts().flatMap((c) => c.pages());
    for (const page of pages) {
      if (await page.evaluate((n) => window.viewNumber === n, view).catch(() => false)) return page;
    }
    // A page whose renderer died stays dead to this client: look afresh.
    await inspector.browser.close().catch(() => {});
    inspector = null;
    return null;
  });
}

async function newView(view) {
  link.send({ op: 'view', view });
  link.send({ op: 'script', view, text: `window.viewNumber = ${view}; window.addedSawWebView = typeof chrome.webview;
    window.framesRan = (window.framesRan || 0) + 1; window.heard = [];
    chrome.webview.addEventListener('message', (e) => window.heard.push(e.data));` });
  link.send({ op: 'navigate', view, uri: `${ORIGIN}/index.html` });
  await link.next('loaded', (e) => e.view === view);
  return pageOf(view);
}

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), 'tamber-broker-'));
  browsers = [];
  broker = new Broker({ profile: path.join(dir, 'profile'), pageLog: path.join(dir, 'page-log.jsonl'),
    onBrowser: (b) => browsers.push(b) });
  link = connect(await broker.listen());
  link.answer = site;
  const hello = await link.next('hello');
  assert.match(hello.version, /^\d+\.\d+\.\d+\.\d+$/);
  link.send({ op: 'environment', data_folder: path.join(dir, 'data') });
  assert.equal((await link.next('environment')).ok, true);
});

after(async () => {
  link?.close();
  await inspector?.browser.close().catch(() => {});
  await broker?.close();
  await rm(dir, { recursive: true, force: true, maxRetries: 10 });
});

test('a load: the navigation is announced with its document, scripts run first in the page and its frames', async () => {
  const page = await newView(0);
  // Before the document loads, the engine's local network question went to
  // the host, for the document's origin.
  const asked = link.events.filter((e) => e.ev === 'permission');
  assert.deepEqual(asked.map((e) => [e.view, e.uri]), [[0, ORIGIN]]);
  const requests = link.events.filter((e) => e.ev === 'request' && e.view === 0);
  assert.deepEqual(requests.map((r) => [new URL(r.uri).pathname, r.navigation, r.context]), [
    ['/index.html', true, 'Document'], ['/page.js', false, 'Script'], ['/frame.html', false, 'Document'],
  ]);
  assert.equal(await page.evaluate(() => window.pageSawWebView), 'object', 'the page met chrome.webview');
  assert.equal(await page.evaluate(() => window.addedSawWebView), 'object', 'so did the added script');
  const frame = page.frames().find((f) => f.url().endsWith('/frame.html'));
  assert.equal(await frame.evaluate(() => window.viewNumber), 0, 'the added script ran in the frame too');
  assert.equal(await page.evaluate(() => document.title === '' && location.href), `${ORIGIN}/index.html`);
});

test('a cancelled navigation never loads, and the page stays', async () => {
  const page = await pageOf(0);
  link.answer = (request) => (request.navigation && request.uri.includes('/other') ? { cancel: true } : site(request));
  await page.evaluate(() => { location.href = '/other.html'; });
  await link.next('request', (e) => e.uri.endsWith('/other.html'));
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(page.url(), `${ORIGIN}/index.html`);
  assert.equal(await page.evaluate(() => window.viewNumber), 0);
  link.answer = site;
});

test('the host\'s response decides what the page gets: status, headers and body, or the network', async () => {
  const page = await pageOf(0);
  link.answer = (request) => {
    if (request.uri.endsWith('/teapot')) {
      return { response: { status: 418, reason: 'Teapot', headers: 'X-Kind: pot\r\nContent-Type: text/plain',
        body: Buffer.from('short and stout').toString('base64') } };
    }
    return site(request);
  };
  const got = await page.evaluate(async () => {
    const answer = await fetch('/teapot');
    return [answer.status, answer.statusText, answer.headers.get('x-kind'), await answer.text()];
  });
  assert.deepEqual(got, [418, 'Teapot', 'pot', 'short and stout']);
  // A deferred answer: the request waits until the host completes it.
  let release;
  link.answer = (request) => {
    if (!request.uri.endsWith('/late')) return site(request);
    release = () => link.send({ op: 'answer', view: request.view, req: request.req, ...serve('late', 'text/plain') });
    return null;
  };
  const late = page.evaluate(() => fetch('/late').then((r) => r.text()));
  await waitFor('the deferred request', () => release);
  await new Promise((resolve) => setTimeout(resolve, 300));
  release();
  assert.equal(await late, 'late');
  link.answer = site;
});

test('messages: the top document\'s reach the host with its address, a frame\'s do not; the host\'s arrive as data', async () => {
  const page = await pageOf(0);
  await page.evaluate(() => chrome.webview.postMessage({ id: 1, cmd: 'x', args: '{}' }));
  const message = await link.next('message', (e) => e.view === 0);
  assert.equal(message.source, `${ORIGIN}/index.html`);
  assert.deepEqual(JSON.parse(message.json), { id: 1, cmd: 'x', args: '{}' });
  await page.evaluate(() => chrome.webview.postMessage('plain'));
  assert.equal((await link.next('message', (e) => e.view === 0)).json, '"plain"');
  const frame = page.frames().find((f) => f.url().endsWith('/frame.html'));
  await frame.evaluate(() => chrome.webview.postMessage({ from: 'frame' }));
  await page.evaluate(() => chrome.webview.postMessage('after'));
  assert.equal((await link.next('message', (e) => e.view === 0)).json, '"after"', 'nothing from the frame');
  assert.equal(await page.evaluate(() => { try { chrome.webview.postMessage(() => 1); return 'sent'; } catch (e) { return e.name; } }),
    'TypeError');

  link.send({ op: 'post', view: 0, text: '{"id":7,"ok":true}' });
  link.send({ op: 'post', view: 0, text: '{"id":7}', as_string: true });
  await waitFor('both messages', async () => (await page.evaluate(() => window.heard.length)) === 2);
  assert.deepEqual(await page.evaluate(() => window.heard), [{ id: 7, ok: true }, '{"id":7}']);
});

test('bounds and the rasterization scale size the page, and a hidden view is a hidden document, also after a reload', async () => {
  const page = await pageOf(0);
  // Raw pixels over the scale, or CSS pixels as they are.
  const cases = [
    [{ width: 588, height: 840, scale: 1.5, raw: true }, '392,560,1.5'],
    [{ width: 784, height: 1120, scale: 2, raw: true }, '392,560,2'],
    [{ width: 312, height: 202, scale: 1.5, raw: false }, '312,202,1.5'],
    [{ width: 469, height: 304, scale: 1.5 }, '313,203,1.5'],
    [{ width: 312, height: 202 }, '312,202,1'],
  ];
  for (const [bounds, seen] of cases) {
    link.send({ op: 'bounds', view: 0, ...bounds });
    await waitFor(`the page at ${JSON.stringify(bounds)}`,
      async () => (await page.evaluate(() => [innerWidth, innerHeight, devicePixelRatio])).join() === seen);
  }
  link.send({ op: 'visible', view: 0, value: false });
  await waitFor('hidden', () => page.evaluate(() => document.visibilityState === 'hidden' && document.hidden));
  await page.evaluate(() => { setTimeout(() => location.reload(), 0); });
  await link.next('loaded', (e) => e.view === 0);
  const reloaded = await pageOf(0);
  assert.equal(await reloaded.evaluate(() => document.visibilityState), 'hidden', 'still hidden after a reload');
  await reloaded.evaluate(() => {
    window.seen = [];
    document.addEventListener('visibilitychange', () => window.seen.push(document.visibilityState));
  });
  link.send({ op: 'visible', view: 0, value: true });
  await waitFor('shown again', async () => (await reloaded.evaluate(() => window.seen)).join() === 'visible');
});

test('the background colour shows before the page paints', async () => {
  link.send({ op: 'view', view: 1 });
  link.send({ op: 'script', view: 1, text: 'window.viewNumber = 1;' });
  link.send({ op: 'background', view: 1, color: { r: 0x15, g: 0x17, b: 0x14, a: 1 } });
  link.send({ op: 'navigate', view: 1, uri: `${ORIGIN}/blank.html` });
  link.answer = (request) => (request.uri.endsWith('/blank.html') ? serve('<!doctype html><body style="margin:0">') : site(request));
  await link.next('loaded', (e) => e.view === 1);
  const page = await pageOf(1);
  const shot = await page.screenshot({ type: 'png', clip: { x: 5, y: 5, width: 1, height: 1 } });
  const pixel = await page.evaluate(async (b64) => {
    const image = await createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
    const canvas = new OffscreenCanvas(1, 1);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return [...context.getImageData(0, 0, 1, 1).data];
  }, shot.toString('base64'));
  assert.deepEqual(pixel, [0x15, 0x17, 0x14, 255]);
  link.answer = site;
  link.send({ op: 'close', view: 1 });
});

test('a killed renderer is reported as such, and a reload brings the page back', async () => {
  const renderers = renderersOf(browsers.at(-1).pid);
  for (const pid of renderers) process.kill(pid, 'SIGKILL');
  const failed = await link.next('process_failed', (e) => e.view === 0);
  assert.equal(failed.kind, 'render_process_exited');
  link.send({ op: 'reload', view: 0 });
  await link.next('loaded', (e) => e.view === 0);
  const page = await pageOf(0);
  assert.equal(await page.evaluate(() => typeof chrome.webview.postMessage), 'function');
});

test('a killed browser is reported, and a new environment brings a new browser and new views', async () => {
  const old = browsers.at(-1);
  process.kill(old.pid, 'SIGKILL');
  await link.next('browser_exited');
  link.send({ op: 'environment', data_folder: path.join(dir, 'data') });
  assert.equal((await link.next('environment')).ok, true);
  assert.notEqual(browsers.at(-1).pid, old.pid);
  const page = await newView(2);
  assert.equal(await page.evaluate(() => typeof chrome.webview), 'object');
});
