// The page checked against a model of what it must never do, over random
// sequences of what users and the network do: two tabs of one origin, a
// desktop main window and a friend, all talking to a real room service
// through a proxy that can hold back, fail or cut each answer.
//
// TAMBER_MODEL_SEED, TAMBER_MODEL_STEPS (commands in all) and
// TAMBER_MODEL_PATH (from a failure's report) replay a run;
// bench/page/model.sh runs long ones.
import { after, before, test } from 'node:test';
import fc from 'fast-check';
import { holdShell, launchBrowser, releaseShell, startService } from './harness.js';
import { startFaultProxy } from './fixtures/fault_proxy.js';
import {
  TABS, closeWorld, endMembership, friendInvite, friendSaves, isLive, openWorld, reloadTab, settle, snapshot, tick,
} from './fixtures/page_world.js';

const SEED = Number(process.env.TAMBER_MODEL_SEED ?? 3401);
const STEPS = Number(process.env.TAMBER_MODEL_STEPS ?? 60);
const PER_RUN = 20;
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64');

let service;
let proxy;
let browser;

before(async () => {
  service = await startService();
  proxy = await startFaultProxy(service.url);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await proxy?.stop();
  await service?.stop();
});

// ---------------------------------------------------------------------------
// The model: what the test knows that the page must agree with.

function newModel() {
  const tabs = {};
  for (const name of TABS) tabs[name] = { touched: false, opened: {}, enrolJoin: null };
  return { tabs };
}

// ---------------------------------------------------------------------------
// Acting on a tab the way a user does; a control that is not there to be
// used now (hidden, disabled, behind a modal dialog) is simply not used.

async function usable(page, selector) {
  return page.evaluate((sel) => {
    const node = document.querySelector(sel);
    if (!node || !node.checkVisibility() || node.disabled) return false;
    const modal = [...document.querySelectorAll('dialog')].find((d) => d.open);
    return !modal || modal.contains(node);
  }, selector);
}

async function press(world, model, name, selector) {
  const { page } = world.tabs[name];
  if (!(await usable(page, selector))) return false;
  await page.locator(selector).click({ timeout: 5000 });
  model.tabs[name].touched = true;
  return true;
}

const DIALOG_BUTTONS = { edit: '#members .self button', invite: '#invite', leave: '#leave' };

// ---------------------------------------------------------------------------
// Commands: one user or network step each.

const command = (label, run) => ({ check: () => true, run, toString: () => label });

const enrol = (name, how) => command(`${name}: ${how}`, async (model, world) => {
  const { page } = world.tabs[name];
  if (!(await usable(page, '#enroll-button'))) return;
  await page.fill('#enroll input[name=name]', `Гость ${name}`);
  if (how === 'create') {
    await press(world, model, name, '#create-mode');
  } else if (how === 'join by link' && world.tabs[name].kind === 'browser') {
    const code = await friendInvite(world);
    await page.evaluate((value) => { location.hash = `#join=${value}`; }, code);
    await page.waitForFunction(() => document.getElementById('join-mode').getAttribute('aria-pressed') === 'true');
  } else {
    await press(world, model, name, '#join-mode');
    await page.fill('#enroll input[name=invite]', await friendInvite(world));
  }
  model.tabs[name].enrolJoin = how !== 'create';
  await press(world, model, name, '#enroll-button');
});

const linkArrives = (name) => command(`${name}: a #join= link arrives`, async (model, world) => {
  const code = await friendInvite(world);
  await world.tabs[name].page.evaluate((value) => { location.hash = `#join=${value}`; }, code);
});

const openDialog = (name, which) => command(`${name}: open ${which}`, async (model, world) => {
  const { token } = await snapshot(world, name);
  if (await press(world, model, name, DIALOG_BUTTONS[which])) model.tabs[name].opened[which] = token;
});

const closeDialog = (name, how) => command(`${name}: close dialog by ${how}`, async (model, world) => {
  const { page } = world.tabs[name];
  const open = (await snapshot(world, name)).dialogs[0];
  if (!open) return;
  if (how === 'Escape') {
    await page.keyboard.press('Escape');
    model.tabs[name].touched = true;
  } else {
    await press(world, model, name, `#${open} [data-dismiss]`);
  }
});

