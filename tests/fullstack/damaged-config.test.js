// The real program started over configuration files it cannot use: it starts all the same, keeps the damaged
// bytes beside the file and says so in its log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { lstatSync, mkdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { endProcesses, sandbox, startTeko, waitFor, windowOf, windowsGone } from './support/teko.js';
import { DeviceBench } from './support/devices.js';

// Starts the program over the sandbox's data folder, waits for its window, runs `check`, then ends it with
// SIGTERM, which it must answer by ending normally.
async function startedOver(box, check, env = box.env) {
  let t;
  try {
    t = startTeko(env);
    await windowOf(t);
    await check();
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
}

const cases = {
  'a number out of range': Buffer.from('{"wheelDial":{"offsetDeg":1e400}}'),
  'a root that is an array': Buffer.from('[{"demoJuegos":false}]'),
  'invalid UTF-8': Buffer.concat([Buffer.from('{"demoJuegos":"'), Buffer.from([0xc3, 0x28, 0xff]), Buffer.from('"}')]),
  // Only the setting holding the nesting is left out; the rest of the file is used.
  '100,000 nested objects': Buffer.from('{"demoJuegos":false,"a":' + '{"a":'.repeat(100000) + '1' + '}'.repeat(100000) + '}'),
};

for (const [name, bytes] of Object.entries(cases)) {
  test(`started over a configuration with ${name}, the program runs, keeps the bytes and logs it`, async () => {
    const box = sandbox();
    mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
    const file = join(box.dataDir, 'dalu-config.json');
    writeFileSync(file, bytes, { mode: 0o600 });
    await startedOver(box, () => {
      assert.deepEqual(readFileSync(`${file}.corrupto`), bytes);
      const log = readFileSync(join(box.dataDir, 'dalu.log'), 'utf8');
      const told = name.includes('nested')
        ? log.includes(`[config] ${file} tenía partes anidadas a más de 256 niveles, que se dejan fuera: a (el archivo tal como estaba, en ${file}.corrupto)`)
        : log.includes(`[config] ${file} está corrupto (`) && log.includes(`(copia dañada en ${file}.corrupto)`);
      assert.ok(told, log);
    });
  });
}

// What stands at the configuration's place may not be a file at all, or far too large to be one of ours: the
// program starts all the same with the defaults, moves it aside whole, and still ends on SIGTERM.
const places = {
  'a folder': (file) => mkdirSync(join(file, 'dentro'), { recursive: true }),
  'a FIFO': (file) => execFileSync('mkfifo', ['-m', '600', file]),
  'a link to /dev/zero': (file) => symlinkSync('/dev/zero', file),
  'garbage of 50 MB': (file) => writeFileSync(file, Buffer.alloc(50 << 20, 0x7b)),
  'a valid document of 80 MB': (file) => writeFileSync(file, `{"demoJuegos":false,"relleno":"${'x'.repeat(80 << 20)}"}`),
};

for (const [name, make] of Object.entries(places)) {
  test(`started with ${name} as its configuration, the program runs with the defaults and ends on SIGTERM`, async () => {
    const box = sandbox();
    mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
    const file = join(box.dataDir, 'dalu-config.json');
    make(file);
    const kind = lstatSync(file);
    await startedOver(box, async () => {
      // Moved aside whole: the same kind of thing, not read.
      const aside = lstatSync(`${file}.corrupto`);
      assert.equal(aside.mode & 0o170000, kind.mode & 0o170000);
      assert.equal(aside.size, kind.size);
      const log = readFileSync(join(box.dataDir, 'dalu.log'), 'utf8');
      assert.ok(log.includes(`[config] ${file} `) && log.includes(`(apartado en ${file}.corrupto)`), log);
      // The web view's storage is private like the rest of the data folder.
      await waitFor(() => { try { return statSync(join(box.dataDir, 'webview')); } catch { return null; } }, { what: 'webview folder' });
      assert.equal(statSync(join(box.dataDir, 'webview')).mode & 0o777, 0o700);
    });
  });
}

// A document of 50 MB costs only what does not fit: the program runs with the rest, keeps the file as it was beside
// it, and its log says what was left out.
test('started over a valid document of 50 MB, the program runs with what fits and keeps the file beside it', async () => {
  const box = sandbox();
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  const file = join(box.dataDir, 'dalu-config.json');
  writeFileSync(file, `{"demoJuegos":false,"relleno":"${'x'.repeat(50 << 20)}"}`, { mode: 0o600 });
  const size = statSync(file).size;
  await startedOver(box, () => {
    assert.equal(statSync(`${file}.corrupto`).size, size);
    const log = readFileSync(join(box.dataDir, 'dalu.log'), 'utf8');
    assert.ok(log.includes(`[config] ${file} ocupa ${size} bytes, más de 16 MB: se deja fuera relleno (el archivo tal como estaba, en ${file}.corrupto)`), log);
  });
});

// What stands at the log's place, or where a save writes the configuration's next version, may be anything:
// the program starts, logs to a plain file of that name and saves, keeps the odd thing beside it, and ends on
// SIGTERM. A link there never leads the log elsewhere.
const leftovers = {
  'a FIFO as its log': ['dalu.log', (p) => execFileSync('mkfifo', ['-m', '600', p])],
  'a link as its log': ['dalu.log', (p, elsewhere) => symlinkSync(elsewhere, p)],
  'a folder where its configuration is written first': ['dalu-config.json.tmp', (p) => mkdirSync(join(p, 'dentro'), { recursive: true })],
};

for (const [name, [file, make]] of Object.entries(leftovers)) {
  test(`started with ${name}, the program logs and saves, and the odd thing is set aside`, { timeout: 120000 }, async () => {
    const box = sandbox();
    const bench = new DeviceBench();
    bench.port('teclado', 'keyboard', 'KB1');
    mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
    const place = join(box.dataDir, file);
    const elsewhere = join(box.root, 'ajeno.txt');
    writeFileSync(elsewhere, 'del usuario\n', { mode: 0o644 });
    make(place, elsewhere);
    const kind = lstatSync(place).mode & 0o170000;
    const log = join(box.dataDir, 'dalu.log');
    const config = join(box.dataDir, 'dalu-config.json');
    try {
      await bench.plug('teclado');
      await startedOver(box, async () => {
        // The connection is logged in a plain file, and the page's copy of the keyboard saved.
        await waitFor(() => { try { return lstatSync(log).isFile() && readFileSync(log, 'utf8').includes('[serie] '); } catch { return false; } },
          { timeout: 30000, what: 'the connection in the log' });
        await waitFor(() => { try { return JSON.parse(readFileSync(config, 'utf8')).deviceMirrors?.KB1; } catch { return null; } },
          { timeout: 30000, what: 'the keyboard\'s copy saved' });
        assert.equal(lstatSync(`${place}-1`).mode & 0o170000, kind);
        assert.ok(readFileSync(log, 'utf8').includes(place), 'said in the log');
        assert.equal(readFileSync(elsewhere, 'utf8'), 'del usuario\n');
        assert.equal(statSync(elsewhere).mode & 0o777, 0o644);
      }, { ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    } finally {
      await bench.cleanup();
    }
  });
}
