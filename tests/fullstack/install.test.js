// `make install` staged below a folder: the files land where the desktop looks for them, the launcher passes the
// desktop's own validator, the installed copy runs and takes the start-with-the-session entry over from the build
// (while the build, run from its build folder, leaves the installed copy's entry alone); `make uninstall` takes the
// files away again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { buildDir, endProcesses, repo, run, sandbox, tekoBinary, waitFor } from './support/teko.js';

const PREFIX = '/usr/local';
const FILES = [
  'bin/teko',
  'share/applications/teko.desktop',
  'share/icons/hicolor/scalable/apps/teko.svg',
  ...['32x32', '48x48', '64x64', '128x128', '256x256'].map((s) => `share/icons/hicolor/${s}/apps/teko.png`),
  'share/teko/60-dalu.rules',
];

// make in the repository on the tests' build folder; the build is up to date, but a loaded machine may take a while.
const make = (target, dest) => new Promise((resolve) => {
  execFile('make', ['-C', repo, target, `BUILD=${buildDir}`, `PREFIX=${PREFIX}`, `DESTDIR=${dest}`], { timeout: 600000 },
    (err, stdout, stderr) => resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr }));
});

// The start-with-the-session entry naming `exe`, as the program writes it.
const entryFor = (exe) => `[Desktop Entry]\nType=Application\nName=Teko\nExec="${exe}" --hidden\n`;
const execOf = (file) => readFileSync(file, 'utf8').match(/^Exec=(.*)$/m)?.[1];

test('make install puts the program, its launcher and its icons where the desktop looks; make uninstall takes them away', async () => {
  const dest = mkdtempSync(join(tmpdir(), 'teko-instalar-'));
  const box = sandbox();
  const programs = [];
  try {
    const installed = await make('install', dest);
    assert.equal(installed.code, 0, installed.stderr);
    // It says how to install the udev rule, which needs root, with the installed copy's path.
    assert.match(installed.stdout, /sudo install -m 0644 \/usr\/local\/share\/teko\/60-dalu\.rules \/etc\/udev\/rules\.d\//);
    const root = join(dest, PREFIX);
    for (const f of FILES) assert.ok(existsSync(join(root, f)), f);
    const exe = join(root, 'bin/teko');
    assert.ok(statSync(exe).mode & 0o100, 'the program is executable');
    assert.ok(readFileSync(exe).equals(readFileSync(tekoBinary)), 'the installed program is the build');
    assert.equal(readFileSync(join(root, 'share/teko/60-dalu.rules'), 'utf8'), readFileSync(join(repo, 'packaging/60-dalu.rules'), 'utf8'));
    const png = readFileSync(join(root, 'share/icons/hicolor/256x256/apps/teko.png'));
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [256, 256]);
    // The launcher: accepted by the desktop's validator, starting the installed program (not the staging folder).
    const launcher = join(root, 'share/applications/teko.desktop');
    const valid = await run('desktop-file-validate', [launcher]);
    assert.equal(valid.code, 0, valid.stdout + valid.stderr);
    assert.equal(valid.stdout.trim(), '', valid.stdout);
    assert.equal(execOf(launcher), `"${PREFIX}/bin/teko"`);
    assert.match(readFileSync(launcher, 'utf8'), /^Icon=teko$/m);

    // The start-with-the-session entry: the installed copy takes it over from the build; the build, run from its
    // build folder, leaves the installed copy's entry alone.
    const entry = join(box.env.XDG_CONFIG_HOME, 'autostart', 'DaluGUI.desktop');
    mkdirSync(join(box.env.XDG_CONFIG_HOME, 'autostart'), { recursive: true });
    const socket = join(box.env.XDG_RUNTIME_DIR, `teko-${process.getuid()}.sock`);
    const runHidden = async (program) => {
      rmSync(socket, { force: true });  // the one the program before left, if any
      const child = spawn(program, ['--hidden'], { env: box.env, stdio: 'ignore' });
      programs.push(child.pid);
      const exited = new Promise((resolve) => child.once('exit', resolve));
      await waitFor(() => existsSync(socket), { what: 'the running program' });
      // A second launch is answered once the running program's setup (and its check of the entry) is done.
      assert.equal((await run(program, ['--hidden'], box.env)).code, 0);
      child.kill('SIGTERM');
      await exited;
    };
    writeFileSync(entry, entryFor(tekoBinary));
    await runHidden(exe);
    assert.equal(execOf(entry), `"${exe}" --hidden`);
    await runHidden(tekoBinary);
    assert.equal(execOf(entry), `"${exe}" --hidden`);

    const removed = await make('uninstall', dest);
    assert.equal(removed.code, 0, removed.stderr);
    for (const f of FILES) assert.ok(!existsSync(join(root, f)), f);
  } finally {
    await endProcesses(programs);
    box.cleanup();
    rmSync(dest, { recursive: true, force: true });
  }
});
