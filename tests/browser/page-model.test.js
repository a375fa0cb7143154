// The page checked against a model of what it must never do, over random
// sequences of what users and the network do: two tabs of one origin, a
// desktop main window and a friend, all talking to a real room service
// through a proxy that can hold back, fail or cut each answer.
//
// TAMBER_MODEL_SEED, TAMBER_MODEL_STEPS (steps taken in all),
// TAMBER_MODEL_PATH and TAMBER_MODEL_REPLAY (the path and the replayPath of
// a failure's report) replay a run;
// bench/page/model.sh runs long ones.
import { after, before, test } from 'node:test';
import fc from 'fast-check';
import { holdShell, launchBrowser, releaseShell, startService } from './harness.js';
import { startFaultProxy } from './fixtures/fault_proxy.js';
import {
  TABS, closeWorld, endMembership, followShell, friendInvite, friendSaves, isLive, openWorld, reloadTab, settle, snapshot,
  tick, widgetSnapshot,
} from './fixtures/page_world.js';

const SEED = Number(process.env.TAMBER_MODEL_SEED ?? 3401);
const STEPS = Number(process.env.TAMBER_MODEL_STEPS ?? 60);
const PER_RUN = 60;
const TRACE = process.env.TAMBER_MODEL_TRACE === '1';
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
// The model: what each tab showed once the last step settled (so a step is
// offered only where a user or the network could take it), and what the test
// knows that the page must agree with: the session each dialog was opened
// for, the mode an enrolment was sent in, which tabs a user has touched.

async function newModel(world) {
  const model = { tabs: {}, seen: {}, held: 0, stalled: false };
  for (const name of TABS) model.tabs[name] = freshTab();
  await look(model, world);
  return model;
}

function freshTab() {
  return { touched: false, opened: {}, enrolJoin: null };
}

async function look(model, world) {
  await settle(world);
  await followShell(world);
  await settle(world);
  for (const name of TABS) model.seen[name] = await snapshot(world, name);
  model.widget = await widgetSnapshot(world);
  model.held = world.proxy.held;
}

const showing = (model, name, view) => model.seen[name].view === view && model.seen[name].dialogs.length === 0;
const inDialog = (model, name, dialog) => model.seen[name].dialogs.includes(`${dialog}-dialog`);

// ---------------------------------------------------------------------------
// Acting on a tab the way a user does; a control that is not there to be
// used now (hidden, disabled, behind a modal dialog) is not used.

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
  await page.locator(selector).first().click({ timeout: 5000 });
  model.tabs[name].touched = true;
  return true;
}

const DIALOG_BUTTONS = { edit: '#members .self button', invite: '#invite', leave: '#leave' };

// ---------------------------------------------------------------------------
// Commands: one user or network step each, offered when `when` holds.

const command = (label, when, run) => ({ check: when, run, toString: () => label });
const always = () => true;

const enrol = (name, how) => command(`${name}: ${how}`, (m) => showing(m, name, 'welcome'), async (model, world) => {
  const { page } = world.tabs[name];
  if (!(await usable(page, '#enroll-button'))) return;
  await page.fill('#enroll input[name=name]', `Гость ${name}`);
  if (how === 'create') {
    await press(world, model, name, '#create-mode');
  } else if (how === 'join by link' && world.tabs[name].kind === 'browser') {
    await page.evaluate((code) => { location.hash = `#join=${code}`; }, await friendInvite(world));
    await page.waitForFunction(() => document.getElementById('join-mode').getAttribute('aria-pressed') === 'true');
  } else {
    await press(world, model, name, '#join-mode');
    await page.fill('#enroll input[name=invite]', await friendInvite(world));
  }
  model.tabs[name].enrolJoin = how !== 'create';
  await press(world, model, name, '#enroll-button');
});

const linkArrives = (name) => command(`${name}: a #join= link arrives`, always, async (model, world) => {
  await world.tabs[name].page.evaluate((code) => { location.hash = `#join=${code}`; }, await friendInvite(world));
});

const openDialog = (name, which) => command(`${name}: open ${which}`, (m) => showing(m, name, 'room'), async (model, world) => {
  const { token } = model.seen[name];
  if (await press(world, model, name, DIALOG_BUTTONS[which])) model.tabs[name].opened[which] = token;
});

const closeDialog = (name, how) => command(`${name}: close dialog by ${how}`, (m) => m.seen[name].dialogs.length > 0,
  async (model, world) => {
    const open = model.seen[name].dialogs[0];
    if (how === 'close button') {
      await press(world, model, name, `#${open} [data-dismiss]`);
      return;
    }
    await world.tabs[name].page.keyboard.press('Escape');
    model.tabs[name].touched = true;
  });

