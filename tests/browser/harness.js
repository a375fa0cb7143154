// Shared pieces of the browser tests: a real room service on a free loopback
// port, Debian's Chromium driven by playwright-core, and a stand-in for the
// desktop program's bridge so the page can be run in its desktop setting.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export const serviceBin =
  process.env.TAMBER_SERVICE_BIN || path.join(repoRoot, 'build', 'service', 'tamber-service');

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// Debian's headless shell: the same Chromium without the desktop browser's
// windows, toolbars and address-bar popups, which the full browser builds
// for every fresh context even when headless. A test page costs about a
// third of the processor time it costs there.
const CHROMIUM = '/usr/bin/chromium-headless-shell';

// What a browser on a Windows desktop and on an Android phone say they are:
// only the first is offered the Windows installer.
export const WINDOWS_DESKTOP_UA =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';
export const ANDROID_PHONE_UA =
  'Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36';

// Tests create many rooms and poll fast under a fake clock; the default
// limits would turn that into rate_limited answers that no test asked for.
const GENEROUS_RATE = ['--rate-per-minute', '100000', '--rate-burst', '100000', '--enroll-per-hour', '0',
  '--service-enroll-per-hour', '0'];

/**
 * Starts tamber-service on 127.0.0.1 with a fresh database in a temp folder.
 * Resolves once it has printed its "listening on" line. `bin` picks another
 * build of the service (benchmarks compare two).
 */
export async function startService({ args = [], installer, bin = serviceBin } = {}) {
  const dir = await mkdtemp(path.join(tmpdir(), 'tamber-browser-'));
  const dbPath = path.join(dir, 'rooms.db');
  const argv = ['--listen', '127.0.0.1:0', '--db', dbPath, ...GENEROUS_RATE];
  if (installer) argv.push('--installer', installer);
  argv.push(...args);

  const child = spawn(bin, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });

  const url = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`tamber-service did not start within 15 s\n${stderr}`));
    }, 15000);
    lines.on('line', (line) => {
      const match = /^listening on (http:\/\/127\.0\.0\.1:(\d+))$/.exec(line.trim());
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.once('error', (err) => { clearTimeout(timer); reject(err); });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`tamber-service exited early (${code ?? signal})\n${stderr}`));
    });
  });

  const exited = new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', resolve);
  });

  return {
    url,
    port: Number(new URL(url).port),
    dbPath,
    get stderr() { return stderr; },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const forced = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(forced);
      }
      await rm(dir, { recursive: true, force: true });
    },
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// Runs in the page before its own script. It plays the desktop program: the
// bridge records every command and rejects those the test told it to fail.
function installShell({ api, peer, failures }) {
  const calls = [];
  window.__shellCalls = calls;
  window.__shellFailures = { ...failures };
  window.__shellHold = {};
  const core = {
    invoke(command, args) {
      calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      const failure = window.__shellFailures[command];
      const held = window.__shellHold[command];
      const settle = () => (failure
        ? Promise.reject(new Error(failure))
        : Promise.resolve(null));
      // A held command answers only when the test releases it, to look at
      // the page while the shell has not confirmed yet.
      if (held) return new Promise((resolve) => held.push(resolve)).then(settle);
      return settle();
    },
  };
  Object.defineProperty(window, '__SHELL__', { value: Object.freeze({ core }), writable: false, configurable: false });
  window.__TAMBER_API__ = api;
  window.__TAMBER_PEER__ = peer;
}

/**
 * One room service and one browser for the whole test file: started before
 * its first test, stopped after its last. `ready` receives both.
 */
export function useServiceAndBrowser(ready) {
  let service;
  let browser;
  before(async () => {
    service = await startService();
    browser = await launchBrowser();
    ready(service, browser);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });
}

/**
 * Opens url in a new page. Without `context` the page gets a fresh browser
 * context (its own storage); pass one to share storage with other pages.
 *
 * shell: run the page as the desktop program would show it.
 *   { api = origin of url, peer = null, failures = { command: 'error_text' } }
 * Read the commands with `page.evaluate(() => window.__shellCalls)`, change
 * failures with `page.evaluate(() => { window.__shellFailures.set_pin = 'x' })`.
 */
