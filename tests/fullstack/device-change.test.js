// The real program with a virtual keyboard and a wheel on pseudo-terminals, the keyboard in use: what the page
// showed for the keyboard stays the keyboard's when the wheel takes its place, whether the keyboard is unplugged
// or the wheel is chosen in "Ajustes". A profile name field that had the focus sends the keyboard's name to no
// wheel, and a "delete this profile?" dialog left open deletes nothing on the wheel.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { ELEMENT_KEY, openSession, recordToasts, sandbox, waitFor } from './support/teko.js';
import { keyboardAndWheelBench, wheelModel } from './support/devices.js';
import { waitUntilReady } from './support/keyboard.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

const KEYBOARD_PROFILES = ['Oficina', 'Casa'];
const WHEEL_PROFILES = ['Girar', 'Zoom'];
const TYPED = 'x';
const TAB = '\uE004';
const DELETE_TITLE = `¿Eliminar del teclado el perfil «${KEYBOARD_PROFILES[1]}»?`;
const PROFILE_DELETED = 'Perfil eliminado';
const KEYBOARD_GONE = 'El teclado ya no está conectado';

// A model whose profiles carry `names`, in its working copy and in its memory.
function named(model, names) {
  names.forEach((name, i) => { model.flash.profiles[i].name = name; });
  model.restart();
  return model;
}

const visible = (selector) => `return [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.offsetParent !== null) ?? null;`;

// A real click (WebDriver's) on the element `find` (a script) answers, once it answers one. A page that redraws
// may replace the element in between: the new one is found and clicked.
async function click(session, find, what) {
  for (let attempt = 1; ; attempt++) {
    const el = await waitFor(() => session.exec(find), { timeout: 30000, what });
    try {
      await session.request('POST', `/session/${session.id}/element/${el[ELEMENT_KEY]}/click`, {});
      return;
    } catch (e) {
      if (attempt >= 5 || !/stale element reference/.test(e.message)) throw e;
    }
  }
}

// Keys pressed and released one after another, to whatever has the focus.
const press = (session, ...keys) => session.request('POST', `/session/${session.id}/actions`, {
  actions: [{ type: 'key', id: 'teclas', actions: keys.flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]) }],
});

// Whether the page has the wheel in use.
const onWheel = (session, wheel) => session.exec(`const badge = document.getElementById('connection-status-badge');
  return badge.querySelector('.status-text').textContent === 'Conectado'
    && badge.getAttribute('data-tip').startsWith('Firmware ${wheel.fields.fw}\\n');`);

// The ways the wheel comes to be in use in place of the keyboard.
const changes = [
  {
    name: 'the keyboard unplugged',
    async change({ bench }) {
      await bench.unplug('teclado');
    },
  },
  // The clicks that get there take the focus from the name field on the way.
  {
    name: 'the wheel chosen in "Ajustes", the keyboard still plugged in',
    async change({ session, bench, wheel }) {
      await click(session, visible('#btn-settings'), 'the "Ajustes" button');
      await click(session, `const row = [...document.querySelectorAll('#teclados-list .s-row')]
          .find((r) => r.querySelector('.s-row-label')?.textContent.includes(${JSON.stringify(bench.path('rueda'))}));
        return row?.querySelector('button') ?? null;`, 'the wheel\'s "Editar este"');
      await waitFor(() => onWheel(session, wheel), { timeout: 30000, what: 'the wheel in use' });
      await click(session, visible('#btn-profiles'), 'the "Perfiles" button');
    },
  },
];

// Whether "Perfiles" is on screen listing the wheel's profiles.
const wheelProfilesShown = async (session) => JSON.stringify(await session.exec(`const body = document.getElementById('profiles-body');
  return body.offsetParent === null ? null : [...body.querySelectorAll('.pm-prof-name')].map((e) => e.textContent);`)) === JSON.stringify(WHEEL_PROFILES);

// Every line the page has sent to the device in use has been answered and handled (the device answers in order),
// no profile operation is under way ("Nuevo" usable again) and nothing is left unsaved.
async function settled(session) {
  const echo = `ECO:listo ${Date.now()}`;
  const sent = await session.evalAsync(`await new Promise((resolve, reject) => {
      window.dalu.onData((line) => { if (line === ${JSON.stringify(echo.replace('ECO:', 'ECO:OK:'))}) resolve(); });
      window.dalu.sendCommand(${JSON.stringify(echo)}).then((ok) => { if (!ok) reject(new Error('not sent')); }, reject);
    }); return true;`);
  assert.deepEqual(sent, { ok: true }, 'a line through to the device in use and back');
  await waitFor(() => session.exec(`const button = document.getElementById('btn-save-flash');
      const nuevo = document.querySelector('#profiles-body [data-act="profile-new"]');
      return !document.querySelector('.alert-backdrop') && nuevo && !nuevo.disabled
        && !button.classList.contains('has-changes') && button.querySelector('.save-label').textContent === 'Guardado';`),
  { timeout: 30000, what: 'the page settled on the wheel' });
}

