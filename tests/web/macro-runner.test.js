import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { encodeMacroStore, storeCrc } from '../../web/src/macro-store.js';

const runner = new URL('../virtual-device/run.mjs', import.meta.url).pathname;

test('the runner puts a store written elsewhere on its keyboard and prints it', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'teko-runner-'));
  const macros = [{ id: 9, name: 'De otro PC', actions: [{ type: 'hotkey', modifier: 1, keycode: 6 }] }];
  const file = join(dir, 'macros.json');
  writeFileSync(file, JSON.stringify({ macros }));
  const child = spawn(process.execPath, [runner, '--macros', file], { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const ended = new Promise((resolve) => child.on('exit', resolve));
  try {
    child.stdin.write('macros\nq\n');
    await ended;
    const blob = await encodeMacroStore(macros);
    const expected = `almacén de macros: ${blob.length} bytes, crc ${storeCrc(blob).toString(16)}`;
    assert.ok(err.includes(`(ningún hueco con pasos)\n${expected}`), err);
  } finally {
    child.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});
