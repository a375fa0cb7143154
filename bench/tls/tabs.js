// Eight tabs of one room in headless Chromium, polling through the proxy at
// PAGE_URL for DURATION seconds once they have loaded. Reads the proxy's
// access log and the CPU time of the node, the nginx worker and every
// Chromium process over that window, and prints one JSON line.
//   PAGE_URL=https://127.0.0.1:PORT NODE_URL=http://127.0.0.1:PORT NODE_PID=… NGINX_PID=…
//   ACCESS_LOG=… node bench/tls/tabs.js
import { readFile, readdir, stat } from 'node:fs/promises';
import { createRoom, launchBrowser, storeSession } from '../../tests/browser/harness.js';
import { summarise } from './access_log.js';

const { PAGE_URL, NODE_URL, NODE_PID, NGINX_PID, ACCESS_LOG } = process.env;
const DURATION = Number(process.env.DURATION || 60);
const TABS = Number(process.env.TABS || 8);
const TICK_MS = 10;  // USER_HZ is 100 on Linux

async function cpuMs(pid) {
  try {
    const text = await readFile(`/proc/${pid}/stat`, 'utf8');
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
  } catch {
    return 0;  // gone meanwhile
  }
}

/** Every live process below this one: Chromium's browser, renderers, GPU and network processes. */
async function descendants() {
  const parent = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const text = await readFile(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(text.slice(text.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* exited */ }
  }
  const below = [];
  for (const pid of parent.keys()) {
    for (let p = parent.get(pid); p; p = parent.get(p)) {
      if (p === process.pid) { below.push(pid); break; }
    }
  }
  return below;
}

async function browserCpuMs() {
  let total = 0;
  for (const pid of await descendants()) total += await cpuMs(pid);
  return total;
}

const session = await createRoom({ url: NODE_URL }, 'Вкладка', 'Восемь вкладок');
const browser = await launchBrowser();
try {
  // The bench's own CA is trusted by this context only.
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const first = await context.newPage();
  await first.goto(`${PAGE_URL}/healthz`);
  await storeSession(first, new URL(PAGE_URL).origin, session);
  const tabs = [];
  for (let i = 0; i < TABS; i += 1) {
    const page = i === 0 ? first : await context.newPage();
    await page.goto(`${PAGE_URL}/`, { waitUntil: 'load' });
    tabs.push(page);
  }
  await new Promise((r) => setTimeout(r, 5000));  // every tab past its first poll

  const logFrom = (await stat(ACCESS_LOG)).size;
  const before = { node: await cpuMs(NODE_PID), nginx: await cpuMs(NGINX_PID), browser: await browserCpuMs() };
  await new Promise((r) => setTimeout(r, DURATION * 1000));
  const after = { node: await cpuMs(NODE_PID), nginx: await cpuMs(NGINX_PID), browser: await browserCpuMs() };
  const log = (await readFile(ACCESS_LOG)).subarray(logFrom).toString('utf8');

  const window = summarise(log);
  const whole = summarise(await readFile(ACCESS_LOG, 'utf8'));
  const { polls } = window;
  const per = (ms) => (polls ? Number((ms / polls).toFixed(3)) : null);
  console.log(JSON.stringify({
    seconds: DURATION,
    tabs: TABS,
    ...window,
    new_connections_per_poll: polls ? Number((window.new_connections / polls).toFixed(3)) : null,
    full_handshakes_per_poll: polls ? Number((window.full_handshakes / polls).toFixed(3)) : null,
    node_cpu_ms_per_poll: per(after.node - before.node),
    nginx_cpu_ms_per_poll: per(after.nginx - before.nginx),
    chromium_cpu_ms_per_poll: per(after.browser - before.browser),
    // From the first page load on, the loads included.
    whole_run: {
      requests: whole.polls + whole.other_requests,
      connections: whole.new_connections,
      full_handshakes: whole.full_handshakes,
      resumed_handshakes: whole.resumed_handshakes,
    },
  }));
} finally {
  await browser.close();
}