// The program with the keyboard in use in "Perfiles" and the wheel beside it; `body` gets the bench.
async function onBench(body) {
  const box = sandbox();
  const bench = keyboardAndWheelBench(box);
  const keyboardModel = named(new KeyboardModel({ profiles: 2 }), KEYBOARD_PROFILES);
  const wheelM = named(wheelModel({ profiles: 2 }), WHEEL_PROFILES);
  let session;
  try {
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    const kb = await bench.plug('teclado', keyboardModel);
    await waitUntilReady(session);
    const wheel = await bench.plug('rueda', wheelM);
    await waitFor(() => wheel.mirroring && wheel.hostAppCount >= 1, { timeout: 30000, what: 'the wheel identified beside the keyboard' });
    const toasts = await recordToasts(session);
    await click(session, visible('#btn-profiles'), 'the "Perfiles" button');
    await waitFor(async () => (await session.exec('return document.querySelectorAll("#profiles-body .pm-prof").length')) === 2, { what: 'profile rows' });
    await body({ session, bench, kb, wheel, wheelModel: wheelM, toasts });
  } finally {
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
}

for (const c of changes) {
  test(`${c.name} while the name field has the focus: a key typed then sends the keyboard's name to no wheel`, async () => {
    await onBench(async ({ session, bench, kb, wheel, wheelModel: model }) => {
      await click(session, visible('#profiles-body .pm-name'), 'the name field');
      assert.equal(await session.exec('const f = document.activeElement; return f.matches(".pm-name") ? f.value : null;'), KEYBOARD_PROFILES[0]);

      await c.change({ session, bench, wheel });
      await waitFor(() => onWheel(session, wheel), { timeout: 30000, what: 'the wheel in use' });
      await waitFor(() => wheelProfilesShown(session), { timeout: 30000, what: 'the wheel\'s profiles in "Perfiles"' });

      // One key to wherever the focus is now, then the field (if it is one) left, which writes what it holds.
      await press(session, TYPED, TAB);
      await settled(session);

      assert.deepEqual(wheel.received.filter((l) => /^SET_NAME:\d+:/.test(l) && l.includes(KEYBOARD_PROFILES[0])), [],
        'the keyboard\'s name sent to the wheel');
      assert.deepEqual(kb.received.filter((l) => l.startsWith('SET_NAME:')), [], 'a name sent to the keyboard');
      // A save only after a name the user gave the wheel (the key typed into its own name).
      const firstSave = wheel.received.indexOf('SAVE_STATE');
      assert.ok(firstSave < 0 || wheel.received.slice(0, firstSave).some((l) => l.startsWith('SET_NAME:')),
        `a save with no change of the wheel's own: ${wheel.received.join(' | ')}`);
      for (const copy of [model.ram, model.flash]) {
        assert.ok(!copy.profiles.some((p) => p.name.startsWith(KEYBOARD_PROFILES[0])), `the wheel's names: ${copy.profiles.map((p) => p.name)}`);
      }
      const shown = await session.exec('return [...document.querySelectorAll(".pm-name")].filter((e) => e.offsetParent !== null).map((e) => e.value);');
      assert.equal(shown.length, 1, `name fields on screen: ${shown}`);
      assert.match(shown[0], new RegExp(`^${WHEEL_PROFILES[0]}${TYPED}?$`));
    });
  });
}

// The dialog covers the whole window, so the wheel can't be chosen while it is open: the keyboard goes away.
test('the keyboard unplugged while "delete this profile?" is open: accepting it then deletes nothing, and the page says the keyboard is gone', async () => {
  await onBench(async ({ session, bench, kb, wheel, wheelModel: model, toasts }) => {
    await click(session, visible('#profiles-body [data-act="pick-profile"][data-idx="1"]'), 'the second profile');
    await waitFor(async () => (await session.exec('return document.querySelector("#profiles-body .pm-name")?.value')) === KEYBOARD_PROFILES[1],
      { what: 'the second profile\'s name field' });
    await click(session, visible('#profiles-body [data-act="profile-del"]'), 'the delete button');
    await waitFor(async () => (await session.exec('return document.querySelector(".alert-backdrop .alert h2")?.textContent ?? ""')).startsWith(DELETE_TITLE),
      { what: 'the dialog asking to delete the profile' });

    await bench.unplug('teclado');
    await waitFor(() => onWheel(session, wheel), { timeout: 30000, what: 'the wheel in use' });
    await waitFor(() => wheelProfilesShown(session), { timeout: 30000, what: 'the wheel\'s profiles in "Perfiles"' });

    // The dialog, when still there, accepted. (It may go by itself meanwhile.)
    const accept = await session.exec('return document.querySelector(".alert-backdrop:not(.leaving) .alert-btns .is-danger");');
    if (accept) {
      try {
        await session.request('POST', `/session/${session.id}/element/${accept[ELEMENT_KEY]}/click`, {});
      } catch (e) {
        if (!/stale element reference|no such element/.test(e.message)) throw e;
      }
    }
    await settled(session);

    assert.deepEqual(wheel.received.filter((l) => l.startsWith('DEL_PROFILE') || l === 'SAVE_STATE'), [], 'deleted or saved on the wheel');
    assert.deepEqual(kb.received.filter((l) => l.startsWith('DEL_PROFILE')), [], 'deleted on the keyboard');
    assert.deepEqual(model.ram.profiles.map((p) => p.name), WHEEL_PROFILES);
    assert.deepEqual((await toasts()).filter((t) => t.includes(PROFILE_DELETED)), [], 'a toast saying a profile was deleted');
    await waitFor(async () => (await toasts()).some((t) => t.includes(KEYBOARD_GONE)), { what: `the toast "${KEYBOARD_GONE}"` });
  });
});
