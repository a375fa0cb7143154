// Tamber page: the welcome form, the room with its member cards, the status
// editor and, inside the desktop program, the window controls and friend
// widgets. One module, read top to bottom: constants and state, the service
// client, the session, rendering, actions, start.

// ---------------------------------------------------------------------------
// Constants

// The build puts the configured service base here.
const DEFAULT_SERVER = '@TAMBER_DEFAULT_API_BASE@';

const POLL_MS = 2400;
const HIDDEN_POLL_MS = 6500;
const NOTICE_MS = 4000;
const REQUEST_MS = 8000;
const ROOM_LIMIT = 8;
const INVITE_CODE = /^[A-Za-z0-9_-]{32}$/;

const PHOTO_TYPES = ['image/jpeg', 'image/png', 'image/webp', 'image/gif'];
const PHOTO_MAX_BYTES = 12_000_000;
const PHOTO_SIZE = 256;
const PHOTO_FILL = '#30362a';
const PHOTO_QUALITY = 0.77;
const PHOTO_MAX_TEXT = 131072;

const errors = {
  invite_unavailable: 'Приглашение использовано, недействительно или истекло. Попроси друга отправить новую ссылку.',
  room_full: 'В комнате уже восемь человек.',
  invalid_name: 'Введи имя длиной до 28 символов.',
  invalid_title: 'Введи название комнаты длиной до 36 символов.',
  invalid_text: 'Сократи сообщение до 240 символов.',
  invalid_photo: 'Не удалось сохранить фото. Попробуй другое изображение.',
  body_too_large: 'Фото слишком большое. Попробуй другое изображение.',
  rate_limited: 'Слишком много запросов. Попробуй через минуту.',
  service_full: 'На сервере закончились места для новых комнат.',
  session_required: 'Приглашение нужно получить заново. Сессия больше недействительна.',
  network: 'Нет связи с сервером. Проверь интернет и попробуй снова.',
  server_error: 'Сервер не ответил. Попробуй ещё раз.',
};

const names = {
  here: 'На связи',
  busy: 'Занят',
  away: 'Отошёл',
  rest: 'Отдыхаю',
};

const WINDOW_FAILED = 'Не удалось изменить режим окна.';
const OTHER_WINDOW = 'Комната уже открыта в другом окне.';

// ---------------------------------------------------------------------------
// Where the page runs

const view = window.__SHELL__;
const native = Boolean(view && view.core);
const peerId = native && typeof window.__TAMBER_PEER__ === 'string' && window.__TAMBER_PEER__
  ? window.__TAMBER_PEER__
  : null;
const server = trimSlash(native
  ? (typeof window.__TAMBER_API__ === 'string' && window.__TAMBER_API__) || DEFAULT_SERVER
  : location.origin);
const sessionKey = `tamber-session:${server}`;
const pinKey = peerId ? `tamber-pin:${peerId}` : 'tamber-pin';

function trimSlash(base) {
  return base.replace(/\/+$/, '');
}

// ---------------------------------------------------------------------------
// State

// The session text this window last read from storage or wrote there.
let storedText = storageGet(sessionKey);
let session = readSession();
let room = session ? session.room : null;
let joining = false;
let photoDraft = null;
let photoBusy = false;
let photoPick = 0;
let pin = readPin();
let pinWanted = pin;
let poll = null;
let noticeTimer = null;
let requestVersion = 0;
let pollPromise = null;
let peerReady = false;
let invitePending = false;
let enrolling = false;
let arrivedInvite = null;
// The token of the membership this window itself enrolled, while it holds it.
let ownEnrolment = null;
// Members whose friend widget the shell has been asked for and not answered.
const widgetsAsked = new Set();

// ---------------------------------------------------------------------------
// Small helpers

function byId(id) {
  return document.getElementById(id);
}

function field(form, name) {
  return form.elements.namedItem(name);
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function feedback(id, text = '') {
  const line = byId(id);
  line.textContent = text;
  line.hidden = !text;
}

function storageGet(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

// Storage can be full or switched off; the page then keeps working for this
// window alone instead of stopping halfway through an action. Says whether
// the value was written.
function storageSet(key, value) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
    return true;
  } catch {
    // nothing to do: the in-memory state stays authoritative
    return false;
  }
}

