// The Windows program at the display scales most laptops use: the real
// Tamber.exe under Wine at 150 % and 200 % (LogPixels 144 and 192 in a
// prefix of its own), its pages in Debian's Chromium behind the stand-in,
// which scales them as the runtime does. The page must get its size in CSS
// pixels at the display's pixel ratio, and the windows their sizes in device
// pixels, as Windows reads them.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import {
  MAIN_TITLE, WIDGET_TITLE, assertWindowAroundPage, startDisplay, startTamber, waitFor, xWindow,
} from './windows_session.mjs';

const run = promisify(execFile);
const basePrefix = process.env.TAMBER_WINE_PREFIX;
const work = process.env.TAMBER_WINE_WORK;
const winBuild = process.env.TAMBER_WIN_BUILD_DIR;
const here = path.dirname(new URL(import.meta.url).pathname);
const PEER = '0f8fad5b-d9cb-469f-a165-70867728950e';

let display;
let servicePort;

// No room service: the pages' sizes do not depend on it. The port is one
// that nothing listens on.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

before(async () => {
  // Room for the main window at 200 %: 784 x 1120 and its frame.
  display = await startDisplay({ screen: '2048x1536x24' });
  servicePort = await closedPort();
});

after(() => display?.stop());

async function pageSize(page) {
  return page.evaluate(() => [innerWidth, innerHeight, devicePixelRatio]);
}

// What the program told each view's controller about its scale, before the
// view's first bounds (the stand-in's transcript). The stand-in starts at the
// monitor's scale as the runtime does, so the page's size alone would not
// show whether the program set it.
function scaleCalls(transcript, view) {
  const lines = readFileSync(transcript, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
  const mine = lines.filter((line) => line.view === view);
  const firstBounds = mine.find((line) => line.call === 'ICoreWebView2Controller.put_Bounds')?.seq ?? Infinity;
  return mine.filter((line) => line.call.startsWith('ICoreWebView2Controller3.put_') && line.seq < firstBounds)
    .map((line) => `${line.call.split('.put_')[1]} ${line.value}`);
}

for (const dpi of [144, 192]) {
  const scale = dpi / 96;
  test(`at ${scale * 100} % the pages are 392 × 560 and 312 × 202 CSS pixels at pixel ratio ${scale}`, async () => {
    const prefix = path.join(work, `prefix-${dpi}`);
    await run('bash', [path.join(here, '..', 'wine_scale.sh'), prefix, String(dpi), basePrefix], { env: process.env });
    const tamber = await startTamber({ prefix, work: path.join(work, `run-${dpi}`), winBuild, display, servicePort });
    try {
      const main = await tamber.page(null);
      await waitFor('the main page at its size', async () => (await pageSize(main)).join() === `392,560,${scale}`);
      const state = await waitFor('the main window', () => tamber.windowState(MAIN_TITLE));
      assert.equal(state.dpi, dpi);
      assert.equal(state.clientWidth, 392 * scale, 'the main window is 392 device-independent pixels wide');
      assertWindowAroundPage(state, [392, 560], scale);
      const shown = await waitFor('the main window on the display', () => xWindow(tamber.env, MAIN_TITLE));
      assert.deepEqual([shown.width, shown.height], [state.width, state.height]);

      // A widget, asked for as the page's "Виджет" button asks.
      assert.equal(await main.evaluate((peer) => window.__SHELL__.core.invoke('open_peer', { peer }), PEER), null);
      const widget = await tamber.page(PEER);
      await waitFor('the widget page at its size', async () => (await pageSize(widget)).join() === `312,202,${scale}`);
      const widgetState = await waitFor('the widget window', () => tamber.windowState(WIDGET_TITLE));
      assertWindowAroundPage(widgetState, [312, 202], scale);
      for (const view of [0, 1]) {
        assert.deepEqual(scaleCalls(path.join(work, `run-${dpi}`, 'transcript.jsonl'), view),
          ['ShouldDetectMonitorScaleChanges false', 'BoundsMode 0', `RasterizationScale ${scale}`], `view ${view}`);
      }
      process.stdout.write(`# at ${dpi} dpi: main window ${state.width} x ${state.height} (client ${state.clientWidth}`
        + ` x ${state.clientHeight}), page 392 x 560 at ${scale}; widget ${widgetState.width} x ${widgetState.height}`
        + ` (client ${widgetState.clientWidth} x ${widgetState.clientHeight}), page 312 x 202 at ${scale}\n`);
      await main.screenshot({ path: path.join(work, `main-${dpi}.png`) });
      await widget.screenshot({ path: path.join(work, `widget-${dpi}.png`) });
    } finally {
      await tamber.stop();
    }
  });
}
