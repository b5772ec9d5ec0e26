// Helpers for driving the real program under the test's X display: a private data folder and runtime
// folder per test, the program started directly or through WebKitWebDriver (W3C WebDriver over HTTP).
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, chmodSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer } from 'node:net';
import { createServer as createHttpServer } from 'node:http';

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '..', '..', '..');
export const buildDir = process.env.TEKO_BUILD_DIR || join(repo, 'build');
export const tekoBinary = join(buildDir, 'teko');
export const WINDOW_TITLE = 'Teko - Panel de control Dalu V4';

// The key of an element reference in WebDriver's answers.
export const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// With TEKO_OWN_DISPLAY set (scripts/run-tests.sh sets it to run several files side by side), the test file
// starts an X display of its own before any of its tests (the server picks a free number and tells it through
// -displayfd) and everything it starts finds it through DISPLAY: no file sees another's windows, keyboard,
// clipboard or session bus (one is started per display when the program asks for it). The display ends with the
// file. Without it, the file uses the display it was given (xvfb-run).
if (process.env.TEKO_OWN_DISPLAY) {
  const { x, display } = await startXvfb();
  x.unref();
  process.env.DISPLAY = display;
  delete process.env.WAYLAND_DISPLAY;
  delete process.env.XAUTHORITY;
  process.once('exit', () => {
    try {
      x.kill('SIGTERM');
    } catch {
      // already gone
    }
  });
}

// An X server of its own (Xvfb): the server picks a free display number and tells it through -displayfd.
export async function startXvfb({ screen = '1920x1080x24', args = [] } = {}) {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', ...args],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    x.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    x.once('error', reject);
    x.once('exit', () => reject(new Error('Xvfb ended before it told its display')));
  });
  x.stdio[3].destroy();
  return { x, display: `:${number}` };
}

// The program's update site during tests, on the loopback interface (TEKO_TEST_ORIGIN): no newer version
// and no firmware release, so no program under test reaches out to the network.
// Every path asked of it, in order.
export const releaseSiteRequests = [];
const releaseSite = createHttpServer((req, res) => {
  const path = req.url.split('?')[0];
  releaseSiteRequests.push(path);
  const answers = { '/descargas/latest.json': { version: '0.0.0' }, '/descargas/releases.json': [] };
  if (!(path in answers)) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(answers[path]));
});
await new Promise((res) => releaseSite.listen(0, '127.0.0.1', res));
releaseSite.unref();
export const releaseOrigin = `http://127.0.0.1:${releaseSite.address().port}`;

