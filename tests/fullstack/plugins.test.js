// Plugins in the real program: a key whose macro is a plugin step sends the plugin's request to a loopback
// HTTP server when the keyboard sends "MACRO:<n>", five quick steps of a coalesced action send one request with
// their sum, and a package picked in the real file chooser installs and lists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';

import { openSession, sandbox, waitFor, run, repo } from './support/teko.js';
import { DeviceBench } from './support/devices.js';
import { KeyboardModel, emptyDevicePage } from '../virtual-device/vocabulary.js';

const call = (session, expr) => session.evalAsync(`return await ${expr};`);

function requestLog() {
  const lines = [];
  const server = createServer((req, res) => {
    lines.push(`${req.method} ${req.url}`);
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ temp: '21.5', count: 3 }));
  });
  return { lines, server, listen: () => new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port))) };
}

const manifest = (base) => ({
  id: 'lamp', name: 'Lámpara', apiVersion: 2, request: { base },
  actions: [
    { op: 'on', label: 'Encender', request: { path: '/on/{{settings.room}}', query: { v: '{{value}}' } } },
    { op: 'vol', label: 'Volumen', targets: ['turn'], step: 1, coalesce: { ms: 2000 }, request: { path: '/vol', query: { d: '{{value}}' } } },
  ],
  views: [{ op: 'temp', label: 'Temperatura', request: { path: '/temp' }, value: '{{response.temp}}' }],
  settings: { fields: [{ key: 'room', default: 'sala' }] },
  test: { request: { path: '/ping' }, detail: 'Hay {{response.count}} avisos' },
});