// ---------------------------------------------------------------------------
// Room service client

async function api(path, { method = 'GET', body, token = session ? session.token : '' } = {}) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';

  // One signal for the whole exchange, so a body that trickles in past the
  // limit is cut off as well.
  const signal = AbortSignal.timeout(REQUEST_MS);
  let response;
  try {
    response = await fetch(`${server}/api/${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      redirect: 'error',
      cache: 'no-store',
      signal,
    });
  } catch {
    throw new Error('network');
  }
  if (response.status === 204) return null;

  let data;
  try {
    data = await response.json();
  } catch {
    throw new Error('server_error');
  }
  if (!response.ok) {
    const code = data && typeof data.error === 'string' && data.error ? data.error : 'server_error';
    throw new Error(code);
  }
  return data;
}

function message(error) {
  const code = error && error.message;
  return typeof code === 'string' && Object.hasOwn(errors, code) ? errors[code] : errors.server_error;
}

// ---------------------------------------------------------------------------
// Session

// Every member must be an object for a card to be built from it: a record
// that cannot be shown is refused like an unreadable one, or a single bad
// member would break the page at every start.
function validSession(data) {
  return Boolean(data && typeof data.token === 'string' && data.room && Array.isArray(data.room.members)
    && data.room.members.every((member) => member !== null && typeof member === 'object' && !Array.isArray(member)));
}

function readSession() {
  return parseSession(storedText);
}

function parseSession(text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  return validSession(data) ? data : null;
}

// A result is written only over the session it was asked for (base: that
// session's token, or null when none was held). Another window may have
// left, enrolled or stored a newer revision meanwhile, and its storage
// notice may not have reached this window yet; what it stored is then taken
// instead of being overwritten for every window, and save says false.
function save(result, base = session ? session.token : null) {
  if (!result || typeof result.token !== 'string' || !result.token || !validSession(result)) return true;
  if (!storageAllows(base, result.room)) {
    takeStored();
    return false;
  }
  const text = JSON.stringify(result);
  if (storageSet(sessionKey, text)) storedText = text;
  session = result;
  room = result.room;
  requestVersion += 1;
  render();
  return true;
}

function storageAllows(base, next) {
  const text = storageGet(sessionKey);
  // Unchanged since this window last read or wrote it (or storage refuses
  // writes altogether): this window's own state is the base.
  if (text === storedText && (session ? session.token : null) === base) return true;
  const current = parseSession(text);
  if (!current) return base === null;
  return current.token === base && !(next && current.room.revision > next.revision);
}

function apply(record) {
  if (!session || !room || !record || record.id !== room.id || record.revision < room.revision) return;
  save({ token: session.token, room: record });
}

function clearSession(base = session ? session.token : null) {
  if (!storageAllows(base, null)) {
    takeStored();
    return false;
  }
  if (storageSet(sessionKey, null)) storedText = null;
  session = null;
  room = null;
  requestVersion += 1;
  render();
  return true;
}

// Windows of one origin may run in separate processes, whose storage reaches
// each other a little late: two windows enrolling at the same moment can both
// find no session and both store their own, the later write replacing the
// earlier. The window whose membership was replaced that way gives it up.
function reloadSession(event) {
  if (event.storageArea !== localStorage || event.key !== sessionKey) return;
  const before = heldToken();
  takeStored();
  if (before !== null && before === ownEnrolment && heldToken() !== null && heldToken() !== before) {
    ownEnrolment = null;
    giveUp(before);
    notice(OTHER_WINDOW);
  }
}

function takeStored() {
  storedText = storageGet(sessionKey);
  session = readSession();
  room = session ? session.room : null;
  requestVersion += 1;
  render();
}

// ---------------------------------------------------------------------------
// Rendering

function render() {
  const before = document.activeElement;
  closeForeignDialogs();
  const detached = peerId !== null;
  byId('welcome').hidden = detached || room !== null;
  byId('room').hidden = detached || room === null;
  byId('peer').hidden = !detached;
  if (detached) renderPeer();
  else if (room) renderRoom();
  // A view that was switched away (a create, a join, a leave, or another
  // window's doing) took the focused control with it.
  if (before && before !== document.body && focusLost()) focusView();
}

function renderRoom() {
  byId('room-title').textContent = room.title;

  const focused = document.activeElement && document.activeElement.closest('[data-member]');
  const focusedMember = focused ? focused.dataset.member : null;

  const members = room.members;
  const own = members.filter((member) => member.id === room.me);
  const others = members.filter((member) => member.id !== room.me);
  byId('members').replaceChildren(...[...own, ...others].map((member) => card(member)));

  if (focusedMember !== null && document.activeElement === document.body) focusCard(focusedMember);

  byId('waiting').hidden = members.length > 1;
  followMemberCount();
  byId('member-count').textContent = `${members.length} / 8 в комнате`;
}

function focusCard(memberId) {
  const next = [...byId('members').children].find((node) => node.dataset.member === memberId);
  const button = next && next.querySelector('button');
  if (button) button.focus({ preventScroll: true });
}

// A control disabled while its request was out, or one that left with its
// view or dialog, leaves the keyboard focus on the body.
function focusLost() {
  const active = document.activeElement;
  return !active || active === document.body || !active.checkVisibility();
}

// Where the focus goes when the control that had it is gone: the open
// dialog's first field, else the own card in the room, else the name field
// of the welcome form.
function focusView() {
  const modal = [...document.querySelectorAll('dialog')].find((dialog) => dialog.open);
  if (modal) {
    const first = modal.querySelector('input:not([type=file]), select, textarea') ?? modal.querySelector('button');
    if (first) first.focus();
  } else if (room && !byId('room').hidden) {
    focusCard(room.me);
    if (focusLost()) byId('leave').focus();
  } else if (!byId('welcome').hidden) {
    field(byId('enroll'), 'name').focus();
  }
}

// Once a request has settled, the focus goes back to the control that sent
// it, if the user has not moved it elsewhere meanwhile.
function settleFocus(control) {
  if (!focusLost()) return;
  if (control && !control.disabled && control.checkVisibility()) control.focus();
  else focusView();
}

function renderPeer() {
  const section = byId('peer');
  const member = room ? room.members.find((each) => each.id === peerId) : undefined;
  if (member) {
    peerReady = true;
    section.replaceChildren(card(member, { alone: true }));
  } else {
    section.textContent = peerReady ? 'Друг вышел из комнаты.' : 'Ожидание карточки друга…';
  }
}

function card(member, { alone = false } = {}) {
  const own = room !== null && member.id === room.me;
  const name = String(member.name ?? '');

  const article = element('article', own ? 'member self' : 'member');
  article.dataset.member = member.id;

  const header = element('div', 'member-header');
  const box = element('div', 'avatar');
  box.setAttribute('aria-hidden', 'true');
  avatar(box, name, member.photo);

  const identity = element('div', 'identity');
  identity.append(element('h2', 'member-name', own ? `${name} · ты` : name));
  const code = String(member.status ?? '');
  const status = element('p', 'status');
  status.dataset.status = code;
  const marker = element('span', 'marker');
  marker.setAttribute('aria-hidden', 'true');
  status.append(marker, Object.hasOwn(names, code) ? names[code] : 'Статус');
  identity.append(status);
  header.append(box, identity);

  if (!alone && (own || native)) {
    const button = element('button', 'subtle', own ? 'Изменить' : 'Виджет');
    button.type = 'button';
    if (own) {
      button.addEventListener('click', () => openEditor(member.id));
    } else {
      button.setAttribute('aria-label', `Открыть виджет — ${name}`);
      button.disabled = widgetsAsked.has(member.id);
      button.addEventListener('click', () => openWidget(member.id));
    }
    header.append(button);
  }

  const text = String(member.text ?? '');
  const note = element('p', text ? 'message' : 'message empty', text || 'Пока без сообщения');
  if (member.updated) {
    const when = new Date(member.updated);
    if (!Number.isNaN(when.getTime())) note.title = when.toLocaleString('ru-RU');
  }

  article.append(header, note);
  return article;
}

function avatar(box, name, photo) {
  if (typeof photo === 'string' && photo) {
    const image = document.createElement('img');
    image.alt = '';
    image.addEventListener('error', () => { box.textContent = initials(name); }, { once: true });
    image.src = `data:image/jpeg;base64,${photo}`;
    box.replaceChildren(image);
  } else {
    box.textContent = initials(name);
  }
}

function initials(name) {
  return String(name ?? '')
    .trim()
    .split(/\s+/)
    .slice(0, 2)
    .map((word) => Array.from(word)[0] ?? '')
    .join('')
    .toLocaleUpperCase('ru');
}

function markConnection(online) {
  const indicator = byId('connection');
  const value = online ? 'true' : 'false';
  const text = online ? 'Связь есть' : 'Связь прервалась';
  const label = indicator.lastElementChild;
  if (indicator.dataset.online !== value || label.textContent !== text) {
    indicator.dataset.online = value;
    label.textContent = text;
  }
  if (peerId !== null) {
    // The widget has no indicator of its own; the notice line stands in for
    // it and must not be hidden by an older notice's timer meanwhile.
    clearTimeout(noticeTimer);
    noticeTimer = null;
    feedback('notice', online ? '' : text);
  }
}

function notice(text) {
  clearTimeout(noticeTimer);
  feedback('notice', text);
  noticeTimer = setTimeout(() => {
    noticeTimer = null;
    feedback('notice');
  }, NOTICE_MS);
}

// ---------------------------------------------------------------------------
// Polling

function refreshRoom() {
  if (pollPromise) return pollPromise;
  if (!session) return Promise.resolve();
  const token = session.token;
  const version = requestVersion;
  pollPromise = (async () => {
    try {
      const record = await api(`room?since=${encodeURIComponent(room.revision)}`, { token });
      if (!session || session.token !== token) return;
      if (record) apply(record);
      markConnection(true);
    } catch (error) {
      // An answer that belongs to a session saved, cleared or reloaded since
      // the poll started says nothing about the current one.
      if (!session || session.token !== token || requestVersion !== version) return;
      markConnection(false);
      if (error.message === 'session_required' && clearSession(token)) notice(errors.session_required);
    } finally {
      pollPromise = null;
    }
  })();
  return pollPromise;
}

// The period counts from the end of the last poll, whoever started it: a
// tick that finds a poll in flight waits for it, and the poll of the start
// or of becoming visible arms the timer only once it has ended.
async function pollNow() {
  clearTimeout(poll);
  poll = null;
  await refreshRoom();
  schedule();
}

function schedule() {
  clearTimeout(poll);
  const delay = document.hidden && peerId === null ? HIDDEN_POLL_MS : POLL_MS;
  poll = setTimeout(pollNow, delay);
}

function visibilityChanged() {
  if (document.hidden) schedule();
  else pollNow();
}

// ---------------------------------------------------------------------------
// Enrolment

function setMode(join) {
  joining = join;
  const create = byId('create-mode');
  const enter = byId('join-mode');
  create.classList.toggle('chosen', !join);
  create.setAttribute('aria-pressed', String(!join));
  enter.classList.toggle('chosen', join);
  enter.setAttribute('aria-pressed', String(join));
  byId('invite-field').hidden = !join;
  byId('room-field').hidden = join;
  const form = byId('enroll');
  field(form, 'title').required = !join;
  field(form, 'invite').required = join;
  byId('enroll-button').textContent = join ? 'Вступить в комнату' : 'Создать комнату';
  feedback('enroll-error');
}

function parseInvite(text) {
  const value = text.trim();
  if (INVITE_CODE.test(value)) return value;
  let url;
  try {
    url = new URL(value);
  } catch {
    return '';
  }
  return new URLSearchParams(url.hash.slice(1)).get('join') ?? '';
}

function submit(form, pending) {
  for (const control of form.elements) control.disabled = pending;
}

// Each dialog belongs to the session it was opened for: a save, an invite or
// a leave acts for that session only. Once another is held (another window
// left or enrolled, or the service ended this one) the dialog closes.
const dialogSessions = new Map();

function heldToken() {
  return session ? session.token : null;
}

function showDialog(dialog, token = heldToken()) {
  dialogSessions.set(dialog, token);
  dialog.showModal();
}

function dialogToken(dialog) {
  return dialogSessions.get(dialog) ?? null;
}

function closeForeignDialogs() {
  for (const dialog of document.querySelectorAll('dialog')) {
    if (!dialog.open || dialogToken(dialog) === heldToken()) continue;
    heldDialogs.delete(dialog);
    dialog.close();
  }
}

// A dialog whose request is on its way stays open until the answer comes,
// so that a failure shows where the user is looking. Escape and the close
// button wait as well.
const heldDialogs = new Set();

function holdDialog(dialog, pending) {
  if (pending) heldDialogs.add(dialog);
  else heldDialogs.delete(dialog);
  for (const button of dialog.querySelectorAll('[data-dismiss]')) button.disabled = pending;
}

function keepHeldDialog(event) {
  if (heldDialogs.has(event.currentTarget)) event.preventDefault();
}

// The key itself is stopped too, not only the cancel event: a browser may
// close anyway on a second Escape whose cancel event it no longer lets a
// page stop. It is watched on the document, since the focus may have left
// the dialog when its controls were disabled.
function keepHeldDialogsOnEscape(event) {
  if (event.key === 'Escape' && heldDialogs.size > 0) event.preventDefault();
}

function lockModes(pending) {
  byId('create-mode').disabled = pending;
  byId('join-mode').disabled = pending;
}

async function enroll(event) {
  event.preventDefault();
  const form = byId('enroll');
  const join = joining;
  const name = field(form, 'name').value;
  let path;
  let body;
  if (join) {
    const invite = parseInvite(field(form, 'invite').value);
    if (!invite) {
      feedback('enroll-error', 'Вставь ссылку или код приглашения.');
      return;
    }
    path = 'join';
    body = { name, invite };
  } else {
    path = 'rooms';
    body = { name, title: field(form, 'title').value };
  }

  const base = session ? session.token : null;
  submit(form, true);
  lockModes(true);
  enrolling = true;
  feedback('enroll-error');
  try {
    const result = await api(path, { method: 'POST', body, token: '' });
    if (save(result, base)) {
      ownEnrolment = heldToken();
    } else {
      // Another window enrolled first and this window now shows its room:
      // the membership just made is given up, or it would hold a place in
      // the room (and use up the invite) for nobody.
      giveUp(result.token);
      notice(OTHER_WINDOW);
    }
    if (!native && location.href.includes('#')) {
      history.replaceState(history.state, '', location.pathname + location.search);
    }
    markConnection(true);
  } catch (error) {
    feedback('enroll-error', message(error));
  } finally {
    submit(form, false);
    lockModes(false);
    enrolling = false;
    settleFocus(byId('enroll-button'));
    if (arrivedInvite) {
      const code = arrivedInvite;
      arrivedInvite = null;
      prepareJoin(code);
    }
  }
}

async function giveUp(token) {
  try {
    await api('membership', { method: 'DELETE', token });
  } catch {
    // the service keeps the membership; this window has no more to try
  }
}

// A link that arrives while an enrolment is out is taken once it has
// settled: the mode must not change under a pending request.
function takeInviteFromAddress() {
  const code = new URLSearchParams(location.hash.slice(1)).get('join');
  if (!code) return;
  if (enrolling) arrivedInvite = code;
  else prepareJoin(code);
}

function prepareJoin(code) {
  setMode(true);
  field(byId('enroll'), 'invite').value = code;
  if (session) notice('Сначала выйди из текущей комнаты, чтобы принять приглашение.');
}

// The installer is a Windows program: a phone, a tablet or another desktop
// that offered it would only get a file it cannot run.
function isWindowsDesktop() {
  return /\bWindows NT\b/.test(navigator.userAgent);
}

// A browser may install the page as an app of its own (on a phone, on the
// home screen); the desktop program is one already, so only the browser page
// links the manifest.
function linkManifest() {
  const link = document.createElement('link');
  link.rel = 'manifest';
  link.href = '/manifest.webmanifest';
  document.head.append(link);
}

async function probeDownload() {
  if (!isWindowsDesktop()) return;
  let offered = false;
  try {
    const response = await fetch('/healthz', { cache: 'no-store' });
    const data = await response.json();
    offered = Boolean(data) && data.download === true;
  } catch {
    offered = false;
  }
  byId('download').hidden = !offered;
}

// ---------------------------------------------------------------------------
// Status editor

function openEditor(memberId) {
  const member = room && room.me === memberId
    ? room.members.find((each) => each.id === memberId)
    : undefined;
  if (!member) return;

  const form = byId('edit');
  field(form, 'name').value = String(member.name ?? '');
  field(form, 'text').value = String(member.text ?? '');
  const status = field(form, 'status');
  status.value = String(member.status ?? '');
  // A code this page does not know would leave the list blank and the save
  // would send an empty status; the list's first entry is its default.
  if (status.selectedIndex < 0) status.selectedIndex = 0;
  byId('photo-upload').value = '';
  dropPhotoPick();
  photoDraft = typeof member.photo === 'string' && member.photo ? member.photo : null;
  publishPhoto();
  feedback('edit-error');
  showDialog(byId('edit-dialog'));
}

// A closing dialog gives the focus back to the button that opened it. A
// render while the editor was open (its own save, or a poll) has replaced
// the own card and that button with it, so the focus would fall to the
// body; the new card's button takes it instead.
function returnFocusFromEditor() {
  if (!focusLost() && !byId('edit-dialog').contains(document.activeElement)) return;
  if (room) focusCard(room.me);
  if (focusLost()) focusView();
}

function publishPhoto() {
  const name = field(byId('edit'), 'name').value || 'Я';
  avatar(byId('photo-preview'), name, photoDraft);
  byId('remove-photo').hidden = !photoDraft;
}

function saveButton() {
  return byId('edit').querySelector('button[type="submit"]');
}

// Each pick, opening and removal starts a new count: a picture still being
// processed belongs to the pick that started it and is dropped once a newer
// one, a removal or another opening of the editor has come since.
function dropPhotoPick() {
  photoPick += 1;
  photoBusy = false;
  saveButton().disabled = false;
}

async function pickPhoto() {
  const file = byId('photo-upload').files[0];
  if (!file) return;
  const pick = ++photoPick;
  saveButton().disabled = true;
  photoBusy = true;
  feedback('edit-error');
  let result = null;
  try {
    result = await resizePhoto(file);
  } catch {
    // shown below, if this pick is still the current one
  }
  if (pick !== photoPick) return;
  if (result) {
    photoDraft = result;
    publishPhoto();
  } else {
    feedback('edit-error', errors.invalid_photo);
  }
  saveButton().disabled = false;
  photoBusy = false;
}

async function resizePhoto(file) {
  if (!PHOTO_TYPES.includes(file.type) || file.size > PHOTO_MAX_BYTES) throw new Error('invalid_photo');
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new Error('invalid_photo');
  }
  try {
    const { width, height } = bitmap;
    if (!width || !height) throw new Error('invalid_photo');
    const side = Math.min(width, height);
    const canvas = document.createElement('canvas');
    canvas.width = PHOTO_SIZE;
    canvas.height = PHOTO_SIZE;
    const context = canvas.getContext('2d', { alpha: false });
    context.fillStyle = PHOTO_FILL;
    context.fillRect(0, 0, PHOTO_SIZE, PHOTO_SIZE);
    context.drawImage(bitmap, (width - side) / 2, (height - side) / 2, side, side, 0, 0, PHOTO_SIZE, PHOTO_SIZE);
    const url = canvas.toDataURL('image/jpeg', PHOTO_QUALITY);
    // A surface the platform cannot encode as JPEG comes back as PNG or as
    // an empty "data:," address; neither is what the service takes.
    if (!url.startsWith('data:image/jpeg')) throw new Error('invalid_photo');
    const text = url.slice(url.indexOf(',') + 1);
    if (!text || text.length > PHOTO_MAX_TEXT) throw new Error('invalid_photo');
    return text;
  } finally {
    bitmap.close();
  }
}

function removePhoto() {
  dropPhotoPick();
  photoDraft = null;
  byId('photo-upload').value = '';
  publishPhoto();
}

async function saveProfile(event) {
  event.preventDefault();
  if (photoBusy) return;
  const form = byId('edit');
  const body = {
    name: field(form, 'name').value,
    status: field(form, 'status').value,
    text: field(form, 'text').value,
    photo: photoDraft || null,
  };
  const dialog = byId('edit-dialog');
  const token = dialogToken(dialog);
  submit(form, true);
  holdDialog(dialog, true);
  feedback('edit-error');
  try {
    const record = await api('profile', { method: 'PATCH', body, token });
    // The dialog closed when its session ended; the answer is for a view
    // that is gone.
    if (heldToken() !== token) return;
    apply(record);
    holdDialog(dialog, false);
    dialog.close();
    markConnection(true);
    notice('Статус обновлён');
  } catch (error) {
    if (heldToken() === token) feedback('edit-error', message(error));
  } finally {
    holdDialog(dialog, false);
    submit(form, false);
    settleFocus(saveButton());
  }
}

// ---------------------------------------------------------------------------
// Invitations and leaving

// A render while the request is out must not offer a second code.
function followMemberCount() {
  byId('invite').disabled = invitePending || (room !== null && room.members.length >= ROOM_LIMIT);
}

async function createInvite() {
  const token = heldToken();
  invitePending = true;
  followMemberCount();
  try {
    const result = await api('invite', { method: 'POST', token });
    // A code for a room this window no longer shows is not offered.
    if (heldToken() !== token) return;
    if (!result || typeof result.invite !== 'string' || !result.invite) throw new Error('server_error');
    byId('invite-link').value = `${server}/#join=${result.invite}`;
    feedback('copy-error');
    showDialog(byId('invite-dialog'), token);
  } catch (error) {
    if (heldToken() === token) notice(message(error));
  } finally {
    invitePending = false;
    followMemberCount();
    settleFocus(byId('invite'));
  }
}

