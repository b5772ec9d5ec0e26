// The shell's once-only texts in the page: taken from the host only while the page is on screen and uncovered,
// each shown once as a toast.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startShellNotices, SHELL_NOTICE_MS, COVERED_RETRY_MS } from '../../web/src/shell-notices.js';
import { FakeClock } from './support/fake-clock.js';

// The host as the shell is: texts handed over once; the event that some wait.
function rig({ visible = true, covered = false, waiting = [] } = {}) {
  const clock = new FakeClock();
  const state = { visible, covered, waiting: [...waiting], takes: 0, shown: [] };
  const listeners = { aviso: [], visibility: [] };
  const bridge = {
    avisos: {
      take: async () => {
        state.takes += 1;
        return state.waiting.splice(0);
      },
      onAviso: (fn) => listeners.aviso.push(fn),
    },
  };
  const doc = {
    get visibilityState() {
      return state.visible ? 'visible' : 'hidden';
    },
    addEventListener: (name, fn) => name === 'visibilitychange' && listeners.visibility.push(fn),
  };
  startShellNotices({
    bridge,
    doc: () => doc,
    covered: () => state.covered,
    toast: (text, kind, ms) => state.shown.push([text, kind, ms]),
    setTimeout: clock.setTimeout,
  });
  return {
    state,
    clock,
    say: (text) => {
      state.waiting.push(text);
      for (const fn of listeners.aviso) fn(null);
    },
    setVisible: (v) => {
      state.visible = v;
      for (const fn of listeners.visibility) fn();
    },
  };
}

test('a text waiting at start is shown once; one the shell announces later too', async () => {
  const r = rig({ waiting: ['La ventana tuvo que volver a cargarse'] });
  await r.clock.flush();
  assert.deepEqual(r.state.shown, [['La ventana tuvo que volver a cargarse', 'info', SHELL_NOTICE_MS]]);
  r.say('Otro aviso');
  await r.clock.flush();
  r.setVisible(true);
  await r.clock.flush();
  assert.deepEqual(r.state.shown.map(([t]) => t), ['La ventana tuvo que volver a cargarse', 'Otro aviso']);
});

test('a page off screen takes nothing until it is back on screen', async () => {
  const r = rig({ visible: false, waiting: ['minimizada'] });
  await r.clock.flush();
  r.say('otro');
  await r.clock.flush();
  assert.equal(r.state.takes, 0);
  assert.deepEqual(r.state.shown, []);
  r.setVisible(true);
  await r.clock.flush();
  assert.deepEqual(r.state.shown.map(([t]) => t), ['minimizada', 'otro']);
});

test('while the start-up screen covers the page the texts wait for it to go', async () => {
  const r = rig({ covered: true, waiting: ['recargada'] });
  await r.clock.advance(COVERED_RETRY_MS * 3);
  assert.equal(r.state.takes, 0);
  r.state.covered = false;
  await r.clock.advance(COVERED_RETRY_MS);
  assert.deepEqual(r.state.shown.map(([t]) => t), ['recargada']);
  assert.equal(r.clock.pending(), 0);
});

test('a host without the shell\'s notices is left alone', () => {
  assert.doesNotThrow(() => startShellNotices({ bridge: {}, toast: () => assert.fail('no toast') }));
});
