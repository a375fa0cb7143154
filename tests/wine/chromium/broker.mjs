// The Linux side of the Chromium-backed stand-in runtime. Each Tamber.exe
// under Wine whose stand-in loader is told TAMBER_STANDIN_BROKER=PORT
// connects here; every view it makes becomes a page of one Debian Chromium,
// driven over the DevTools protocol. The link speaks JSON lines:
//
//   from the stand-in  {op: environment|view|script|navigate|reload|post|
//                            bounds|visible|focus|background|close|answer|
//                            permission_answer}
//                      (bounds: {width, height, scale, raw} as the controller holds them)
//   to the stand-in    {ev: hello|environment|request|message|loaded|
//                            process_failed|browser_exited|permission}
//
// The stand-in keeps the runtime's COM contract and decides what the host
// is told; the broker only carries what the browser does.
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { appendFileSync, mkdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { Browser, CHROMIUM } from './cdp_pipe.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PAGE_SCRIPT = readFileSync(path.join(here, 'webview_page.js'), 'utf8');

// What a killed renderer or browser is to the runtime.
const RENDER_EXITED = 'render_process_exited';

export class Broker {
  /**
   * profile: the browser profile used when the stand-in names no data folder.
   * pageLog: a file that gets one JSON line per console error, uncaught
   * exception and policy report of any page (what DevTools' console shows).
   * onBrowser: called with each browser launched ({endpoint, pid}).
   */
  constructor({ profile, pageLog = null, onBrowser = () => {}, log = () => {} }) {
    this.profile = profile;
    this.pageLog = pageLog;
    this.onBrowser = onBrowser;
    this.log = log;
    this.browser = null;
    this.starting = null;
    this.links = new Set();
    this.sessions = new Map();  // sessionId -> view
    // Fresh names each broker, so no page can know them in advance.
    this.binding = `__standin_post_${randomBytes(8).toString('hex')}`;
    this.entry = `__standin_entry_${randomBytes(8).toString('hex')}`;
    this.pageScript = PAGE_SCRIPT.replace('BINDING_NAME', JSON.stringify(this.binding))
      .replace('ENTRY_NAME', JSON.stringify(this.entry));
    this.version = execFileSync(CHROMIUM, ['--version'], { encoding: 'utf8' }).trim().split(/\s+/).pop();
  }

  async listen(port = 0) {
    this.server = net.createServer((socket) => this.accept(socket));
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', resolve);
    });
    return this.server.address().port;
  }

  async close() {
    this.server?.close();
    for (const link of this.links) link.socket.destroy();
    if (this.browser) {
      const browser = this.browser;
      this.browser = null;
      browser.removeAllListeners('exit');
      const gone = new Promise((resolve) => browser.child.once('exit', resolve));
      browser.kill('SIGKILL');
      if (browser.alive) await gone;
    }
  }

  // One browser for every view, as one runtime process serves one profile.
  async ensureBrowser(profile) {
    if (this.browser?.alive) return this.browser;
    if (!this.starting) {
      this.starting = (async () => {
        mkdirSync(profile, { recursive: true });
        const browser = await Browser.launch({ profile });
        browser.on('event', (message) => this.browserEvent(message));
        browser.once('exit', () => this.browserExited(browser));
        this.browser = browser;
        this.log(`browser ${browser.pid} at ${browser.endpoint}`);
        this.onBrowser({ endpoint: browser.endpoint, pid: browser.pid });
        return browser;
      })().finally(() => { this.starting = null; });
    }
    return this.starting;
  }

  browserExited(browser) {
    if (this.browser !== browser) return;
    this.browser = null;
    this.sessions.clear();
    this.log(`browser ${browser.pid} exited`);
    for (const link of this.links) {
      link.views.clear();
      link.write({ ev: 'browser_exited' });
    }
  }

  accept(socket) {
    const link = {
      socket, views: new Map(), requests: new Map(), queue: Promise.resolve(), permissions: new Map(), nextPermission: 1,
    };
    link.write = (message) => {
      if (!socket.destroyed) socket.write(JSON.stringify(message) + '\n');
    };
    this.links.add(link);
    socket.on('error', () => {});
    socket.on('close', () => {
      this.links.delete(link);
      for (const resolve of link.permissions.values()) resolve('default');
      link.permissions.clear();
      for (const view of link.views.values()) this.closeView(view);
    });
    link.write({ ev: 'hello', version: this.version });
    const lines = createInterface({ input: socket });
    lines.on('line', (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        this.log(`unreadable line from the stand-in: ${line.slice(0, 200)}`);
        return;
      }
      // Answers to paused requests go at once: a navigation in the queue
      // may be waiting on exactly this answer.
      if (message.op === 'answer') {
        this.answer(link, message).catch((error) => this.log(`answer: ${error.message}`));
        return;
      }
      if (message.op === 'permission_answer') {
        const resolve = link.permissions.get(message.req);
        link.permissions.delete(message.req);
        resolve?.(message.state);
        return;
      }
      link.queue = link.queue.then(() => this.handle(link, message))
        .catch((error) => this.log(`${message.op}: ${error.message}`));
    });
  }

  send(view, method, params = {}) {
    if (!this.browser?.alive) return Promise.reject(new Error('the browser is gone'));
    return this.browser.send(method, params, view.sessionId);
  }

  // Sent in order, not waited for: a navigation's answer may come only once
  // the stand-in has answered its requests, which follow on the same link.
  fire(view, method, params = {}) {
    this.send(view, method, params).catch((error) => this.log(`${method}: ${error.message}`));
  }

  async handle(link, message) {
    if (message.op === 'environment') {
      const profile = message.data_folder ? path.join(message.data_folder, 'EBWebView') : this.profile;
      try {
        const browser = await this.ensureBrowser(profile);
        link.write({ ev: 'environment', ok: true, endpoint: browser.endpoint });
      } catch (error) {
        this.log(`cannot start the browser: ${error.message}`);
        link.write({ ev: 'environment', ok: false });
      }
      return;
    }
    if (message.op === 'view') {
      await this.makeView(link, message.view);
      return;
    }
    const view = link.views.get(message.view);
    if (!view) return;
    switch (message.op) {
      case 'script':
        this.fire(view, 'Page.addScriptToEvaluateOnNewDocument', { source: message.text });
        break;
      case 'navigate':
        this.fire(view, 'Page.navigate', { url: message.uri });
        break;
      case 'reload':
        this.fire(view, 'Page.reload', {});
        break;
      case 'post':
        this.fire(view, 'Runtime.evaluate', {
          expression: `globalThis[${JSON.stringify(this.entry)}]?.deliver(${JSON.stringify(message.text)}, ${message.as_string === true})`,
        });
        break;
      case 'bounds': {
        // As the runtime's two bounds modes: in raw pixels (the default) the
        // page's CSS size is the bounds over the rasterization scale; in the
        // other mode the bounds are the CSS size. The scale is the page's
        // device pixel ratio either way.
        const scale = message.scale > 0 ? message.scale : 1;
        const css = (pixels) => Math.max(1, Math.round(message.raw === false ? pixels : pixels / scale));
        view.size = { width: css(message.width), height: css(message.height) };
        this.fire(view, 'Emulation.setDeviceMetricsOverride', { ...view.size, deviceScaleFactor: scale, mobile: false });
        break;
      }
      case 'visible':
        await this.setVisible(view, message.value === true);
        break;
      case 'focus':
        for (const other of link.views.values()) {
          if (other !== view) this.fire(other, 'Emulation.setFocusEmulationEnabled', { enabled: false });
        }
        this.fire(view, 'Emulation.setFocusEmulationEnabled', { enabled: true });
        this.fire(view, 'Page.bringToFront');
        break;
      case 'background':
        this.fire(view, 'Emulation.setDefaultBackgroundColorOverride', { color: message.color });
        break;
      case 'mouse': {
        const type = { down: 'mousePressed', up: 'mouseReleased', move: 'mouseMoved' }[message.type];
        const held = message.type === 'down' || (message.type === 'move' && message.held);
        this.fire(view, 'Input.dispatchMouseEvent', {
          type, x: message.x, y: message.y, button: type === 'mouseMoved' && !held ? 'none' : 'left',
          buttons: held ? 1 : 0, clickCount: type === 'mouseMoved' ? 0 : 1,
        });
        break;
      }
      case 'key':
        if (message.text) {
          this.fire(view, 'Input.insertText', { text: message.text });
        } else {
          const key = { key: message.key, code: message.key, windowsVirtualKeyCode: message.code };
          const text = message.key === 'Enter' ? '\r' : undefined;
          this.fire(view, 'Input.dispatchKeyEvent', { type: text ? 'keyDown' : 'rawKeyDown', ...key, text });
          this.fire(view, 'Input.dispatchKeyEvent', { type: 'keyUp', ...key });
        }
        break;
      case 'close':
        link.views.delete(view.index);
        this.closeView(view);
        break;
      default:
        this.log(`unknown op ${message.op}`);
    }
  }

  async makeView(link, index) {
    const browser = this.browser;
    if (!browser?.alive) {
      link.write({ ev: 'process_failed', view: index, kind: 'browser_process_exited' });
      return;
    }
    const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
    const view = { link, index, targetId, sessionId, url: 'about:blank', contexts: new Map(), hiddenScript: null };
    link.views.set(index, view);
    this.sessions.set(sessionId, view);
    // The runtime's own object first, so it is there before any added script.
    await this.send(view, 'Runtime.addBinding', { name: this.binding });
    await this.send(view, 'Page.addScriptToEvaluateOnNewDocument', { source: this.pageScript });
    await Promise.all([
      this.send(view, 'Page.enable'),
      this.send(view, 'Runtime.enable'),
      this.send(view, 'Inspector.enable'),
      this.send(view, 'Log.enable'),
      this.send(view, 'Fetch.enable', { patterns: [{ urlPattern: '*', requestStage: 'Request' }] }),
    ]);
  }

  closeView(view) {
    this.sessions.delete(view.sessionId);
    for (const [id, request] of view.link.requests) {
      if (request.view === view) view.link.requests.delete(id);
    }
    if (this.browser?.alive) {
      this.browser.send('Target.closeTarget', { targetId: view.targetId }).catch(() => {});
    }
  }

  async setVisible(view, visible) {
    // Later documents of a hidden view start hidden too.
    if (!visible && !view.hiddenScript) {
      const { identifier } = await this.send(view, 'Page.addScriptToEvaluateOnNewDocument', {
        source: `globalThis[${JSON.stringify(this.entry)}]?.setHidden(true);`,
      });
      view.hiddenScript = identifier;
    } else if (visible && view.hiddenScript) {
      this.fire(view, 'Page.removeScriptToEvaluateOnNewDocument', { identifier: view.hiddenScript });
      view.hiddenScript = null;
    }
    this.fire(view, 'Runtime.evaluate', {
      expression: `globalThis[${JSON.stringify(this.entry)}]?.setHidden(${!visible})`,
    });
  }

  // The engine asks before a page reaches loopback or the local network
  // (Local Network Access). As the runtime does, the question goes to the
  // host (its PermissionRequested event, through the stand-in) for each
  // origin a view loads, and only the host's "allow" grants it; anything
  // else leaves the page without it, as a prompt nobody answers would.
  async allowLocalNetwork(link, view, uri) {
    let origin;
    try {
      origin = new URL(uri).origin;
    } catch {
      return;
    }
    const browser = this.browser;
    if (!browser?.alive || origin === 'null') return;
    browser.allowed ??= new Set();
    if (browser.allowed.has(origin)) return;
    const req = link.nextPermission++;
    const state = await new Promise((resolve) => {
      link.permissions.set(req, resolve);
      link.write({ ev: 'permission', view: view.index, req, uri: origin });
      // A host that never answers leaves the runtime's default.
      setTimeout(() => {
        if (link.permissions.delete(req)) resolve('default');
      }, 10000);
    });
    if (state !== 'allow' || !browser.alive) return;
    browser.allowed.add(origin);
    await browser.send('Browser.grantPermissions', { origin, permissions: ['localNetworkAccess', 'loopbackNetwork'] })
      .catch((error) => this.log(`local network access: ${error.message}`));
  }

  async answer(link, message) {
    const request = link.requests.get(message.req);
    if (!request) return;
    link.requests.delete(message.req);
    const { view } = request;
    if (request.navigation && !message.cancel) await this.allowLocalNetwork(link, view, request.uri);
    if (message.cancel) {
      await this.send(view, 'Fetch.failRequest', { requestId: message.req, errorReason: 'Aborted' });
    } else if (message.response) {
      const { status, reason, headers, body } = message.response;
      const responseHeaders = [];
      for (const line of (headers || '').split('\r\n')) {
        const colon = line.indexOf(':');
        if (colon > 0) responseHeaders.push({ name: line.slice(0, colon).trim(), value: line.slice(colon + 1).trim() });
      }
      await this.send(view, 'Fetch.fulfillRequest', {
        requestId: message.req, responseCode: status, responsePhrase: reason || undefined, responseHeaders, body,
      });
    } else {
      await this.send(view, 'Fetch.continueRequest', { requestId: message.req });
    }
  }

  writePageLog(view, entry) {
    if (!this.pageLog) return;
    appendFileSync(this.pageLog, JSON.stringify({ view: view.index, url: view.url, ...entry }) + '\n');
  }

  browserEvent({ method, params, sessionId }) {
    const view = sessionId ? this.sessions.get(sessionId) : null;
    if (!view) return;
    const { link } = view;
    switch (method) {
      case 'Fetch.requestPaused': {
        const navigation = params.resourceType === 'Document' && params.frameId === view.targetId;
        link.requests.set(params.requestId, { view, navigation, uri: params.request.url });
        link.write({
          ev: 'request',
          view: view.index,
          req: params.requestId,
          uri: params.request.url + (params.request.urlFragment || ''),
          method: params.request.method,
          context: params.resourceType,
          navigation,
        });
        break;
      }
      case 'Page.frameNavigated':
        if (!params.frame.parentId) view.url = params.frame.url + (params.frame.urlFragment || '');
        break;
      case 'Page.navigatedWithinDocument':
        if (params.frameId === view.targetId) view.url = params.url;
        break;
      case 'Page.loadEventFired':
        link.write({ ev: 'loaded', view: view.index, uri: view.url });
        break;
      case 'Runtime.executionContextCreated':
        view.contexts.set(params.context.id, params.context.auxData?.frameId);
        break;
      case 'Runtime.executionContextDestroyed':
        view.contexts.delete(params.executionContextId);
        break;
      case 'Runtime.executionContextsCleared':
        view.contexts.clear();
        break;
      case 'Runtime.bindingCalled': {
        if (params.name !== this.binding) break;
        // Only the top document's messages reach the view's own event; a
        // frame's go to that frame's object, which the host does not watch.
        if (view.contexts.get(params.executionContextId) !== view.targetId) {
          this.log(`view ${view.index}: a frame's message is not the view's`);
          break;
        }
        let asString = null;
        try {
          const value = JSON.parse(params.payload);
          if (typeof value === 'string') asString = value;
        } catch {
          break;
        }
        link.write({ ev: 'message', view: view.index, source: view.url, json: params.payload, string: asString });
        break;
      }
      case 'Inspector.targetCrashed':
        view.contexts.clear();
        link.write({ ev: 'process_failed', view: view.index, kind: RENDER_EXITED });
        break;
      case 'Runtime.consoleAPICalled':
        if (params.type === 'error' || params.type === 'warning' || params.type === 'assert') {
          const text = params.args.map((arg) => arg.value ?? arg.description ?? '').join(' ');
          this.writePageLog(view, { kind: 'console', level: params.type, text });
        }
        break;
      case 'Runtime.exceptionThrown':
        this.writePageLog(view, {
          kind: 'exception',
          level: 'error',
          text: params.exceptionDetails.exception?.description ?? params.exceptionDetails.text,
        });
        break;
      case 'Log.entryAdded':
        if (params.entry.level === 'error' || params.entry.level === 'warning' || params.entry.source === 'security') {
          this.writePageLog(view, {
            kind: 'log', level: params.entry.level, source: params.entry.source, text: params.entry.text,
          });
        }
        break;
      default:
        break;
    }
  }
}

// Run as a program: node broker.mjs [--port N] [--profile DIR] [--page-log FILE]
if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const options = { port: 0, profile: null, pageLog: null };
  for (let i = 2; i < process.argv.length; i += 2) {
    const [name, value] = [process.argv[i], process.argv[i + 1]];
    if (name === '--port') options.port = Number(value);
    else if (name === '--profile') options.profile = value;
    else if (name === '--page-log') options.pageLog = value;
    else {
      console.error(`usage: broker.mjs [--port N] [--profile DIR] [--page-log FILE] (not ${name})`);
      process.exit(2);
    }
  }
  const broker = new Broker({
    profile: options.profile || path.join(process.cwd(), 'standin-profile'),
    pageLog: options.pageLog,
    onBrowser: ({ endpoint, pid }) => console.log(`browser ${pid} ${endpoint}`),
    log: (text) => console.error(`broker: ${text}`),
  });
  const port = await broker.listen(options.port);
  console.log(`listening ${port}`);
  const stop = async () => {
    await broker.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
