// The real program on a desktop with a window manager (its own Xvfb with openbox), small programs with chosen
// names and the virtual keyboard: with automatic switching on, the keyboard ends on the profile (and variant)
// of the window in front after a start with a rule's program in front, a burst of switches, a rule added in
// the panel, the window in front closed, and a window manager that starts after the program. The program's own
// window changes nothing, and an unmatched window gets the default profile.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor, buildDir, WINDOW_TITLE } from './support/teko.js';
import { startDesktop } from './support/desktop.js';
import { PROGRAMS, CHANGES, startProgram, endsOn, profileIs } from './support/auto.js';

// What each program's window asks of the keyboard under CONFIG.
const WANTED = { 'Ventana rara': profileIs(2, true), Tercera: profileIs(0, false) };
for (const title of PROGRAMS['otra-cosa']) WANTED[title] = profileIs(1, false);
const profileLines = (model) => model.log.filter((l) => l.startsWith('SET_PROFILE'));

describe('with openbox running before the program', () => {
  let desktop;
  let started;
  let session;
  let model;
  let ids;

  before(async () => {
    desktop = await startDesktop();
    started = await startProgram(desktop, { front: 'Ventana rara' });
    ({ model, ids } = started);
    session = started.program.session;
  });

  after(async () => {
    await started?.program.close();
    desktop?.stop();
  });

  test('started with a rule\'s program in front, the keyboard takes its profile and variant', async () => {
    assert.equal((await session.evalAsync('return window.dalu.foreground.available();')).ok, true);
    await endsOn(model, profileIs(2, true), 'profile 2 with its variant after the start');
  });

  test('a program named by a rule switches the keyboard; the panel itself changes nothing; others get the default', async () => {
    await desktop.activate(ids['Otra cosa']);
    await endsOn(model, profileIs(1, false), 'profile 1');
    await desktop.activate(ids['Ventana rara']);
    await endsOn(model, profileIs(2, true), 'profile 2');
    const current = (await session.evalAsync('return window.dalu.foreground.current();')).ok;
    assert.equal(current.process, 'ventana-rara');
    assert.equal(current.title, 'Ventana rara');
    assert.equal(current.path, join(realpathSync(started.program.box.root), 'ventana-rara'));

    // The panel's own window in front, then the same program again: had the panel been announced, the
    // default profile would have come and gone (SET_PROFILE:0, SET_PROFILE:2); passed over, nothing is sent.
    await session.exec('document.querySelector("[data-goto=\\"view-auto\\"]").click(); return true;');
    const before = profileLines(model).length;
    const panel = await desktop.windowId(WINDOW_TITLE);
    await desktop.activate(panel);
    await desktop.activate(ids['Ventana rara']);
    await desktop.activate(ids.Tercera);
    await waitFor(async () => (await session.exec('return document.querySelector("#view-auto .auto-process")?.textContent')) === 'tercera', { what: 'the status block' });
    await endsOn(model, profileIs(0, false), 'the default profile');
    assert.deepEqual(profileLines(model).slice(before), ['SET_PROFILE:0']);
  });

  test('a burst of switches 20 ms apart ends on the profile and variant of the window in front', async () => {
    const alternate = (n, last) => [...Array.from({ length: n }, (_, i) => (i % 2 ? 'Ventana rara' : 'Otra cosa')), last];
    const bursts = [
      // From "Otra cosa": "Ventana rara" then back, 20 ms apart.
      ['Ventana rara', 'Otra cosa'],
      alternate(20, 'Ventana rara'),
      alternate(20, 'Otra cosa'),
    ];
    const titleOf = Object.fromEntries(Object.entries(ids).map(([title, id]) => [id, title]));
    for (const seq of bursts) {
      await desktop.activate(ids['Otra cosa']);
      await endsOn(model, profileIs(1, false), 'profile 1 before the burst');
      await desktop.switches(seq.map((title) => ({ id: ids[title], gapMs: 20 })));
      // The window manager itself may end a burst this fast on another window than the last one asked for
      // (openbox does, now and then): the keyboard must follow the window that is in front once it settled,
      // which is the last one asked for most of the time.
      let front;
      let since = 0;
      await endsOn(model, async (m) => {
        const now = titleOf[(await desktop.xdo('getactivewindow')).stdout.trim()] ?? null;
        if (now !== front) {
          front = now;
          since = Date.now();
        }
        return now != null && Date.now() - since >= 1000 && WANTED[now](m);
      }, `the end of ${seq.length} switches (last asked: ${seq.at(-1)})`);
    }
  });

  test('switching on applies the window in front now, once', async () => {
    const toggle = (on) => session.exec(`const b = document.querySelector('#view-auto [data-act="toggle"]');
      if (b.classList.contains('on') !== ${on}) b.click();
      return true;`);
    const isOn = () => session.exec('return document.querySelector("#view-auto [data-act=\\"toggle\\"]").classList.contains("on");');
    await session.exec('document.querySelector("[data-goto=\\"view-auto\\"]").click(); return true;');
    const cases = [
      // [in front when switched off, in front when switched on, the lines switching on must send]
      ['Otra cosa', 'Ventana rara', ['SET_PROFILE:2', 'SET_KEYMAP:2:3:0:9']],
      ['Ventana rara', 'Otra cosa', ['SET_PROFILE:1']],
    ];
    for (const [before, now, lines] of cases) {
      await desktop.activate(ids[before]);
      await endsOn(model, WANTED[before], `${before} before switching off`);
      await toggle(false);
      await waitFor(async () => !(await isOn()), { what: 'switching off' });
      await endsOn(model, (m) => String(m.ram.profiles[2].pages[0].keys[3]) === '0,0', 'the variant taken off');
      // The watcher is stopped: this window is not seen until switching is on again.
      await desktop.activate(ids[now]);
      const mark = model.log.length;
      await toggle(true);
      await endsOn(model, WANTED[now], `${now} after switching on`);
      assert.deepEqual(model.log.slice(mark).filter((l) => CHANGES.test(l)), lines, `${before} → ${now}`);
    }
  });

  test('a rule added in the panel applies to the program it was added for', async () => {
    await desktop.activate(ids.Tercera);
    await endsOn(model, profileIs(0, false), 'the default profile for a program without a rule');
    // In the panel: "Añadir la app actual" adds "tercera" with the active profile; then profile 1 is chosen.
    await desktop.activate(await desktop.windowId(WINDOW_TITLE));
    await session.exec('document.querySelector("[data-goto=\\"view-auto\\"]").click(); return true;');
    await session.exec('document.querySelector("#view-auto [data-act=\\"add-current\\"]").click(); return true;');
    await waitFor(() => session.exec(`const card = [...document.querySelectorAll('#view-auto .rule-card')].find((c) => c.querySelector('.rule-name')?.textContent === 'tercera');
      if (!card) return false;
      const select = card.querySelector('[data-act="rule-profile"]');
      select.value = '1';
      select.dispatchEvent(new Event('change', { bubbles: true }));
      return true;`), { what: 'the new card' });
    await desktop.activate(ids.Tercera);
    await endsOn(model, profileIs(1, false), 'profile 1 of the new rule');
    // The view's picture: WebKit paints no frame for a window others cover, so the panel comes to the front.
    await desktop.activate(await desktop.windowId(WINDOW_TITLE));
    const shots = join(buildDir, 'screenshots');
    mkdirSync(shots, { recursive: true });
    writeFileSync(join(shots, 'fullstack-auto.png'), Buffer.from(await session.screenshot(), 'base64'));
  });
  test('closing the window in front: openbox moves straight to the one before, and only its profile is sent', async () => {
    for (const closed of ['Otra cosa 2', 'Otra cosa 3', 'Otra cosa 4']) {
      await desktop.activate(ids['Ventana rara']);
      await endsOn(model, profileIs(2, true), 'profile 2 before');
      await desktop.activate(ids[closed]);
      await endsOn(model, profileIs(1, false), `profile 1 for ${closed}`);
      const mark = model.log.length;
      // openbox's own binding closes the active window and gives the focus back to the one before.
      await desktop.closeActive();
      await endsOn(model, profileIs(2, true), `profile 2 once ${closed} is closed`);
      assert.deepEqual(model.log.slice(mark).filter((l) => l.startsWith('SET_PROFILE')), ['SET_PROFILE:2'], closed);
    }
  });

  test('a window that names no process of its own (an xmessage): the status block and "Añadir la app actual" say so alike', async () => {
    const NO_PROGRAM = 'La ventana que tienes delante no tiene un programa que Teko pueda reconocer';
    const title = 'Aviso sin programa';
    // An Xt program: it sets WM_CLASS and its title, never _NET_WM_PID.
    const xmessage = spawn('xmessage', ['-title', title, 'Hola'], { env: desktop.env(), stdio: 'ignore' });
    try {
      await desktop.activate(await desktop.windowId(title));
      const current = await waitFor(async () => {
        const record = (await session.evalAsync('return window.dalu.foreground.current();')).ok;
        return record?.title === title && record;
      }, { what: 'the xmessage announced' });
      assert.deepEqual(current, { process: '', title, path: '' });
      await session.exec('document.querySelector("[data-goto=\\"view-auto\\"]").click(); return true;');
      await waitFor(async () => (await session.exec('return document.querySelector("#view-auto .auto-process")?.textContent')) === NO_PROGRAM,
        { what: 'the status block' });
      assert.equal(await session.exec('return document.querySelector("#view-auto .auto-title").textContent'), title);
      const cards = await session.exec('return document.querySelectorAll("#view-auto .rule-card").length');
      await session.exec('document.querySelector("#view-auto [data-act=\\"add-current\\"]").click(); return true;');
      await waitFor(async () => (await session.exec('return document.getElementById("toast-host")?.textContent ?? ""')).includes(NO_PROGRAM),
        { what: 'the toast' });
      assert.equal(await session.exec('return document.querySelectorAll("#view-auto .rule-card").length'), cards);
      // For a person to look at; the panel's own window in front is passed over by the watcher.
      await desktop.activate(await desktop.windowId(WINDOW_TITLE));
      const shots = join(buildDir, 'screenshots');
      mkdirSync(shots, { recursive: true });
      writeFileSync(join(shots, 'fullstack-auto-no-program.png'), Buffer.from(await session.screenshot(), 'base64'));
    } finally {
      xmessage.kill();
    }
  });
});

describe('with the window manager started after the program', () => {
  let desktop;
  let started;

  before(async () => {
    desktop = await startDesktop({ wm: false });
    started = await startProgram(desktop);
  });

  after(async () => {
    await started?.program.close();
    desktop?.stop();
  });

  test('switching begins once openbox is there', async () => {
    const { program, model, ids } = started;
    assert.equal((await program.session.evalAsync('return window.dalu.foreground.available();')).ok, false);
    await desktop.startWm();
    await desktop.activate(ids['Otra cosa']);
    await endsOn(model, profileIs(1, false), 'profile 1');
    await desktop.activate(ids['Ventana rara']);
    await endsOn(model, profileIs(2, true), 'profile 2 with its variant');
  });
});