// A private APPDATA, XDG_CONFIG_HOME and XDG_RUNTIME_DIR; `cleanup()` removes them.
export function sandbox() {
  const root = mkdtempSync(join(tmpdir(), 'teko-fullstack-'));
  const runtime = join(root, 'run');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  const env = {
    ...process.env,
    APPDATA: join(root, 'appdata'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_RUNTIME_DIR: runtime,
    TEKO_TEST_ORIGIN: releaseOrigin,
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return { root, env, dataDir: join(root, 'appdata', 'DaluGUI'), cleanup: () => rmSync(root, { recursive: true, force: true }) };
}

// Starts the program; `exited` resolves with {code, signal}.
export function startTeko(env, args = []) {
  const child = spawn(tekoBinary, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((res) => child.on('exit', (code, signal) => res({ code, signal, stderr })));
  return { child, exited, stderr: () => stderr };
}

// Runs a helper command (xdotool, python3...) and answers its code and output. Its bound, like waitFor's, only
// stops one that would never end: a helper may take many seconds to start on a machine with every core busy.
export function run(cmd, args, env) {
  return new Promise((res) => {
    execFile(cmd, args, { env, timeout: 60000 }, (err, stdout, stderr) =>
      res({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr }));
  });
}

// Window ids whose title is the main window's.
export async function findWindows(title = WINDOW_TITLE) {
  const r = await run('xdotool', ['search', '--name', `^${title}$`]);
  return r.stdout.split('\n').filter(Boolean);
}

// What xdotool tells of a window (X, Y, WIDTH, HEIGHT), on the display of `env` (the test's own by default).
async function windowShell(id, env) {
  const r = await run('xdotool', ['getwindowgeometry', '--shell', id], env);
  return Object.fromEntries(r.stdout.split('\n').filter(Boolean).map((l) => l.split('=')));
}

export async function windowGeometry(id, env) {
  const vals = await windowShell(id, env);
  return { width: Number(vals.WIDTH), height: Number(vals.HEIGHT) };
}

export async function windowPosition(id, env) {
  const vals = await windowShell(id, env);
  return { x: Number(vals.X), y: Number(vals.Y) };
}

export async function windowPid(id) {
  const r = await run('xdotool', ['getwindowpid', id]);
  return Number(r.stdout.trim());
}

// Polls `check` until it answers something truthy or the time is up. The bound only stops a test that would wait
// for good: it allows a busy machine, where the program, its web process and the virtual devices all run slower,
// and is no measure of how soon the condition comes. `seen`, when given, answers what there is instead (the
// failure tells it beside `what`).
export async function waitFor(check, { timeout = 60000, every = 100, what = 'condition', seen } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) {
      let instead = '';
      if (seen) {
        try {
          instead = `; instead: ${await seen()}`;
        } catch (e) {
          instead = `; what there is could not be read (${e.message})`;
        }
      }
      throw new Error(`timed out after ${Math.round(timeout / 1000)} s waiting for ${what}${instead}`);
    }
    await sleep(every);
  }
}

// A TCP port on the loopback interface that nothing listens on (at the time of asking). It is taken below the
// kernel's range for outgoing connections (32768 and up), so that no connection made meanwhile can take it before
// the caller's server listens, and at random, so that test files run side by side do not ask for the same one.
export async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const free = await new Promise((res, rej) => {
      const s = createServer();
      s.once('error', (e) => (e.code === 'EADDRINUSE' || e.code === 'EACCES' ? res(false) : rej(e)));
      s.listen(port, '127.0.0.1', () => s.close(() => res(true)));
    });
    if (free) return port;
  }
}

const SHOT_NUDGE = `const dot = document.createElement('div');
  dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01';
  document.body.append(dot);
  let n = 0;
  const step = () => {
    dot.style.opacity = n % 2 ? '0.01' : '0.02';
    if (++n < 120) requestAnimationFrame(step);
    else dot.remove();
  };
  requestAnimationFrame(step);
  return true;`;