const saveStatus = (name, photo) => command(`${name}: save status${photo ? ' with photo' : ''}`,
  (m) => inDialog(m, name, 'edit'), async (model, world) => {
    const { page } = world.tabs[name];
    if (!(await usable(page, '#edit button[type=submit]'))) return;
    model.saves = (model.saves ?? 0) + 1;
    await page.fill('#edit textarea[name=text]', `Слово ${model.saves}`);
    if (photo) {
      await page.setInputFiles('#photo-upload', { name: 'dot.png', mimeType: 'image/png', buffer: PNG });
      await page.waitForFunction(() => !document.querySelector('#edit button[type=submit]').disabled);
    }
    await press(world, model, name, '#edit button[type=submit]');
  });

const copyLink = (name) => command(`${name}: copy`, (m) => inDialog(m, name, 'invite'),
  (model, world) => press(world, model, name, '#copy-invite'));
const confirmLeave = (name) => command(`${name}: leave`, (m) => inDialog(m, name, 'leave'),
  (model, world) => press(world, model, name, '#confirm-leave'));

const widget = (slow) => command(`D: Виджет${slow ? ' (shell slow)' : ''}`, (m) => showing(m, 'D', 'room') && m.seen.D.shownCount > 1,
  async (model, world) => {
    const { page } = world.tabs.D;
    const hold = slow && model.seen.D.bridgeHeld === 0;
    if (hold) await holdShell(page, 'open_peer');
    if (!(await press(world, model, 'D', '#members article:not(.self) button')) && hold) await releaseShell(page, 'open_peer');
  });
const shellAnswers = () => command('D: the shell answers', (m) => m.seen.D.bridgeHeld > 0,
  (model, world) => releaseShell(world.tabs.D.page, 'open_peer'));
const pin = () => command('D: pin', always, (model, world) => press(world, model, 'D', '#pin'));
const widgetPin = () => command('widget: pin', (m) => m.widget !== null, (model, world) => world.widget.page.locator('#pin').click());
const widgetClose = () => command('widget: close', (m) => m.widget !== null,
  (model, world) => world.widget.page.locator('#close').click());

const fault = (kind, how) => command(`network: next ${kind} ${how}`, always, (model, world) => { world.proxy.plan(kind, how); });
const RELEASED = { deliver: 'arrive', reverse: 'arrive last first', drop: 'are cut off' };
const release = (how) => command(`network: held answers ${RELEASED[how]}`, (m) => m.held > 0 || m.stalled,
  (model, world) => { world.proxy.release(how); model.stalled = false; });
const stall = () => command('network: stalls (every answer held)', (m) => !m.stalled,
  (model, world) => { world.proxy.stall(); model.stalled = true; });
const clock = () => command('clock: one poll period on', always, (model, world) => tick(world));
const reload = (name) => command(`${name}: reload`, always, async (model, world) => {
  await reloadTab(world, name);
  model.tabs[name] = freshTab();
});
const kick = (name) => command(`service: ends ${name}'s membership`, (m) => m.seen[name].token !== null,
  (model, world) => endMembership(world, model.seen[name].token));
const resize = (name, width) => command(`${name}: window ${width} px wide`, always,
  (model, world) => world.tabs[name].page.setViewportSize({ width, height: 560 }));
const friendWrites = () => command('friend: saves her status', always, (model, world) => friendSaves(world, 'Я тут'));