export async function openPage(browser, url, { shell, context, beforeLoad } = {}) {
  const ctx = context ?? await browser.newContext({ viewport: { width: 420, height: 720 } });
  const page = await ctx.newPage();
  if (shell) {
    const options = {
      api: shell.api ?? new URL(url).origin,
      peer: shell.peer ?? null,
      failures: shell.failures ?? {},
    };
    await page.addInitScript(installShell, options);
  }
  if (beforeLoad) await beforeLoad(page);
  await page.goto(url);
  return page;
}

/**
 * Opens the page at the service already holding `session` ({token, room}),
 * as if an earlier visit had stored it. Storage is written from another
 * document of the same origin so the page reads it at its very first start.
 * `hash` is appended to the page address (e.g. '#join=...').
 */
export async function openInRoom(browser, service, session, { shell, context, beforeLoad, hash = '' } = {}) {
  const server = shell?.api ?? service.url;
  return openPage(browser, `${service.url}/${hash}`, {
    shell,
    context,
    async beforeLoad(page) {
      if (beforeLoad) await beforeLoad(page);
      await page.goto(`${service.url}/healthz`);
      await storeSession(page, server, session);
    },
  });
}

/** Makes the shell stand-in keep `command` unanswered until releaseShell. */
export async function holdShell(page, command) {
  await page.evaluate((name) => { window.__shellHold[name] = []; }, command);
}

export async function releaseShell(page, command) {
  await page.evaluate((name) => {
    const waiting = window.__shellHold[name] || [];
    delete window.__shellHold[name];
    for (const resolve of waiting) resolve();
  }, command);
}

export function shellCalls(page) {
  return page.evaluate(() => window.__shellCalls);
}

/**
 * Makes the page believe it is hidden or visible and tells it so, the way a
 * minimised window or a background tab would. Headless Chromium never hides
 * a page by itself, so the document's own properties are overridden.
 */
export async function setHidden(page, hidden) {
  await page.evaluate((value) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });
    Object.defineProperty(document, 'visibilityState', {
      configurable: true,
      get: () => (value ? 'hidden' : 'visible'),
    });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

export function sessionKey(server) {
  return `tamber-session:${server}`;
}

/** Writes a session record into the page's storage the way the page keeps it. */
export async function storeSession(page, server, session) {
  await page.evaluate(([key, value]) => localStorage.setItem(key, JSON.stringify(value)),
    [sessionKey(server), session]);
}

export async function readStoredSession(page, server) {
  const text = await page.evaluate((key) => localStorage.getItem(key), sessionKey(server));
  return text === null ? null : JSON.parse(text);
}

/**
 * Calls the room service directly. Returns { status, body } with body parsed
 * when it is JSON, null for an empty answer.
 */
export async function apiCall(service, method, apiPath, { token, body } = {}) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const response = await fetch(`${service.url}/api/${apiPath}`, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let parsed = null;
  if (text) {
    try { parsed = JSON.parse(text); } catch { parsed = text; }
  }
  return { status: response.status, body: parsed };
}

function expectOk(result, what) {
  if (result.status < 200 || result.status > 299) {
    throw new Error(`${what} failed: ${result.status} ${JSON.stringify(result.body)}`);
  }
  return result.body;
}

/** Creates a room; the session ({token, room}) is also kept as service.lastSession. */
export async function createRoom(service, name, title = 'Свои') {
  const session = expectOk(await apiCall(service, 'POST', 'rooms', { body: { name, title } }), 'create');
  service.lastSession = session;
  return session;
}

export async function newInvite(service, session) {
  return expectOk(await apiCall(service, 'POST', 'invite', { token: session.token }), 'invite').invite;
}

/**
 * Joins the room of `host` (default: the room last created on this service)
 * with a fresh invite. Returns the new member's session.
 */
export async function joinRoom(service, name, host = service.lastSession) {
  if (!host) throw new Error('joinRoom needs a room: call createRoom first');
  const invite = await newInvite(service, host);
  return expectOk(await apiCall(service, 'POST', 'join', { body: { name, invite } }), 'join');
}

export async function updateProfile(service, session, profile) {
  return expectOk(await apiCall(service, 'PATCH', 'profile', { token: session.token, body: profile }), 'profile');
}

/** Waits until fn() resolves truthy, polling in real time. */
export async function waitFor(fn, { timeout = 5000, interval = 25 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('waitFor: condition not met in time');
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}