async function copyInvite() {
  const link = byId('invite-link');
  const button = byId('copy-invite');
  const dialog = byId('invite-dialog');
  button.disabled = true;
  holdDialog(dialog, true);
  try {
    await copyText(link.value);
    holdDialog(dialog, false);
    dialog.close();
    notice('Ссылка скопирована');
  } catch {
    link.focus();
    link.select();
    feedback('copy-error', 'Ссылка выделена. Нажми Ctrl+C, чтобы скопировать.');
  } finally {
    holdDialog(dialog, false);
    button.disabled = false;
  }
}

// The dialog is held while the copy is pending, so a shell or clipboard that
// never answers counts as a failed copy after the time limit of a request:
// the link is then selected for copying by hand, and a late answer is moot.
async function copyText(text) {
  let timer;
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('network')), REQUEST_MS);
  });
  try {
    // The bridge is called directly: a refused copy has its own fallback,
    // not the window-control notice that invoke would show.
    const copy = native ? view.core.invoke('copy_text', { text }) : navigator.clipboard.writeText(text);
    await Promise.race([copy, limit]);
  } finally {
    clearTimeout(timer);
  }
}

function askLeave() {
  feedback('leave-error');
  showDialog(byId('leave-dialog'));
}

async function leaveRoom() {
  const button = byId('confirm-leave');
  const dialog = byId('leave-dialog');
  const token = dialogToken(dialog);
  button.disabled = true;
  holdDialog(dialog, true);
  try {
    await api('membership', { method: 'DELETE', token });
    if (heldToken() !== token) return;
    holdDialog(dialog, false);
    dialog.close();
    if (clearSession(token)) notice('Ты вышел из комнаты');
  } catch (error) {
    if (heldToken() === token) feedback('leave-error', message(error));
  } finally {
    holdDialog(dialog, false);
    button.disabled = false;
    settleFocus(button);
  }
}

