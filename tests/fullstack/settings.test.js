// The settings view, filming mode and tips in the real program with the virtual keyboard on a pseudo-terminal:
// the device pane is shown; the sleep, animation-speed and intro cards send exactly their commands; filming mode
// installs the five filming profiles and keeps a complete copy in the data folder whose hash is the stored one;
// turning it off puts back the keyboard as it was, checked, and deletes the copy; the tips view lists every tip
// and the tip videos synced from the download site come back as data URLs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { openSession, sandbox, waitFor, buildDir, pageActions } from './support/teko.js';
import { DeviceBench } from './support/devices.js';
import { makeMp4 } from './support/videos.js';
import { KeyboardModel, emptyDevicePage, crc32 } from '../virtual-device/vocabulary.js';
import { encodeArchive } from '../../web/src/archive.js';
import { TIPS } from '../../web/src/views/tips.js';

const icon = (seed) => Uint8Array.from({ length: 360 }, (_, i) => (i * 11 + seed * 29) & 255);

// Three profiles, the first with two pages, icons on keys and profiles, settings away from the factory's, and
// one archived profile in the keyboard's profile store.
async function userKeyboard() {
  const model = new KeyboardModel({ profiles: 3 });
  model.ram.profiles.forEach((profile, p) => {
    profile.name = ['Fotos', 'Código', 'Audio'][p];
    if (p === 0) profile.pages.push(emptyDevicePage());
    profile.pages.forEach((page, g) => {
      page.labels = page.labels.map((_, i) => (i < 10 ? `T${p}${g}${i}` : ''));
      page.keys = page.keys.map((_, i) => (i < 12 ? [1, 4 + ((p * 7 + g * 3 + i) % 20)] : [0, 0]));
      page.rotary[0] = [1, 0, 7];
      page.rotary[1] = [1, 0, 8];
      page.scroll = [[24 + p, g & 1], [21, 0]];
      for (const slot of [0, 2, 5]) page.icons[slot] = icon(p * 40 + g * 10 + slot);
      if (g === 0) page.icons[20] = icon(900 + p);
    });
  });
  Object.assign(model.ram.settings, { timeout: 10, intro: 3, helpExit: 30, rotInvert: 2, demoAuto: 60 });
  const archived = await encodeArchive([{ uid: 'a1b2c3d4e5f6', rev: 2, savedAt: '2026-01-05T10:00:00.000Z', name: 'Viejo',
    data: { name: 'Viejo', pageCount: 1, pages: [] } }]);
  model.stores.PSTORE.data = archived;
  model.stores.PSTORE.crc = crc32(archived);
  model.flash = structuredClone(model.ram);
  return model;
}

// The download site on the loopback interface: no newer version or firmware, and a tips manifest with one video.
function downloadSite(video) {
  const manifest = { videos: [{ id: 'modo-ayuda', fichero: 'modo-ayuda.mp4', sha256: createHash('sha256').update(video).digest('hex'), bytes: video.length }] };
  const answers = {
    '/descargas/latest.json': JSON.stringify({ version: '0.0.0' }),
    '/descargas/releases.json': '[]',
    '/descargas/tips-video/manifest.json': JSON.stringify(manifest),
    '/descargas/tips-video/modo-ayuda.mp4': video,
  };
  const server = createServer((req, res) => {
    const body = answers[req.url.split('?')[0]];
    if (body === undefined) res.writeHead(404).end();
    else res.writeHead(200).end(body);
  });
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r({ server, origin: `http://127.0.0.1:${server.address().port}` })));
}

const SETTING_LINE = /^(SET_|PLAY_INTRO|DEMO)/;
// Lines that change what the keyboard holds.
const WRITE_LINE = /^(SET_|ADD_|DEL_|SAVE_|MSTORE_BEGIN|PSTORE_BEGIN|RESET|MOVE_|COPY_|CLEAR_)/;

