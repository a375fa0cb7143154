// The page bridge as each platform's build puts it together (the real
// embedding step), run against a stand-in for that platform's message
// channel. The Win32 one runs nowhere else here: its web view cannot.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { webcrypto } from 'node:crypto';

const root = path.resolve(import.meta.dirname, '../..');
const cmake = process.env.TAMBER_CMAKE || 'cmake';

function joinedBridge(platform) {
  const dir = mkdtempSync(path.join(tmpdir(), 'tamber-bridge-'));
  try {
    const header = path.join(dir, 'bridge_js.h');
    execFileSync(cmake, [
      `-DINPUT=${root}/shell/platform/${platform}/bridge.js`,
      `-DINSERT=${root}/shell/core/bridge_core.js`,
      `-DOUTPUT=${header}`, '-DNAME=kBridgeJs',
      '-P', `${root}/shell/platform/gtk/embed_text.cmake`]);
    const text = readFileSync(header, 'utf8');
    const open = 'R"tamber_embed(';
    return text.slice(text.indexOf(open) + open.length, text.lastIndexOf(')tamber_embed"'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const scripts = { gtk: joinedBridge('gtk'), win32: joinedBridge('win32') };

// A page global of its own, with the platform's channel when `channel` is given.
function page(platform, channel) {
  const global = { crypto: webcrypto };
  global.window = global;
  global.top = global;
  if (channel && platform === 'gtk') global.webkit = { messageHandlers: { tamber: channel } };
  if (channel && platform === 'win32') global.chrome = { webview: channel };
  vm.createContext(global);
  const run = () => vm.runInContext(
    platform === 'gtk' ? `(${scripts.gtk})("the-token")` : scripts.win32, global);
  run();
  return { global, run };
}

// WebKit's handler answers each message with a promise of its own.
function gtkChannel() {
  const sent = [];
  return {
    sent,
    postMessage(message) {
      return new Promise((resolve, reject) => sent.push({ message, resolve, reject }));
    },
  };
}

// WebView2's channel: messages out, the shell's replies as events.
function win32Channel() {
  const sent = [];
  const listeners = [];
  return {
    sent,
    failNext: null,
    postMessage(message) {
      if (this.failNext) throw this.failNext;
      sent.push(message);
    },
    addEventListener(type, listener) {
      if (type === 'message') listeners.push(listener);
    },
    reply(data) {
      for (const listener of listeners) listener({ data });
    },
  };
}

async function outcome(promise) {
  try {
    return { value: await promise };
  } catch (error) {
    return { error };
  }
}

const platforms = {
  gtk: {
    channel: gtkChannel,
    sent: (channel) => channel.sent.map((s) => s.message),
    answer: (channel, i, ok, error) =>
      (ok ? channel.sent[i].resolve('anything') : channel.sent[i].reject(new Error(error))),
  },
  win32: {
    channel: win32Channel,
    sent: (channel) => channel.sent,
    answer: (channel, i, ok, error) => channel.reply({ id: channel.sent[i].id, ok, error }),
  },
};

for (const [name, platform] of Object.entries(platforms)) {
  test(`${name}: a call carries the command and its arguments as JSON text and fulfils with null`, async () => {
    const channel = platform.channel();
    const { global } = page(name, channel);
    const calls = [
      global.__SHELL__.core.invoke('copy_text', { text: 'привет' }),
      global.__SHELL__.core.invoke('set_always_on_top'),
      global.__SHELL__.core.invoke('open_peer', () => 1),
    ];
    const sent = platform.sent(channel);
    assert.deepEqual(sent.map((m) => [m.cmd, m.args]), [
      ['copy_text', '{"text":"привет"}'],
      ['set_always_on_top', '{}'],
      ['open_peer', 'null'],
    ]);
    if (name === 'gtk') assert.ok(sent.every((m) => m.token === 'the-token'));
    if (name === 'win32') assert.equal(new Set(sent.map((m) => m.id)).size, 3);
    sent.forEach((_, i) => platform.answer(channel, i, true));
    for (const call of calls) assert.deepEqual(await outcome(call), { value: null });
  });

  test(`${name}: a refused call rejects with the shell's text itself`, async () => {
    const channel = platform.channel();
    const { global } = page(name, channel);
    const call = global.__SHELL__.core.invoke('open_peer', { peer: 'x' });
    platform.answer(channel, 0, false, 'invalid_peer');
    assert.deepEqual(await outcome(call), { error: 'invalid_peer' });
  });

  test(`${name}: arguments that cannot be sent reject before anything goes out`, async () => {
    const channel = platform.channel();
    const { global } = page(name, channel);
    const cyclic = {};
    cyclic.self = cyclic;
    const { error } = await outcome(global.__SHELL__.core.invoke('copy_text', cyclic));
    assert.equal(typeof error, 'string');
    assert.match(error, /circular/i);
    assert.deepEqual(platform.sent(channel), []);
  });

  test(`${name}: __SHELL__ cannot be replaced, and the shared part leaves no names behind`, () => {
    const channel = platform.channel();
    const { global, run } = page(name, channel);
    const first = global.__SHELL__;
    const descriptor = Object.getOwnPropertyDescriptor(global, '__SHELL__');
    assert.deepEqual([descriptor.writable, descriptor.configurable, descriptor.enumerable],
      [false, false, false]);
    assert.ok(Object.isFrozen(first) && Object.isFrozen(first.core));
    run();
    assert.equal(global.__SHELL__, first, 'a second run keeps the first bridge');
    for (const local of ['toText', 'encodeArgs', 'defineShell', 'post']) {
      assert.equal(local in global, false, local);
    }
  });

  test(`${name}: without the platform's channel there is no __SHELL__`, () => {
    const { global } = page(name, null);
    assert.equal('__SHELL__' in global, false);
  });
}

test('win32: only an answer to a call still waiting is taken, and only once', async () => {
  const channel = win32Channel();
  const { global } = page('win32', channel);
  const call = global.__SHELL__.core.invoke('copy_text', { text: 'a' });
  const id = channel.sent[0].id;
  channel.reply(null);
  channel.reply('text');
  channel.reply({ id: `${id}0`, ok: true });
  channel.reply({ id: 1, ok: true });
  channel.reply({ id, ok: false, error: 42 });
  channel.reply({ id, ok: true });
  assert.deepEqual(await outcome(call), { error: '42' });
});

test('win32: a message the channel will not take rejects with its text', async () => {
  const channel = win32Channel();
  const { global } = page('win32', channel);
  channel.failNext = new Error('the view is closed');
  const call = global.__SHELL__.core.invoke('copy_text', { text: 'a' });
  assert.deepEqual(await outcome(call), { error: 'the view is closed' });
  // Its id is no longer waiting: a late answer to it is dropped.
  channel.failNext = null;
  const next = global.__SHELL__.core.invoke('copy_text', { text: 'b' });
  const [lost] = channel.sent[0].id.match(/^[0-9a-f]+-/);
  channel.reply({ id: `${lost}1`, ok: false, error: 'late' });
  assert.equal(channel.sent[0].id, `${lost}2`);
  channel.reply({ id: channel.sent[0].id, ok: true });
  assert.deepEqual(await outcome(next), { value: null });
});

// The view posts each answer to the document it shows when the answer comes.
test('win32: after a reload, a late answer to the page before settles no call of the new one', async () => {
  const before = win32Channel();
  const { global: old } = page('win32', before);
  old.__SHELL__.core.invoke('open_peer', { peer: 'x' });
  const after = win32Channel();
  const { global: reloaded } = page('win32', after);
  const call = reloaded.__SHELL__.core.invoke('minimize');
  after.reply({ id: before.sent[0].id, ok: false, error: 'invalid_peer' });
  after.reply({ id: after.sent[0].id, ok: true });
  assert.deepEqual(await outcome(call), { value: null });
  assert.notEqual(after.sent[0].id, before.sent[0].id);
});

// The Win32 host adds each of its scripts inside this guard (the view runs
// added scripts in sub-frames too); put together here as the host does.
function topFrameOnly(script) {
  const guard = readFileSync(path.join(root, 'shell/platform/win32/top_frame_only.js'), 'utf8');
  const marker = guard.indexOf('// @script');
  const line = guard.lastIndexOf('\n', marker) + 1;
  const after = guard.indexOf('\n', marker) + 1;
  return `${guard.slice(0, line)}${script}\n${guard.slice(after)}`;
}

test('win32: the bridge and the window\'s globals reach the top-level document and no sub-frame', () => {
  const init = 'if (location.origin === "http://tamber.localhost") { '
    + 'window.__TAMBER_API__ = "http://127.0.0.1:8080"; window.__TAMBER_PEER__ = null; }';
  const documents = { top: null, frame: null };
  for (const kind of Object.keys(documents)) {
    const global = { crypto: webcrypto, chrome: { webview: win32Channel() },
      location: { origin: 'http://tamber.localhost' } };
    global.window = global;
    global.top = kind === 'top' ? global : { name: 'the window\'s page' };
    vm.createContext(global);
    vm.runInContext(topFrameOnly(scripts.win32), global);
    vm.runInContext(topFrameOnly(init), global);
    documents[kind] = global;
  }
  assert.equal(typeof documents.top.__SHELL__.core.invoke, 'function');
  assert.equal(documents.top.__TAMBER_API__, 'http://127.0.0.1:8080');
  assert.equal(documents.top.__TAMBER_PEER__, null);
  for (const name of ['__SHELL__', '__TAMBER_API__', '__TAMBER_PEER__']) {
    assert.equal(name in documents.frame, false, name);
  }
});
