// The real program started over configuration files it cannot use: it starts all the same, keeps the damaged
// bytes beside the file and says so in its log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { endProcesses, findWindows, sandbox, startTeko, waitFor, windowPid, windowsGone } from './support/teko.js';

const cases = {
  'a number out of range': Buffer.from('{"wheelDial":{"offsetDeg":1e400}}'),
  '100,000 nested objects': Buffer.from('{"a":'.repeat(100000) + '1' + '}'.repeat(100000)),
  'a root that is an array': Buffer.from('[{"demoJuegos":false}]'),
  'invalid UTF-8': Buffer.concat([Buffer.from('{"demoJuegos":"'), Buffer.from([0xc3, 0x28, 0xff]), Buffer.from('"}')]),
};

for (const [name, bytes] of Object.entries(cases)) {
  test(`started over a configuration with ${name}, the program runs, keeps the bytes and logs it`, async () => {
    const box = sandbox();
    mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
    const file = join(box.dataDir, 'dalu-config.json');
    writeFileSync(file, bytes, { mode: 0o600 });
    let t;
    try {
      t = startTeko(box.env);
      const [id] = await waitFor(async () => { const w = await findWindows(); return w.length ? w : null; }, { what: 'window' });
      assert.equal(await windowPid(id), t.child.pid);
      assert.deepEqual(readFileSync(`${file}.corrupto`), bytes);
      const log = readFileSync(join(box.dataDir, 'dalu.log'), 'utf8');
      assert.ok(log.includes(`[config] ${file} está corrupto (`) && log.includes(`(copia dañada en ${file}.corrupto)`), log);
      t.child.kill('SIGTERM');
      const end = await t.exited;
      assert.equal(end.code, 0, end.stderr);
    } finally {
      if (t) {
        await endProcesses([t.child.pid]);
        await windowsGone([t.child.pid]);
      }
      box.cleanup();
    }
  });
}