test('plugin steps of PC macros reach the plugin\'s server; a package installs from the file chooser', async () => {
  const box = sandbox();
  const bench = new DeviceBench();
  const http = requestLog();
  const port = await http.listen();
  const base = `http://127.0.0.1:${port}`;
  mkdirSync(join(box.dataDir, 'plugins', 'lamp'), { recursive: true, mode: 0o700 });
  writeFileSync(join(box.dataDir, 'plugins', 'lamp', 'plugin.json'), JSON.stringify(manifest(base)));
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({
    macros: [
      { id: 4, name: 'Complemento: lamp', actions: [{ type: 'plugin', plugin: 'lamp', op: 'on', value: 3 }] },
      { id: 5, name: 'Complemento: lamp', actions: [{ type: 'plugin', plugin: 'lamp', op: 'vol', value: 1 }] },
    ],
    plugins: { lamp: { settings: { room: 'cocina 2' } } },
  }), { mode: 0o600 });
  let session;
  try {
    bench.port('teclado', 'keyboard', 'KB1');
    const kb = await bench.plug('teclado');
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    await waitFor(async () => (await call(session, 'window.dalu.getDeviceInfo()')).ok?.device, { what: 'keyboard active' });

    const list = (await call(session, 'window.dalu.plugins.list()')).ok;
    assert.deepEqual(list.map((p) => [p.id, p.name, p.enabled]), [['lamp', 'Lámpara', true]]);

    assert.ok(kb.macro(4));
    await waitFor(() => http.lines.length >= 1, { what: 'the action\'s request' });
    assert.deepEqual(http.lines, ['GET /on/cocina%202?v=3']);

    // The five steps reach the program one by one, through the keyboard's link: the window is wide enough for
    // them all to fall in it on a busy machine too. Nothing more follows them: a step sent once their request
    // has come goes out alone, a window later, as the next request.
    for (let i = 0; i < 5; i++) assert.ok(kb.macro(5));
    await waitFor(() => http.lines.length >= 2, { what: 'the coalesced request' });
    assert.ok(kb.macro(5));
    await waitFor(() => http.lines.length >= 3, { what: 'the request of the step sent after it' });
    assert.deepEqual(http.lines.slice(1), ['GET /vol?d=5', 'GET /vol?d=1']);

    const read = (await call(session, 'window.dalu.plugins.read("lamp", "temp")')).ok;
    assert.deepEqual(read, { ok: true, value: 21.5 });
    const tested = (await call(session, 'window.dalu.plugins.test("lamp", {})')).ok;
    assert.deepEqual(tested, { ok: true, detail: 'Hay 3 avisos' });

    // A package picked in the file chooser.
    const pkg = join(box.root, 'reloj.daluplugin');
    const entries = join(box.root, 'entries.json');
    writeFileSync(entries, JSON.stringify([
      { name: 'reloj/plugin.json', data: JSON.stringify({ id: 'reloj', name: 'Reloj', apiVersion: 2 }) },
      { name: '../fuera.txt', data: 'x' },
    ]));
    const made = await run('python3', [join(repo, 'tests/cpp/support/make_zip.py'), pkg, entries], box.env);
    assert.equal(made.code, 0, made.stderr);
    await session.evalAsync('window.__install = null; window.dalu.plugins.install().then((r) => { window.__install = r; }); return true;');
    let dialog = '';
    await waitFor(async () => {
      const r = await run('xdotool', ['search', '--name', '^Instalar complemento$'], box.env);
      dialog = r.stdout.trim().split('\n')[0] ?? '';
      return dialog !== '';
    }, { what: 'the file chooser' });
    // The path goes into the chooser's location entry (Ctrl+L opens and focuses it, Ctrl+A replaces what an
    // earlier try left there) and Return picks the file. Keys typed before the chooser has finished mapping can
    // be lost, so a try that leaves the chooser open is made again.
    let installed = null;
    const result = async () => (await session.evalAsync('return window.__install;')).ok;
    const chooserOpen = async () =>
      (await run('xdotool', ['search', '--name', '^Instalar complemento$'], box.env)).stdout.trim() !== '';
    for (let attempt = 0; attempt < 4 && installed === null; attempt++) {
      if (attempt > 0 && !(await chooserOpen())) {
        // The chooser took the path: only the answer is still on its way.
        await waitFor(async () => (installed = await result()) !== null, { what: 'the installation', timeout: 30000 });
        break;
      }
      await run('xdotool', ['windowfocus', '--sync', dialog], box.env);
      await run('xdotool', ['key', 'ctrl+l'], box.env);
      await run('xdotool', ['key', 'ctrl+a'], box.env);
      await run('xdotool', ['type', '--delay', '30', pkg], box.env);
      await run('xdotool', ['key', 'Return'], box.env);
      try {
        await waitFor(async () => {
          installed = await result();
          return installed !== null;
        }, { what: 'the installation', timeout: attempt === 3 ? 30000 : 8000 });
      } catch (e) {
        if (attempt === 3) throw e;
      }
    }
    assert.equal(installed?.ok, true, JSON.stringify(installed));
    assert.equal(installed.plugin.id, 'reloj');
    const after = (await call(session, 'window.dalu.plugins.list()')).ok;
    assert.deepEqual(after.map((p) => p.id), ['lamp', 'reloj']);
  } finally {
    await session?.close();
    await bench.cleanup();
    http.server.close();
    box.cleanup();
  }
});