const saveStatus = (name, photo) => command(`${name}: save status${photo ? ' with photo' : ''}`, async (model, world) => {
  const { page } = world.tabs[name];
  if (!(await usable(page, '#edit button[type=submit]'))) return;
  await page.fill('#edit textarea[name=text]', `Слово ${Math.random().toString(36).slice(2, 6)}`);
  if (photo) {
    await page.setInputFiles('#photo-upload', { name: 'dot.png', mimeType: 'image/png', buffer: PNG });
    await page.waitForFunction(() => !document.querySelector('#edit button[type=submit]').disabled);
  }
  await press(world, model, name, '#edit button[type=submit]');
});

const copyLink = (name) => command(`${name}: copy`, (model, world) => press(world, model, name, '#copy-invite'));
const confirmLeave = (name) => command(`${name}: leave`, (model, world) => press(world, model, name, '#confirm-leave'));

const widget = (hold) => command(`D: Виджет${hold ? ' (shell slow)' : ''}`, async (model, world) => {
  const { page } = world.tabs.D;
  if (hold) await holdShell(page, 'open_peer');
  if (!(await press(world, model, 'D', '#members article:not(.self) button'))) await releaseShell(page, 'open_peer');
});
const shellAnswers = () => command('D: the shell answers', (model, world) => releaseShell(world.tabs.D.page, 'open_peer'));
const pin = () => command('D: pin', (model, world) => press(world, model, 'D', '#pin'));

const fault = (kind, how) => command(`network: next ${kind} ${how}`, (model, world) => { world.proxy.plan(kind, how); });
const release = (how) => command(`network: held answers ${how === 'drop' ? 'cut off' : 'arrive'}`,
  (model, world) => { world.proxy.release(how); });
const clock = () => command('clock: one poll period on', (model, world) => tick(world));
const reload = (name) => command(`${name}: reload`, async (model, world) => {
  await reloadTab(world, name);
  model.tabs[name] = { touched: false, opened: {}, enrolJoin: null };
});
const kick = (name) => command(`service: ends ${name}'s membership`, async (model, world) => {
  const { token } = await snapshot(world, name);
  if (token) await endMembership(world, token);
});
const friendWrites = () => command('friend: saves her status', (model, world) => friendSaves(world, 'Я тут'));

const tab = fc.constantFrom(...TABS);
const browserTab = fc.constantFrom('A1', 'A2');
const commands = [
  fc.tuple(tab, fc.constantFrom('create', 'join by link', 'join by code')).map(([n, how]) => enrol(n, how)),
  browserTab.map(linkArrives),
  fc.tuple(tab, fc.constantFrom('edit', 'invite', 'leave')).map(([n, which]) => openDialog(n, which)),
  fc.tuple(tab, fc.constantFrom('Escape', 'close button')).map(([n, how]) => closeDialog(n, how)),
  fc.tuple(tab, fc.boolean()).map(([n, photo]) => saveStatus(n, photo)),
  tab.map(copyLink),
  tab.map(confirmLeave),
  fc.boolean().map(widget),
  fc.constant(shellAnswers()),
  fc.constant(pin()),
  fc.tuple(fc.constantFrom('poll', 'enroll', 'invite', 'profile', 'leave'), fc.constantFrom('hold', '500', '404', 'drop'))
    .map(([kind, how]) => fault(kind, how)),
  fc.constantFrom('deliver', 'drop').map(release),
  fc.constant(clock()),
  tab.map(reload),
  tab.map(kick),
  fc.constant(friendWrites()),
];

// ---------------------------------------------------------------------------
// Invariants, checked once every tab has settled after each step. Each says
// what went wrong, or nothing.

const heldSession = (snaps, name) => snaps[name].token;
const idle = (world, snaps, name) => world.tabs[name].pendingCalls() === 0 && snaps[name].bridgeHeld === 0;

