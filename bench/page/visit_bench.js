// Visit benchmark: bytes on the wire and time to `load` when a browser opens
// the page served by tamber-service, on a first visit (empty cache) and a
// repeat visit (everything cached, revalidated). With BEFORE_BIN set, two
// builds of the service are measured in alternation, so that the machine's
// drift hits both alike. Prints one line per build and visit.
import { launchBrowser, serviceBin, startService } from '../../tests/browser/harness.js';

const RUNS = Number(process.env.BENCH_RUNS || 15);
const PAGE_URL = process.env.PAGE_URL;  // another origin serving the page, e.g. a proxy

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

/** One navigation: bytes received for it (headers included), its answers' statuses, ms to `load`. */
async function visit(page, cdp, url) {
  const sizes = new Map();
  const statuses = [];
  const onResponse = (e) => statuses.push(e.response.status);
  const onFinished = (e) => sizes.set(e.requestId, e.encodedDataLength);
  cdp.on('Network.responseReceived', onResponse);
  cdp.on('Network.loadingFinished', onFinished);
  await page.goto(url, { waitUntil: 'load' });
  const load = await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventStart);
  cdp.off('Network.responseReceived', onResponse);
  cdp.off('Network.loadingFinished', onFinished);
  let bytes = 0;
  for (const n of sizes.values()) bytes += n;
  return { bytes, load, statuses: statuses.sort().join(',') };
}

async function measureOnce(browser, url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const first = await visit(page, cdp, url);
  const repeat = await visit(page, cdp, url);
  await context.close();
  return { first, repeat };
}

const builds = [];
if (process.env.BEFORE_BIN) builds.push({ name: 'before', bin: process.env.BEFORE_BIN });
builds.push({ name: process.env.BEFORE_BIN ? 'after' : 'this build', bin: serviceBin });

const browser = await launchBrowser();
try {
  for (const build of builds) {
    build.service = PAGE_URL ? null : await startService({ bin: build.bin });
    build.url = PAGE_URL || `${build.service.url}/`;
    build.samples = { first: [], repeat: [] };
    await measureOnce(browser, build.url);  // warm the service and the browser
  }
  for (let i = 0; i < RUNS; i += 1) {
    for (const build of builds) {
      const { first, repeat } = await measureOnce(browser, build.url);
      build.samples.first.push(first);
      build.samples.repeat.push(repeat);
    }
  }
  for (const build of builds) {
    for (const kind of ['first', 'repeat']) {
      const s = build.samples[kind];
      console.log(`${build.name}, ${kind} visit: ${median(s.map((x) => x.bytes))} bytes on the wire, `
        + `load ${median(s.map((x) => x.load)).toFixed(1)} ms median (min ${Math.min(...s.map((x) => x.load)).toFixed(1)}), `
        + `answers ${s[0].statuses} (${s.length} runs)`);
    }
  }
} finally {
  await browser.close();
  for (const build of builds) await build.service?.stop();
}
