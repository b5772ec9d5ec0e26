// What the firmware and update tests share: the program under test as a copy with its own signing key (an
// application update replaces the program's own file), and the end of a run with the release site, the devices
// and the window.
import { chmodSync, copyFileSync, readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { findWindows, tekoBinary, waitFor } from './teko.js';
import { removeLinkDir } from '../../virtual-device/pty.js';

// A copy of the program in the sandbox, and a minisign key pair beside it. `env` is what points the program at
// the public key; `keyFile` signs the releases the test publishes.
export function signedProgram(box) {
  const program = join(box.root, 'teko');
  copyFileSync(tekoBinary, program);
  chmodSync(program, 0o755);
  const pub = join(box.root, 'k.pub');
  const keyFile = join(box.root, 'k.sec');
  execFileSync('minisign', ['-G', '-W', '-f', '-p', pub, '-s', keyFile], { stdio: 'ignore' });
  return { program, keyFile, env: { TEKO_TEST_UPDATE_KEY: readFileSync(pub).toString('base64') } };
}

// Closes whatever of a run was started, in the order that leaves nothing behind: the window first (it holds the
// ports), then the devices, their link folder, `unmount` (what the test mounted in the sandbox), the sandbox and
// the release site.
export async function endFirmwareRun({ session, keyboard, wheel, dir, unmount, box, site }) {
  await session?.close().catch(() => {});
  await waitFor(async () => (await findWindows()).length === 0, { timeout: 15000, what: 'the window to close' }).catch(() => {});
  await keyboard?.close();
  await wheel?.close();
  if (dir) removeLinkDir(dir);
  unmount?.();
  box?.cleanup();
  site?.close();
}