test('settings cards, filming mode on and off, and the tips view', { timeout: 600000 }, async () => {
  const video = makeMp4();
  const site = await downloadSite(video);
  const box = sandbox();
  box.env.TEKO_TEST_ORIGIN = site.origin;
  const bench = new DeviceBench();
  bench.port('teclado', 'keyboard', 'KB1');
  const model = await userKeyboard();
  let session;
  try {
    await bench.plug('teclado', model);
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    const { exec, text, click } = pageActions(session);
    const visible = (selector) => exec(`const el = document.querySelector(${JSON.stringify(selector)}); return !!el && el.offsetParent !== null;`);
    // Screenshots for looking at the screens, with TEKO_SHOTS set: a WebDriver screenshot can stall the session.
    const shot = async (name) => {
      if (!process.env.TEKO_SHOTS) return;
      const dir = join(buildDir, 'screenshots');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, name), Buffer.from(await session.screenshot(), 'base64'));
    };
    // The keyboard has settled once nothing has written to it for a while: the connection's macro and archive
    // work is over.
    const settled = async (what) => {
      let count = -1;
      let since = Date.now();
      await waitFor(() => {
        const n = model.log.filter((l) => WRITE_LINE.test(l)).length + (model.stores.MSTORE.pending ? 1 : 0);
        if (n !== count) {
          count = n;
          since = Date.now();
        }
        return Date.now() - since > 2000;
      }, { timeout: 60000, what });
    };

    await waitFor(async () => (await text('#connection-status-badge .status-text')) === 'Conectado', { timeout: 30000, what: 'connection' });
    await waitFor(async () => (await exec('return !document.getElementById("app-splash")')) === true, { timeout: 30000, what: 'start-up screen' });
    await settled('the connection work to end');

    // The device pane, named after the keyboard.
    assert.equal(await click('#btn-settings'), true);
    await waitFor(() => visible('#pane-aparato'), { what: 'the device pane' });
    assert.equal(await visible('.s-nav-item[data-pane="aparato"]'), true);
    assert.match(await text('.s-nav-item[data-pane="aparato"]'), /Teclado/);
    assert.match(await text('#device-info-list'), /Perfiles\s*3 \/ 8/);

    // Each card sends its one command and, once the keyboard confirmed it, marks the option that the stored
    // value shows (150% of the menu's 200 is capped at 255, which shows as 125%).
    const anim = (group, value) => `#settings-animspeed .s-anim-row[data-group="${group}"] button[data-value="${value}"]`;
    const cards = [
      ['#settings-timeout button[data-value="1"]', 'SET_TIMEOUT:1', () => model.ram.settings.timeout === 1, '#settings-timeout button[data-value="1"]'],
      [anim(0, 150), 'SET_ANIMSPEED:0:255', () => model.ram.settings.animSpeed[0] === 255, anim(0, 125)],
      [anim(1, 50), 'SET_ANIMSPEED:1:33', () => model.ram.settings.animSpeed[1] === 33, anim(1, 50)],
      [anim(3, 75), 'SET_ANIMSPEED:3:105', () => model.ram.settings.animSpeed[3] === 105, anim(3, 75)],
      ['#settings-intro button[data-value="2"]', 'SET_INTRO:2', () => model.ram.settings.intro === 2, '#settings-intro button[data-value="2"]'],
      ['#btn-intro-play', 'PLAY_INTRO', () => model.log.includes('PLAY_INTRO'), null],
    ];
    const start = model.log.length;
    for (const [selector, line, done, shown] of cards) {
      assert.equal(await click(selector), true, selector);
      await waitFor(done, { what: line });
      if (shown) {
        await waitFor(async () => (await exec(`return document.querySelector(${JSON.stringify(shown)})?.classList.contains('active');`)) === true,
          { what: `${shown} marked`, timeout: 10000 });
      }
    }
    assert.deepEqual(model.log.slice(start).filter((l) => SETTING_LINE.test(l)), cards.map(([, line]) => line));
    await exec('document.getElementById("settings-animspeed").scrollIntoView(); return true;');
    await shot('fullstack-settings-device.png');
    // The changed settings reach the keyboard's flash by the editor's automatic save.
    await waitFor(() => model.flash.settings.intro === 2 && model.flash.settings.timeout === 1, { timeout: 30000, what: 'the automatic save' });
    await settled('the automatic save to end');

    // Filming mode on.
    const before = model.dump();
    const filmingCard = async () => ({ estado: await text('#rodaje-estado'), msg: await text('#rodaje-msg') });
    assert.equal(await click('#btn-rodaje-toggle'), true);
    await waitFor(() => click('.alert button.is-default'), { what: 'the confirmation' });
    await waitFor(async () => (await filmingCard()).estado === 'Activo', { timeout: 240000, every: 250, what: 'filming mode on' });
    assert.equal((await filmingCard()).msg,
      'Modo grabación activado: el teclado tiene los 5 perfiles de grabación. Tu configuración está guardada. Mientras dure, lo que cambies en los perfiles y las macros no se guarda en el teclado y se descarta al quitar el modo.');
    assert.deepEqual(model.ram.profiles.map((p) => p.name), ['PPoint', 'Excel', 'Llamada', 'Windows', 'Música'].map((n) => Buffer.from(n).subarray(0, 7).toString()));
    assert.deepEqual(model.flash.profiles.map((p) => p.name), model.ram.profiles.map((p) => p.name));
    assert.deepEqual(model.ram.profiles[0].pages[0].keys[10], [1, 10]);
    assert.equal(model.ram.profiles[0].pages[0].labels[9], 'SAVE'); // key 11 has the tenth screen
    assert.equal(model.ram.settings.timeout, 0);
    assert.equal(model.ram.settings.demoAuto, 0);

    const copyPath = join(box.dataDir, 'rodaje-copia.json');
    const copyText = readFileSync(copyPath, 'utf8');
    const stored = JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
    assert.equal(stored.rodaje.estado, 'activo');
    assert.equal(createHash('sha256').update(copyText).digest('hex'), stored.rodaje.hash);
    const copy = JSON.parse(copyText);
    assert.equal(copy.format, 'dalu-backup');
    assert.equal(copy.completa, true);
    assert.deepEqual(copy.profiles.map((p) => p.name), ['Fotos', 'Código', 'Audio']);
    assert.equal(copy.profiles[0].pages.length, 2);
    assert.deepEqual(Object.keys(copy.profiles[0].pages[1].icons ?? {}).sort(), ['0', '2', '5']);
    assert.equal(copy.archivo?.hex, Buffer.from(model.stores.PSTORE.data).toString('hex'));
    assert.equal(await visible('#rodaje-tag'), true);
    await shot('fullstack-settings-filming.png');

    // Filming mode off: the user's keyboard comes back, checked against the copy, and the copy goes.
    await settled('the filming work to end');
    assert.equal(await click('#btn-rodaje-toggle'), true);
    await waitFor(() => click('.alert button.is-default'), { what: 'the confirmation' });
    await waitFor(async () => (await filmingCard()).estado === 'Apagado' && !(await exec('return document.getElementById("btn-rodaje-toggle").disabled')),
      { timeout: 240000, every: 250, what: 'filming mode off' });
    assert.equal((await filmingCard()).msg, 'Modo grabación desactivado: tu configuración está restaurada y comprobada.');
    assert.deepEqual(model.dump(), before);
    assert.deepEqual(model.flash.profiles.map((p) => p.name), ['Fotos', 'Código', 'Audio']);
    assert.equal(existsSync(copyPath), false);
    const after = JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
    assert.equal(after.rodaje.estado, 'apagado');
    assert.equal(after.rodaje.hash, null);
    assert.equal(await visible('#rodaje-tag'), false);

    // The tips view lists every tip; the synced video comes back as a data URL.
    assert.equal(await click('#btn-tips'), true);
    await waitFor(async () => (await exec('return document.querySelectorAll("#view-tips .tip-card").length')) === TIPS.length, { what: 'the tips' });
    assert.equal(TIPS.length, 19);
    const titles = await exec('return [...document.querySelectorAll("#view-tips .tip-title")].map((e) => e.firstChild.textContent.trim());');
    assert.deepEqual([...titles].sort(), TIPS.map((t) => t.titulo).sort());
    const src = await waitFor(async () => (await session.evalAsync('return await window.dalu.tips.videoSrc("modo-ayuda");')).ok, { timeout: 30000, what: 'the tip video' });
    assert.equal(src, `data:video/mp4;base64,${video.toString('base64')}`);
    assert.equal((await session.evalAsync('return await window.dalu.tips.videoSrc("grabadora");')).ok, null);
    await shot('fullstack-tips.png');
  } finally {
    await session?.close();
    await bench.cleanup();
    site.server.close();
    box.cleanup();
  }
});
