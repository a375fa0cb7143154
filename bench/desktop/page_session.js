// Injected at document start by the floor's --page mode, before the page's
// own module: the page starts in a room as it does inside the program, the
// first window showing the room and each later one a friend's widget, and
// polls by its own loop. PAGE_BASE, PAGE_SESSION and PAGE_INDEX are put in
// by the floor.
(() => {
  const base = PAGE_BASE;
  const session = PAGE_SESSION;
  const index = PAGE_INDEX;
  const key = `tamber-session:${base}`;
  // Written once: a second write would reach the open windows as a storage
  // event, which the program's windows never see on a poll.
  if (localStorage.getItem(key) === null) localStorage.setItem(key, JSON.stringify(session));
  const friends = session.room.members.filter((member) => member.id !== session.room.me);
  window.__TAMBER_API__ = base;
  window.__TAMBER_PEER__ = index === 0 ? null : friends[(index - 1) % friends.length].id;
  // The page calls the shell only at start (the pin) and on a click; an
  // answer that does nothing keeps it on its start path.
  window.__SHELL__ = Object.freeze({ core: Object.freeze({ invoke: () => Promise.resolve(null) }) });
})();
