// What the end-to-end tests of the Windows program share: one display, the
// room service, the broker with its Chromium, and Tamber.exe under Wine with
// the stand-in loader pointed at the broker. The tests look at the program
// the way a user does: through its pages (over DevTools, which the broker's
// browser opens on loopback) and through Windows' side, as X shows Wine's
// windows and clipboard.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

import { Broker } from './broker.mjs';

const run = promisify(execFile);

export const MAIN_TITLE = 'Перемигалка';
export const WIDGET_TITLE = 'Tamber · Друг';
export const PAGE_URL = 'http://tamber.localhost/index.html';

export async function waitFor(what, probe, { timeout = 30000, interval = 200 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last?.message ?? last})`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

/** A virtual display; `screen` is WIDTHxHEIGHTxDEPTH (a high scale needs room for its windows). */
export async function startDisplay({ screen = '1024x768x24' } = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.once('exit', () => reject(new Error('Xvfb did not start')));
  });
  const env = { ...process.env, DISPLAY: display };
  await waitFor('the display', async () => (await run('xdpyinfo', [], { env })).stdout.length > 0);
  xvfb.stdio[3].destroy();
  return { display, env, stop: () => xvfb.kill('SIGTERM') };
}

// The band the program keeps above the page for resizing from the top:
// 5 device-independent pixels, in device pixels at a display scale.
export const topBand = (scale = 1) => Math.round(5 * scale);

/**
 * A window as Windows sees it (windowState) around a page of `width` x
 * `height` CSS pixels at a display `scale`: the client area is the page and
 * the band above it, and reaches the window's top edge; Windows' resize
 * border lies outside it, equally wide on the left, right and bottom, and
 * not above. Returns where the page's top left lies on the screen.
 */
export function assertWindowAroundPage(state, [width, height], scale = 1) {
  const band = topBand(scale);
  const border = state.clientX - state.x;
  assert.ok(border > 0, `${state.title}: a resize border (${border})`);
  assert.deepEqual({
    client: [state.clientWidth, state.clientHeight],
    above: state.clientY - state.y,
    border: [state.width - state.clientWidth - border, state.height - state.clientHeight],
  }, {
    client: [Math.round(width * scale), Math.round(height * scale) + band],
    above: 0,
    border: [border, border],
  }, `${state.title} at ${scale * 100} %`);
  return { x: state.clientX, y: state.clientY + band, border, band };
}

// Windows' side of the display: Wine's top-level windows as X sees them.
export async function xWindow(env, title) {
  const { stdout } = await run('xwininfo', ['-root', '-tree'], { env });
  for (const line of stdout.split('\n')) {
    const found = /^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+/.exec(line);
    if (found && found[2] === title) {
      const id = found[1];
      const geometry = await run('xdotool', ['getwindowgeometry', '--shell', id], { env });
      const values = Object.fromEntries(geometry.stdout.trim().split('\n').map((l) => l.split('=')));
      const mapped = (await run('xwininfo', ['-id', id], { env })).stdout.includes('IsViewable');
      return { id, x: +values.X, y: +values.Y, width: +values.WIDTH, height: +values.HEIGHT, mapped };
    }
  }
  return null;
}

export async function xdotool(env, ...args) {
  await run('xdotool', args.map(String), { env });
}

// The Windows clipboard: Wine offers it to X as the CLIPBOARD selection.
export async function clipboardText(env) {
  const { stdout } = await run('xclip', ['-selection', 'clipboard', '-o', '-t', 'UTF8_STRING'], {
    env, timeout: 5000,
  });
  return stdout;
}

/** The processes of a browser: its renderers, found through their parents. */
export function renderersOf(browserPid) {
  const parents = new Map();
  const lines = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(+entry, +stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      lines.set(+entry, readFileSync(`/proc/${entry}/cmdline`, 'utf8'));
    } catch {
      // gone meanwhile
    }
  }
  const descends = (pid) => {
    for (let p = parents.get(pid); p; p = parents.get(p)) if (p === browserPid) return true;
    return false;
  };
  return [...lines].filter(([pid, line]) => line.includes('--type=renderer') && descends(pid)).map(([pid]) => pid);
}

/**
 * One Tamber.exe under Wine on `display`, its views shown by a broker of its
 * own. When `fresh`, `work` is emptied first and the program's data folder in
 * the prefix is removed, so it starts without a stored session.
 */
export async function startTamber({ prefix, work, winBuild, display, servicePort, fresh = true, onBrowser = () => {} }) {
  if (fresh) rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  copyFileSync(path.join(winBuild, 'shell', 'platform', 'win32', 'Tamber.exe'), path.join(work, 'Tamber.exe'));
  copyFileSync(path.join(winBuild, 'standin', 'WebView2Loader.dll'), path.join(work, 'WebView2Loader.dll'));
  const users = path.join(prefix, 'drive_c', 'users');
  if (fresh && existsSync(users)) {
    for (const user of readdirSync(users)) {
      rmSync(path.join(users, user, 'AppData', 'Local', 'app.tamber.widget'), { recursive: true, force: true });
    }
  }
  copyFileSync(path.join(winBuild, 'standin', 'tamber_window_state.exe'), path.join(work, 'tamber_window_state.exe'));
  const browsers = [];
  const pageLog = path.join(work, 'page-log.jsonl');
  const broker = new Broker({
    profile: path.join(work, 'profile'),
    pageLog,
    onBrowser: (browser) => {
      browsers.push(browser);
      onBrowser(browser);
    },
    log: (text) => process.stderr.write(`broker: ${text}\n`),
  });
  const port = await broker.listen();
  const env = {
    ...display.env,
    WINEPREFIX: prefix,
    WINEDEBUG: '-all',
    WINEDLLOVERRIDES: 'mscoree,mshtml=',
    TAMBER_STANDIN_BROKER: String(port),
    TAMBER_STANDIN_TRANSCRIPT: `Z:${path.join(work, 'transcript.jsonl').replaceAll('/', '\\')}`,
  };
  const wine = process.env.TAMBER_WINE || '/usr/lib/wine/wine64';
  const child = spawn(wine, [path.join(work, 'Tamber.exe'), '--local-test', String(servicePort)], {
    cwd: work, env, stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  let status;
  exited.then((value) => { status = value; });

  const session = {
    broker,
    browsers,
    pageLog,
    env,
    get stderr() { return stderr; },
    get status() { return status; },
    exited,
    cdp: null,
    /** The newest browser's pages over DevTools; reconnects after a restart. */
    async connect() {
      const newest = await waitFor('a browser', () => browsers.at(-1));
      if (this.cdp?.endpoint !== newest.endpoint || !this.cdp.browser.isConnected()) {
        await this.cdp?.browser.close().catch(() => {});
        this.cdp = { endpoint: newest.endpoint, browser: await chromium.connectOverCDP(newest.endpoint) };
      }
      return this.cdp.browser;
    },
    /** The page of the main window (peer null) or of the widget for `peer`. */
    async page(peer = null, { timeout = 30000 } = {}) {
      return waitFor(`the page of ${peer ?? 'the main window'}`, async () => {
        const browser = await this.connect();
        let dead = false;
        for (const context of browser.contexts()) {
          for (const page of context.pages()) {
            if (!page.url().startsWith(PAGE_URL)) continue;
            const own = await page.evaluate(() => window.__TAMBER_PEER__ ?? null).catch(() => undefined);
            if (own === peer) return page;
            dead ||= own === undefined;
          }
        }
        // A page whose renderer died stays dead to this client: look afresh.
        if (dead) {
          await this.cdp.browser.close().catch(() => {});
          this.cdp = null;
        }
        return null;
      }, { timeout });
    },
    /** A window as Windows sees it ({title, visible, iconic, topmost, x, y, width, height}), or null. */
    async windowState(title) {
      const { stdout } = await run(wine, [path.join(work, 'tamber_window_state.exe')], { cwd: work, env });
      const windows = stdout.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line));
      return windows.find((w) => w.title === title) ?? null;
    },
    pageLogEntries() {
      if (!existsSync(pageLog)) return [];
      return readFileSync(pageLog, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
    },
    async stop() {
      if (status === undefined) child.kill('SIGKILL');
      await run(process.env.TAMBER_WINESERVER || '/usr/lib/wine/wineserver', ['-k'], { env }).catch(() => {});
      // Wine's own background programs inherit the pipe; it is not ours to wait on.
      child.stderr.destroy();
      await this.cdp?.browser.close().catch(() => {});
      await broker.close();
    },
  };
  return session;
}