// ---------------------------------------------------------------------------
// Desktop program

async function invoke(command, args = {}) {
  try {
    await view.core.invoke(command, args);
  } catch {
    notice(WINDOW_FAILED);
  }
}

// The button stays disabled until the shell answers, also on the card that
// a render builds meanwhile, so that a second press does not ask again.
async function openWidget(memberId) {
  if (widgetsAsked.has(memberId)) return;
  widgetsAsked.add(memberId);
  const pressed = widgetButton(memberId);
  if (pressed) pressed.disabled = true;
  await invoke('open_peer', { peer: memberId });
  widgetsAsked.delete(memberId);
  const button = widgetButton(memberId);
  if (button) button.disabled = false;
  settleFocus(button);
}

function widgetButton(memberId) {
  const article = [...byId('members').children].find((node) => node.dataset.member === memberId);
  return article ? article.querySelector('button') : null;
}

function readPin() {
  const stored = storageGet(pinKey);
  if (stored === null) return peerId !== null;
  return stored === '1';
}

// A press turns over the state last asked for, not the one confirmed so
// far: a second press while the shell is busy asks for the way back.
async function setPin(value) {
  if (!native) return;
  pinWanted = value;
  try {
    await view.core.invoke('set_pin', { pinned: value });
  } catch {
    if (pinWanted === value) pinWanted = pin;
    notice(WINDOW_FAILED);
    return;
  }
  pin = value;
  storageSet(pinKey, value ? '1' : '0');
  byId('pin').setAttribute('aria-pressed', String(value));
}