test('a hanging plugin server stalls no other command; a test\'s retries end; a reinstall killed between its renames is finished at start', async () => {
  const box = sandbox();
  const tmp = join(box.root, 'tmp');
  mkdirSync(tmp);
  const env = { ...box.env, TMPDIR: tmp };
  // The extraction folder of an installation killed with its process.
  const ended = spawnSync('true').pid;
  mkdirSync(join(tmp, `dalu-plugin-${ended}-Ab12Cd`));
  writeFileSync(join(tmp, `dalu-plugin-${ended}-Ab12Cd`, 'plugin.json'), '{}');

  const held = [];
  const server = createServer((req, res) => {
    if (req.url.startsWith('/hang')) {
      held.push(res);  // answered never (until the test ends)
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ temp: '21.5', count: 3 }));
  });
  const port = await new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)));
  const refused = await new Promise((r) => {
    const closed = createServer();
    closed.listen(0, '127.0.0.1', () => {
      const p = closed.address().port;
      closed.close(() => r(p));
    });
  });
  const plugins = join(box.dataDir, 'plugins');
  const put = (folder, manifest) => {
    mkdirSync(join(plugins, folder), { recursive: true, mode: 0o700 });
    writeFileSync(join(plugins, folder, 'plugin.json'), JSON.stringify(manifest));
  };
  const base = `http://127.0.0.1:${port}`;
  put('lento', { id: 'lento', name: 'Lento', apiVersion: 2, request: { base, timeoutMs: 60000 },
    views: ['temp', 'hum', 'wind'].map((op) => ({ op, label: op, request: { path: `/hang/${op}` }, value: '{{response.temp}}' })) });
  put('rapido', { id: 'rapido', name: 'Rápido', apiVersion: 2, request: { base },
    settings: { fields: [] }, test: { request: { path: '/ping' }, detail: 'Hay {{response.count}} avisos' } });
  put('terco', { id: 'terco', name: 'Terco', apiVersion: 2, request: { base: `http://127.0.0.1:${refused}` },
    settings: { fields: [] }, test: { request: { path: '/ping' }, retries: 4294967295 } });
  // Killed between the reinstall's renames: the old version moved aside, the new one complete beside it.
  put('.lamp.viejo', { id: 'lamp', name: 'Lámpara', apiVersion: 2, version: '1' });
  put('.lamp.nuevo', { id: 'lamp', name: 'Lámpara', apiVersion: 2, version: '2' });
  let session;
  try {
    session = await openSession(env);
    const list = (await call(session, 'window.dalu.plugins.list()')).ok;
    assert.deepEqual(list.map((p) => [p.id, p.version]), [['lamp', '2'], ['lento', '—'], ['rapido', '—'], ['terco', '—']]);
    assert.deepEqual(readdirSync(plugins).sort(), ['lamp', 'lento', 'rapido', 'terco']);
    assert.equal(existsSync(join(tmp, `dalu-plugin-${ended}-Ab12Cd`)), false);

    // Three reads wait on the hanging server...
    await session.evalAsync(`window.__reads = [];
      for (const op of ['temp', 'hum', 'wind']) window.dalu.plugins.read('lento', op).then((r) => window.__reads.push(r));
      return true;`);
    await waitFor(() => held.length >= 3, { what: 'three reads at the hanging server' });
    // ...and every other command still answers: a test of another plugin, the list, a device query.
    const tested = (await call(session, 'window.dalu.plugins.test("rapido", {})')).ok;
    assert.deepEqual(tested, { ok: true, detail: 'Hay 3 avisos' });
    assert.equal((await call(session, 'window.dalu.plugins.list()')).ok.length, 4);
    assert.deepEqual((await session.evalAsync('return window.__reads;')).ok, []);

    // A test asking for endless retries against a refused port ends, in the program's own words.
    const stubborn = (await call(session, 'window.dalu.plugins.test("terco", {})')).ok;
    assert.deepEqual(stubborn, { ok: false, error: 'no se pudo conectar con el servicio' });
    const log = readFileSync(join(box.dataDir, 'dalu.log'), 'utf8');
    assert.match(log, /\[plugins\] «lamp»: se completó una instalación interrumpida/);
    assert.match(log, /\[plugins\] petición: Couldn't connect to server/);
  } finally {
    for (const res of held) res.destroy();
    await session?.close();
    server.close();
    box.cleanup();
  }
});

