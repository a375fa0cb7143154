// A small DevTools protocol client over the pipe Chromium opens with
// --remote-debugging-pipe: messages are JSON texts ended by a NUL byte. The
// same browser also listens on a loopback port, so tests and people can look
// at its pages with any DevTools client while the broker drives them.
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { createInterface } from 'node:readline';

export const CHROMIUM = process.env.TAMBER_CHROMIUM || '/usr/bin/chromium-headless-shell';

export class Browser extends EventEmitter {
  static async launch({ profile, args = [] }) {
    const child = spawn(CHROMIUM, [
      '--remote-debugging-pipe',
      '--remote-debugging-address=127.0.0.1',
      '--remote-debugging-port=0',
      `--user-data-dir=${profile}`,
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--no-default-browser-check',
      ...args,
      'about:blank',
    ], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    const browser = new Browser(child);
    browser.endpoint = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('Chromium did not open its DevTools port within 20 s')), 20000);
      const lines = createInterface({ input: child.stderr });
      lines.on('line', (line) => {
        const found = /DevTools listening on (ws:\/\/\S+)/.exec(line);
        if (found) {
          clearTimeout(timer);
          resolve(found[1]);
        }
      });
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`Chromium exited at start (${code ?? signal})`));
      });
    });
    const version = await browser.send('Browser.getVersion');
    browser.version = version.product;
    return browser;
  }

  constructor(child) {
    super();
    this.child = child;
    this.pid = child.pid;
    this.alive = true;
    this.nextId = 1;
    this.waiting = new Map();
    this.input = child.stdio[3];
    let buffer = Buffer.alloc(0);
    child.stdio[4].on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (let end = buffer.indexOf(0); end >= 0; end = buffer.indexOf(0)) {
        const text = buffer.subarray(0, end).toString('utf8');
        buffer = buffer.subarray(end + 1);
        this.receive(JSON.parse(text));
      }
    });
    // Writes into a pipe whose reader died fail; the exit below says why.
    this.input.on('error', () => {});
    child.once('exit', (code, signal) => {
      this.alive = false;
      // The browser's helpers may still hold the pipes; they are not ours to wait on.
      for (const stream of child.stdio) stream?.destroy();
      for (const { reject } of this.waiting.values()) reject(new Error('the browser is gone'));
      this.waiting.clear();
      this.emit('exit', { code, signal });
    });
  }

  receive(message) {
    if (message.id !== undefined) {
      const call = this.waiting.get(message.id);
      if (!call) return;
      this.waiting.delete(message.id);
      if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result);
      return;
    }
    this.emit('event', message);
  }

  send(method, params = {}, sessionId = undefined) {
    if (!this.alive) return Promise.reject(new Error('the browser is gone'));
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, method });
      this.input.write(JSON.stringify(message) + '\0');
    });
  }

  kill(signal = 'SIGKILL') {
    if (this.alive) this.child.kill(signal);
  }
}