function setUpWindow() {
  document.documentElement.classList.add('native');
  if (peerId !== null) document.documentElement.classList.add('detached');
  byId('window-actions').hidden = false;
  byId('pin').addEventListener('click', () => setPin(!pinWanted));
  byId('minimize').hidden = peerId !== null;
  byId('minimize').addEventListener('click', () => invoke('minimize'));
  byId('close').addEventListener('click', () => invoke('close_window'));
  byId('grip').addEventListener('mousedown', (event) => {
    if (event.button === 0) invoke('drag_window');
  });
  setPin(pin);
}

// ---------------------------------------------------------------------------
// Start

function wireControls() {
  byId('create-mode').addEventListener('click', () => setMode(false));
  byId('join-mode').addEventListener('click', () => setMode(true));
  byId('enroll').addEventListener('submit', enroll);

  byId('photo-upload').addEventListener('change', pickPhoto);
  byId('remove-photo').addEventListener('click', removePhoto);
  byId('edit').addEventListener('submit', saveProfile);
  byId('edit-dialog').addEventListener('close', returnFocusFromEditor);
  // The button was disabled while the code was asked for, so the dialog has
  // no control of the room to give the focus back to by itself.
  byId('invite-dialog').addEventListener('close', () => settleFocus(byId('invite')));

  byId('invite').addEventListener('click', createInvite);
  byId('copy-invite').addEventListener('click', copyInvite);
  byId('leave').addEventListener('click', askLeave);
  byId('confirm-leave').addEventListener('click', leaveRoom);

  for (const button of document.querySelectorAll('[data-dismiss]')) {
    button.addEventListener('click', () => button.closest('dialog').close());
  }
  for (const dialog of document.querySelectorAll('dialog')) dialog.addEventListener('cancel', keepHeldDialog);
  document.addEventListener('keydown', keepHeldDialogsOnEscape, true);
}

function start() {
  wireControls();
  if (native) {
    setUpWindow();
  } else {
    linkManifest();
    takeInviteFromAddress();
    // A link opened in a tab that already shows the page changes only the
    // fragment; it is taken as at start.
    window.addEventListener('hashchange', takeInviteFromAddress);
    probeDownload();
  }
  window.addEventListener('storage', reloadSession);
  document.addEventListener('visibilitychange', visibilityChanged);
  render();
  pollNow();
}

start();