// A WebDriver session on the real program, started by WebKitWebDriver with automation allowed.
// `binary`: the program to start (a copy, for a test that replaces it); `bridge`: wait for the page's
// window.dalu (false for a page that has none, as the benchmarks' bare window).
export async function openSession(env, args = [], { automation = true, binary = tekoBinary, bridge = true } = {}) {
  // A driver that could not listen on its port (taken between the asking and its start) ends at once: another
  // port is tried. One that answers its status while still running is this session's.
  let driver;
  let base;
  for (let tries = 1; ; tries++) {
    const port = await freePort();
    driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: automation ? { ...env, TEKO_AUTOMATION: '1' } : env,
      stdio: 'ignore',
    });
    const d = driver;
    const ended = () => d.exitCode !== null || d.signalCode !== null;
    base = `http://127.0.0.1:${port}`;
    const url = base;
    await waitFor(() => ended() || fetch(url + '/status').then((r) => r.ok, () => false), { what: 'WebKitWebDriver' });
    if (!ended()) break;
    if (tries >= 5) throw new Error(`WebKitWebDriver ended at its start ${tries} times (ports taken?)`);
  }
  const request = async (method, path, body, timeoutMs = 60000) => {
    const r = await fetch(base + path, {
      method,
      signal: AbortSignal.timeout(timeoutMs),
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  };
  let created;
  try {
    // Without automation nothing answers a refusal: the request is given up after a while. Long enough that
    // the driver has started the program by then even on a loaded machine (the test then finds its window).
    // With it, the answer comes once the program's page has loaded, which a busy machine may take long to do.
    created = await request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    }, automation ? 120000 : 30000);
  } catch (e) {
    driver.kill();
    throw e;
  }
  const id = created.sessionId;
  const s = `/session/${id}`;
  // The page builds window.dalu once its host module has loaded, which may be after the load that the session
  // waited for.
  try {
    const ready = bridge ? 'return typeof window.dalu === "object" && window.dalu !== null;' : 'return true;';
    await waitFor(() => request('POST', `${s}/execute/sync`, { script: ready, args: [] }),
      { what: 'window.dalu', timeout: 90000 });
  } catch (e) {
    const program = childPids(driver.pid);
    await request('DELETE', s, undefined, 15000).catch(() => {});
    await endProcesses(program);
    driver.kill();
    throw e;
  }
  return {
    id,
    request,
    // The program's process ids (the driver's children).
    program: () => childPids(driver.pid),
    // Runs `body` (an async function's source taking no arguments) in the page and answers its result.
    evalAsync: (body) =>
      request('POST', `${s}/execute/async`, {
        script: `const done = arguments[arguments.length - 1];
          (async () => { ${body} })().then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`,
        args: [],
      }),
    exec: (script) => request('POST', `${s}/execute/sync`, { script, args: [] }),
    // Empties the text field `selector` finds and types `text` into it as the user would. A page that redraws
    // may replace the field between finding it and typing: nothing reached the replaced one, so the new one is
    // found and typed into.
    async typeInto(selector, text) {
      for (let attempt = 1; ; attempt++) {
        const field = await request('POST', `${s}/execute/sync`, {
          script: 'const f = document.querySelector(arguments[0]); if (f) f.value = ""; return f;',
          args: [selector],
        });
        if (!field) throw new Error(`no field ${selector}`);
        try {
          await request('POST', `${s}/element/${field[ELEMENT_KEY]}/value`, { text });
          return;
        } catch (e) {
          if (attempt >= 5 || !/stale element reference/.test(e.message)) throw e;
        }
      }
    },
    title: () => request('GET', `${s}/title`),
    url: () => request('GET', `${s}/url`),
    rect: () => request('GET', `${s}/window/rect`),
    // WebKit answers a screenshot with the next frame it presents: an idle page under a loaded machine could
    // leave the request waiting for good, so a nearly invisible pixel changes for a few frames first.
    async screenshot() {
      await request('POST', `${s}/execute/sync`, { script: SHOT_NUDGE, args: [] });
      return request('GET', `${s}/screenshot`);
    },
    async close() {
      const program = childPids(driver.pid);
      try {
        await request('DELETE', s, undefined, 15000);
      } catch {
        // the program may already be gone
      }
      // Whatever the session left running ends before the next test starts its own.
      await endProcesses(program);
      driver.kill();
      await endProcesses([driver.pid]);
      await windowsGone(program);
    },
  };
}

// The main window of the program `t` started (startTeko). A program that ends first fails the wait at once with
// what it printed; one still running without a window is told with its last lines.
export async function windowOf(t) {
  let ended = null;
  t.exited.then((e) => { ended = e; });
  return waitFor(async () => {
    if (ended) throw new Error(`the program ended before its window showed (code ${ended.code}, signal ${ended.signal}): ${ended.stderr.slice(-2000)}`);
    for (const id of await findWindows()) if ((await windowPid(id)) === t.child.pid) return id;
    return null;
  }, { what: 'its window', seen: async () => `still running, ${(await findWindows()).length} other window(s); it printed: ${t.stderr().slice(-2000)}` });
}

// The X server removes a client's windows only once it has seen the connection close, which may come after the
// process has ended: waits until no main window of `pids` is left, so the next test finds only its own.
export async function windowsGone(pids) {
  await waitFor(async () => {
    for (const id of await findWindows()) if (pids.includes(await windowPid(id))) return false;
    return true;
  }, { what: 'the windows of ended programs to go', timeout: 30000 });
}

// The live child processes of `pid`.
export function childPids(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      // pid (comm) state ppid ...: the name may hold spaces and parentheses, so read after the last ')'.
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(ppid) === pid && state !== 'Z') out.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// Every live process below `pid`.
function descendants(pid) {
  return childPids(pid).flatMap((c) => [c, ...descendants(c)]);
}

