// Runs the Windows program for a person on Linux: Tamber.exe under Wine on a
// virtual display, its windows' pages in Debian's Chromium behind the
// stand-in runtime, against the room service on 127.0.0.1:PORT. Prints the
// DevTools address of each browser that shows the windows; the program's
// session stays in the prefix from one run to the next.
//
//   node run_windows.mjs --prefix DIR --work DIR --win-build DIR --port PORT [--screen WxHxDEPTH]
import { startDisplay, startTamber } from './windows_session.mjs';

const options = {};
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const name of ['prefix', 'work', 'win-build', 'port']) {
  if (!options[name]) {
    console.error('usage: run_windows.mjs --prefix DIR --work DIR --win-build DIR --port PORT');
    process.exit(2);
  }
}

const display = await startDisplay(options.screen ? { screen: options.screen } : {});
const tamber = await startTamber({
  prefix: options.prefix,
  work: options.work,
  winBuild: options['win-build'],
  display,
  servicePort: Number(options.port),
  fresh: false,
  onBrowser: ({ endpoint }) => {
    const http = endpoint.replace(/^ws:\/\/([^/]+)\/.*$/, 'http://$1');
    console.log(`The windows' pages: DevTools at ${endpoint}`);
    console.log(`  (list them: ${http}/json; open one in a browser's DevTools or with playwright's connectOverCDP)`);
  },
});
console.log(`Tamber.exe runs on display ${display.display} against http://127.0.0.1:${options.port}; Ctrl+C ends it.`);

let stopping = false;
async function stop(code) {
  if (stopping) return;
  stopping = true;
  await tamber.stop();
  display.stop();
  process.exit(code);
}
process.on('SIGINT', () => stop(130));
process.on('SIGTERM', () => stop(143));
const status = await tamber.exited;
if (stopping) await new Promise(() => {});  // stop() ends the process
console.log(`Tamber.exe ended with status ${status}.`);
if (status !== 0 && tamber.stderr.trim()) console.log(tamber.stderr.trim());
await stop(typeof status === 'number' ? status : 1);
