// The real program restarted on a desktop with a window manager, a rule's window in front each time: the keyboard,
// left with the variant on, ends each start with it applied, recorded for that keyboard, the key's own value kept.
// (Apart from the other switching tests: six starts of the program take long on a busy machine.)
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor } from './support/teko.js';
import { startDesktop } from './support/desktop.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { PROGRAMS, CONFIG, startProgram, endsOn, profileIs } from './support/auto.js';

describe('restarts with the variant left on the keyboard', () => {
  let desktop;
  let dir;
  let ids;

  before(async () => {
    desktop = await startDesktop();
    dir = mkdtempSync(join(tmpdir(), 'teko-auto-'));
    ids = await desktop.windows(dir, PROGRAMS);
  });

  after(() => {
    desktop?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('each start with the variant\'s window in front ends with it applied, recorded for the keyboard, the key\'s own value kept', async () => {
    const model = new KeyboardModel({ profiles: 3 });
    let config = CONFIG;
    const keyLines = (from) => model.log.slice(from).filter((l) => l.startsWith('SET_KEYMAP:2:3:'));
    for (let start = 0; start <= 5; start++) {
      const mark = model.log.length;
      const { program } = await startProgram(desktop, { front: 'Ventana rara', model, config, windows: ids });
      try {
        await endsOn(model, profileIs(2, true), `profile 2 with its variant, start ${start}`);
        const file = join(program.box.dataDir, 'dalu-config.json');
        // The record names the keyboard, and the PC copy keeps the key's own value (keycode 0), not the variant's.
        const stored = await waitFor(() => {
          const doc = JSON.parse(readFileSync(file, 'utf8'));
          const own = doc.deviceMirrors?.KB1?.snapshot?.profiles?.[2]?.pages?.[0]?.keys?.[3];
          return doc.variacionPuesta?.clave === 'KB1' && own?.keycode === 0 ? doc : null;
        }, { what: `the record and the PC copy, start ${start}` }).catch(() => {
          const doc = JSON.parse(readFileSync(file, 'utf8'));
          const own = doc.deviceMirrors?.KB1?.snapshot?.profiles?.[2]?.pages?.[0]?.keys?.[3];
          assert.fail(`start ${start}: record ${JSON.stringify(doc.variacionPuesta)}, key 3 of profile 2 in the PC copy ${JSON.stringify(own)}`);
        });
        assert.deepEqual(stored.variacionPuesta, { id: 'v1', profile: 2, page: 0, clave: 'KB1' });
        // Taken off before the keyboard is read (at a restart), written once it is; never taken off after.
        const lines = keyLines(mark);
        assert.deepEqual(lines, start === 0 ? ['SET_KEYMAP:2:3:0:9'] : ['SET_KEYMAP:2:3:0:0', 'SET_KEYMAP:2:3:0:9'], `start ${start}`);
        config = stored;
      } finally {
        await program.close();
      }
    }
  });
});