const tab = fc.constantFrom(...TABS);
const browserTab = fc.constantFrom('A1', 'A2');
const weighted = (weight, arbitrary) => ({ weight, arbitrary });
const anyStep = fc.oneof(
  weighted(8, fc.tuple(tab, fc.constantFrom('create', 'join by link', 'join by code')).map(([n, how]) => enrol(n, how))),
  weighted(3, browserTab.map(linkArrives)),
  weighted(6, fc.tuple(tab, fc.constantFrom('edit', 'invite', 'leave')).map(([n, which]) => openDialog(n, which))),
  weighted(2, fc.tuple(tab, fc.constantFrom('Escape', 'close button')).map(([n, how]) => closeDialog(n, how))),
  weighted(3, fc.tuple(tab, fc.boolean()).map(([n, photo]) => saveStatus(n, photo))),
  weighted(2, tab.map(copyLink)),
  weighted(5, tab.map(confirmLeave)),
  weighted(2, fc.boolean().map(widget)),
  weighted(2, fc.constant(shellAnswers())),
  weighted(1, fc.constantFrom(pin(), widgetPin(), widgetClose())),
  weighted(4, fc.tuple(fc.constantFrom('poll', 'enroll', 'invite', 'profile', 'leave'), fc.constantFrom('hold', 'hold', '500', '404', 'drop'))
    .map(([kind, how]) => fault(kind, how))),
  weighted(4, fc.constant(stall())),
  weighted(4, fc.constantFrom('deliver', 'deliver', 'reverse', 'drop').map(release)),
  weighted(2, fc.constant(clock())),
  weighted(1, tab.map(reload)),
  weighted(1, tab.map(kick)),
  weighted(1, fc.constant(friendWrites())),
  weighted(1, fc.tuple(tab, fc.constantFrom(300, 392, 424, 800)).map(([n, width]) => resize(n, width))),
);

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
  'dialogs are as wide as the style says at every window size'(model, world, snaps, name) {
    const wrong = snaps[name].dialogs.length && snaps[name].dialogWidths
      .find(({ width, window }) => Math.abs(width - Math.min(window - 22, 402)) > 0.5);
    return wrong ? `a dialog is ${wrong.width} px wide in a window of ${wrong.window} px` : null;
  },
  'no timer or listener grows over a run'(model, world, snaps, name) {
    if (snaps[name].listeners > world.tabs[name].listenersAtStart) return `${snaps[name].listeners} listeners`;
    return snaps[name].timers > 3 ? `${snaps[name].timers} timers pending` : null;
  },
};

// The friend widget shows its friend's card exactly while the stored room
// has her, and otherwise says why not.
function widgetShowsFriend(widget) {
  if (!widget || widget.showsCard === widget.storedHasPeer) return null;
  return widget.storedHasPeer ? 'the friend widget does not show a friend in the room' : 'the friend widget shows a friend who is gone';
}

// And one over the whole world: a membership that the service still keeps
// is in some tab's storage, or was given up (or ended by the service).
async function orphanedMembership(world, snaps) {
  const held = new Set(TABS.map((name) => snaps[name].token));
  for (const name of TABS) {
    for (const token of world.tabs[name].issued) {
      if (held.has(token) || world.ended.has(token) || world.proxy.leaves.includes(token)) continue;
      if (await isLive(world, token)) return `no membership is held by no one: one that ${name} was given is held by no tab`;
    }
  }
  return null;
}

async function checkInvariants(model, world) {
  await look(model, world);
  const snaps = model.seen;
  for (const [rule, check] of Object.entries(invariants)) {
    for (const name of TABS) {
      const broken = check(model, world, snaps, name);
      if (broken) throw new Error(`${name}: ${rule}: ${broken}`);
    }
  }
  const widget = widgetShowsFriend(model.widget);
  if (widget) throw new Error(widget);
  const orphan = await orphanedMembership(world, snaps);
  if (orphan) throw new Error(orphan);
}

// ---------------------------------------------------------------------------
// Runs

// Steps taken before the first failure; shrinking replays are not counted,
// nor cut short by the budget.
const tally = { steps: 0, failed: false };

const withinBudget = () => tally.failed || tally.steps < STEPS;

const checked = (cmd) => ({
  check: (model) => withinBudget() && cmd.check(model),
  toString: cmd.toString,
  async run(model, world) {
    if (TRACE) process.stderr.write(`  ${cmd}\n`);
    if (!tally.failed) tally.steps += 1;
    await cmd.run(model, world);
    await checkInvariants(model, world);
  },
});

async function runSteps(steps) {
  if (!withinBudget()) return;
  proxy.reset();
  const world = await openWorld(browser, service, proxy);
  try {
    await fc.asyncModelRun(async () => ({ model: await newModel(world), real: world }), steps);
  } catch (error) {
    tally.failed = true;
    throw error;
  } finally {
    await closeWorld(world);
  }
}

test('the page keeps its promises over random steps of users and the network', {
  timeout: Math.max(30 * 60 * 1000, STEPS * 10000),
}, async (t) => {
  const path = process.env.TAMBER_MODEL_PATH;
  const replayPath = process.env.TAMBER_MODEL_REPLAY;
  const steps = fc.commands([anyStep.map(checked)], { maxCommands: PER_RUN, size: 'max', ...(replayPath ? { replayPath } : {}) });
  try {
    await fc.assert(fc.asyncProperty(steps, runSteps), {
      seed: SEED, numRuns: STEPS, ...(path ? { path } : {}),
    });
  } finally {
    t.diagnostic(`seed ${SEED}: ${tally.steps} steps ${tally.failed ? 'up to the first failure' : 'without a failure'}`);
  }
});