// A test file the runner ends for running past its time ends everything it started too: a program left on the shared
// display would be found by the next files' tests as theirs.
process.once('SIGTERM', () => {
  for (const p of descendants(process.pid)) {
    try {
      process.kill(p, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  process.exit(143);
});

function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// SIGTERM, then SIGKILL after `grace` ms; resolves once none of `pids` runs any more.
export async function endProcesses(pids, grace = 5000) {
  const signal = (sig) => pids.filter(alive).forEach((p) => {
    try {
      process.kill(p, sig);
    } catch {
      // already gone
    }
  });
  signal('SIGTERM');
  const end = Date.now() + grace;
  while (pids.some(alive) && Date.now() < end) await sleep(50);
  if (pids.some(alive)) {
    signal('SIGKILL');
    while (pids.some(alive)) await sleep(50);
  }
}

const SERIAL_LISTENERS = {
  'serial:connected': 'onConnected',
  'serial:disconnected': 'onDisconnected',
  'serial:data': 'onData',
  'serial:searching': 'onSearching',
  'serial:devices': 'onDevices',
  'serial:telemetria': 'onTelemetria',
  'serial:denied': 'onPortDenied',
};

// Subscribes through window.dalu to the device link's events; the page keeps them, in order, in a global array
// that the answer polls. `wait(pred)` answers the first event at or after `since` that satisfies `pred`.
export async function collectSerialEvents(session) {
  await session.exec(`window.__serialEvents = [];
    for (const [event, on] of Object.entries(${JSON.stringify(SERIAL_LISTENERS)}))
      window.dalu[on]((payload) => window.__serialEvents.push({ event, payload }));
    return true;`);
  const read = (since = 0) => session.exec(`return window.__serialEvents.slice(${Number(since)});`);
  return {
    read,
    // The number of events so far: a `since` for waiting on what comes after now.
    mark: () => session.exec('return window.__serialEvents.length;'),
    async wait(pred, { since = 0, what = 'event', timeout = 60000 } = {}) {
      return waitFor(async () => {
        const events = await read(since);
        const i = events.findIndex(pred);
        return i < 0 ? null : { ...events[i], index: since + i };
      }, { what, timeout, every: 100 });
    },
  };
}

// The page's text and clicks as a person sees them: exec(script); text(selector), the first match's text (null
// without one); click(selector), the first match that is shown and enabled, scrolled into view (false without one).
export function pageActions(session) {
  const exec = (script) => session.exec(script);
  const text = (selector) => exec(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null;`);
  const click = (selector) => exec(`const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.offsetParent !== null && !e.disabled);
    if (!el) return false; el.scrollIntoView({ block: 'center' }); el.click(); return true;`);
  return { exec, text, click };
}

// Keeps every toast the page shows from now on, in order, with the time it appeared, in the page itself (a toast
// leaves the screen after a while); answers a function that reads their texts, whose `timed()` reads them as
// [time, text].
export async function recordToasts(session) {
  await session.exec(`window.__toasts = [];
    const seen = new WeakSet();
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        for (const t of [n, ...n.querySelectorAll('.toast')]) {
          if (!t.classList.contains('toast') || seen.has(t)) continue;
          seen.add(t);
          window.__toasts.push([Date.now(), t.textContent]);
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
    return true;`);
  const timed = () => session.exec('return window.__toasts;');
  return Object.assign(async () => (await timed()).map(([, text]) => text), { timed });
}

// `pid` and every live process below it.
export function processTree(pid) {
  const out = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    out.push(p);
    todo.push(...childPids(p));
  }
  return out;
}

// Resident and proportional set sizes (MiB) of `pid` and every process below it, from /proc, each with its name.
export function memoryOfTree(pid) {
  const out = [];
  for (const p of processTree(pid)) {
    try {
      const status = readFileSync(`/proc/${p}/status`, 'utf8');
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      out.push({
        pid: p,
        name: readFileSync(`/proc/${p}/comm`, 'utf8').trim(),
        rss: Number(status.match(/^VmRSS:\s+(\d+)/m)?.[1] ?? 0) / 1024,
        pss: Number(rollup.match(/^Pss:\s+(\d+)/m)?.[1] ?? 0) / 1024,
      });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}