const invariants = {
  'no open dialog belongs to a session other than the one held'(model, world, snaps, name) {
    for (const dialog of snaps[name].dialogs) {
      const which = dialog.replace('-dialog', '');
      if (model.tabs[name].opened[which] !== heldSession(snaps, name)) return `${dialog} is open over another session`;
    }
    return null;
  },
  'every request carries the token of the view that sent it'(model, world, snaps, name) {
    const tabState = world.tabs[name];
    const opened = model.tabs[name].opened;
    for (const call of tabState.calls.splice(0)) {
      if (call.kind === 'profile' && call.token !== opened.edit) return 'a status save went out with another token';
      if (call.kind === 'invite' && call.token !== opened.invite) return 'an invite was asked with another token';
      if (call.kind === 'leave' && call.token !== opened.leave && !tabState.issued.has(call.token)) {
        return 'a leave went out with another token';
      }
    }
    return null;
  },
  'after a user action settles, focus is on a control of the view'(model, world, snaps, name) {
    if (!model.tabs[name].touched || !idle(world, snaps, name)) return null;
    const { focus } = snaps[name];
    return focus.visible ? null : `focus is on ${focus.body ? 'the body' : `a hidden ${focus.what}`}`;
  },
  async 'no membership is held by no one'(model, world, snaps) {
    const held = new Set(TABS.map((name) => snaps[name].token));
    for (const name of TABS) {
      for (const token of world.tabs[name].issued) {
        if (held.has(token) || world.ended.has(token) || world.proxy.leaves.includes(token)) continue;
        if (await isLive(world, token)) return `a membership ${name} was given is held by no tab`;
      }
    }
    return null;
  },
  'each tab shows the stored session'(model, world, snaps, name) {
    const snap = snaps[name];
    if (!snap.token) return snap.view === 'welcome' ? null : `the ${snap.view} view shows without a session`;
    if (snap.view !== 'room') return `the ${snap.view} view shows with a session`;
    if (snap.shownTitle !== snap.storedTitle || snap.shownCount !== snap.storedCount) return 'the room shown is not the one stored';
    return null;
  },
  'every control is enabled exactly when no request of its own is pending'(model, world, snaps, name) {
    const { controls, joinMode } = snaps[name];
    if (world.tabs[name].pendingKinds().has('enroll')) {
      if (controls.enroll.some((disabled) => !disabled)) return 'the welcome form can be used while enrolling';
      if (joinMode !== model.tabs[name].enrolJoin) return 'the mode changed while enrolling';
      return null;
    }
    if (!idle(world, snaps, name)) {
      if (snaps[name].bridgeHeld > 0 && !snaps[name].pendingPeerDisabled) return '"Виджет" can be pressed again while open';
      return null;
    }
    const stuck = Object.entries(controls).find(([, value]) => value.some(Boolean));
    if (stuck) return `${stuck[0]} has a disabled control with nothing pending`;
    if (snaps[name].inviteDisabled !== (snaps[name].storedCount ?? 0) >= 8) return 'the invite button does not follow the member count';
    return null;
  },
  'no timer or listener grows over a run'(model, world, snaps, name) {
    if (snaps[name].listeners > world.tabs[name].listenersAtStart) return `${snaps[name].listeners} listeners`;
    return snaps[name].timers > 3 ? `${snaps[name].timers} timers pending` : null;
  },
};

async function checkInvariants(model, world) {
  await settle(world);
  const snaps = {};
  for (const name of TABS) snaps[name] = await snapshot(world, name);
  for (const [rule, check] of Object.entries(invariants)) {
    for (const name of TABS) {
      const broken = await check(model, world, snaps, name);
      if (broken) throw new Error(`${name}: ${rule}: ${broken}`);
    }
  }
}

// ---------------------------------------------------------------------------
// Runs

const checked = (cmd) => ({
  check: cmd.check,
  toString: cmd.toString,
  async run(model, world) {
    await cmd.run(model, world);
    await checkInvariants(model, world);
  },
});

test('the page keeps its promises over random steps of users and the network', { timeout: 30 * 60 * 1000 }, async () => {
  const path = process.env.TAMBER_MODEL_PATH;
  await fc.assert(
    fc.asyncProperty(fc.commands(commands.map((arb) => arb.map(checked)), { maxCommands: PER_RUN }), async (steps) => {
      proxy.reset();
      const world = await openWorld(browser, service, proxy);
      try {
        await fc.asyncModelRun(() => ({ model: newModel(), real: world }), steps);
      } finally {
        await closeWorld(world);
      }
    }),
    { seed: SEED, numRuns: Math.max(1, Math.ceil(STEPS / PER_RUN)), ...(path ? { path } : {}), endOnFailure: false },
  );
});