// Eight pages of live key screens, all reading views of a plugin whose server takes every connection and never
// answers, with a time-out that would never end: the keyboard turns through them, each page's reads reach the
// server, and meanwhile a firmware check, the installed-programs list and another plugin's test answer; the
// dead server never holds more than a few connections.
test('live views of a dead plugin server over pages turned on the keyboard hold nothing but their own reads', { timeout: 300000 }, async () => {
  const box = sandbox();
  const bench = new DeviceBench();
  const PAGES = 8;
  const SCREENS = 10;
  const seen = [];          // paths asked of the dead server, in order
  const open = new Set();   // its connections still open
  let mostOpen = 0;
  const held = [];
  const server = createServer((req, res) => {
    if (req.url.startsWith('/hang/')) {
      seen.push(req.url);
      held.push(res);
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ count: 3 }));
  });
  server.on('connection', (socket) => {
    open.add(socket);
    mostOpen = Math.max(mostOpen, open.size);
    socket.on('close', () => open.delete(socket));
  });
  const port = await new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)));
  const base = `http://127.0.0.1:${port}`;
  const op = (page, screen) => `p${page}s${screen}`;
  const put = (folder, manifest) => {
    mkdirSync(join(box.dataDir, 'plugins', folder), { recursive: true, mode: 0o700 });
    writeFileSync(join(box.dataDir, 'plugins', folder, 'plugin.json'), JSON.stringify(manifest));
  };
  const views = [];
  const macros = [];
  for (let page = 0; page < PAGES; page++) {
    for (let screen = 0; screen < SCREENS; screen++) {
      views.push({ op: op(page, screen), label: 'T', request: { path: `/hang/${op(page, screen)}` }, value: '{{response.temp}}' });
      macros.push({ id: 1 + page * SCREENS + screen, name: 'Complemento: muerto',
        actions: [{ type: 'plugin', plugin: 'muerto', op: op(page, screen) }] });
    }
  }
  put('muerto', { id: 'muerto', name: 'Muerto', apiVersion: 2, request: { base, timeoutMs: 4294967295 }, views });
  put('rapido', { id: 'rapido', name: 'Rápido', apiVersion: 2, request: { base },
    test: { request: { path: '/ping' }, detail: 'Hay {{response.count}} avisos' } });
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({ macros }), { mode: 0o600 });
  // The keyboard: eight pages whose ten keys with a screen each play the macro of one view.
  const model = new KeyboardModel({ profiles: 1, maxPages: PAGES });
  const profile = model.ram.profiles[0];
  profile.pages = Array.from({ length: PAGES }, (_, page) => {
    const p = emptyDevicePage();
    for (let screen = 0; screen < SCREENS; screen++) p.keys[screen < 9 ? screen : 10] = [251, 1 + page * SCREENS + screen];
    return p;
  });
  model.flash = structuredClone(model.ram);
  let session;
  try {
    bench.port('teclado', 'keyboard', 'KB1');
    const kb = await bench.plug('teclado', model);
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    await waitFor(async () => (await call(session, 'window.dalu.getDeviceInfo()')).ok?.device, { what: 'keyboard active' });
    const askedOf = (page) => seen.some((path) => path.startsWith(`/hang/p${page}s`));
    await waitFor(() => askedOf(0), { timeout: 60000, what: 'the reads of the first page at the dead server' });
    // The user turns the pages on the keyboard, each once its reads have reached the server.
    for (let page = 1; page < PAGES; page++) {
      for (const line of model.userSelectPage(page)) kb.send(line);
      await waitFor(() => askedOf(page), {
        timeout: 30000, what: `the reads of page ${page + 1} at the dead server`,
        seen: () => `the last paths asked ${seen.slice(-8).join(' ')}, ${open.size} connection(s) open`,
      });
    }
    // Meanwhile every other waiting command answers: a firmware check, the programs list, another plugin's test.
    await session.evalAsync(`window.__answers = {};
      const keep = (name) => (r) => { window.__answers[name] = r; };
      const failed = (name) => (e) => { window.__answers[name] = { failed: String(e) }; };
      window.dalu.firmware.check({ aparato: 'teclado', maxFw: null, currentFw: '4.36' }).then(keep('firmware'), failed('firmware'));
      window.dalu.listInstalledApps().then(keep('programs'), failed('programs'));
      window.dalu.plugins.test('rapido', {}).then(keep('test'), failed('test'));
      return true;`);
    const answers = await waitFor(async () => {
      const got = (await session.evalAsync('return window.__answers;')).ok;
      return Object.keys(got ?? {}).length === 3 ? got : null;
    }, { what: 'the firmware check, the programs list and the plugin test' });
    assert.equal(answers.firmware.failed, undefined, JSON.stringify(answers.firmware));
    assert.ok(['idle', 'error'].includes(answers.firmware.status), JSON.stringify(answers.firmware));
    assert.ok(Array.isArray(answers.programs), JSON.stringify(answers.programs));
    assert.deepEqual(answers.test, { ok: true, detail: 'Hay 3 avisos' });
    // The reads of the pages left were withdrawn: only the last page's few reads hold connections.
    await waitFor(() => open.size <= 4 && seen.length >= 4, { what: 'the reads of the pages left to let go' });
    assert.ok(mostOpen <= 8, `the dead server held ${mostOpen} connections at once`);
  } finally {
    for (const res of held) res.destroy();
    await session?.close();
    await bench.cleanup();
    server.close();
    box.cleanup();
  }
});
