import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { describe, it } from 'node:test';

import { Behaviour, VirtualDevice } from '../virtual-device/device.js';
import { attachPty, makeLinkDir, removeLinkDir, serialPortsValue } from '../virtual-device/pty.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

function clock(start = 1000) {
  let t = start;
  const now = () => t;
  now.advance = (ms) => {
    t += ms;
  };
  return now;
}

describe('virtual device: identification and host lines', () => {
  it('answers ACK with its identification line, keyboard and wheel', () => {
    const kb = new VirtualDevice();
    assert.deepEqual(kb.feed('ACK\n'), ['DALU_V4:fw=4.36:keys=12:oleds=10:namelen=7:labellen=7:maxmacros=64:hostapp=1:mirror=1']);
    const wheel = new VirtualDevice({ kind: 'wheel', fields: { fw: '1.3', mirror: null } });
    assert.deepEqual(wheel.feed('ACK\r\n'), ['DALU_WHEEL:fw=1.3:keys=2:oleds=0:hostapp=1']);
    assert.deepEqual(wheel.received, ['ACK']);
  });

  it('joins lines across chunks and bytes', () => {
    const d = new VirtualDevice({ fields: { fw: '4.40' } });
    const out = [];
    d.onLine((l) => out.push(l));
    assert.deepEqual(d.feed('A'), []);
    d.feed(new Uint8Array([0x43, 0x4b]));
    assert.equal(out.length, 0);
    d.feed(Buffer.from('\n\nAC'));
    assert.equal(out.length, 1);
    assert.match(out[0], /^DALU_V4:fw=4\.40:/);
    d.feed('K\n');
    assert.equal(out.length, 2);
    assert.deepEqual(d.received, ['ACK', 'ACK']);
  });

  it('follows HOST_APP:1', () => {
    const now = clock();
    const d = new VirtualDevice({ now });
    assert.equal(d.hostAppAlive(), false);
    assert.deepEqual(d.feed('HOST_APP:1\n'), []);
    assert.equal(d.hostApp, true);
    now.advance(8000);
    d.feed('HOST_APP:1\n');
    assert.equal(d.hostAppCount, 2);
    now.advance(20000);
    assert.equal(d.hostAppAlive(), true);
    now.advance(1);
    assert.equal(d.hostAppAlive(), false);
  });

  it('follows MIRROR:1 by streaming its screens, and only when it mirrors', () => {
    const d = new VirtualDevice();
    const out = d.feed('MIRROR:1\n');
    assert.equal(out[0], 'MIRROR:OK:1');
    assert.equal(out.length, 11);
    assert.equal(out[3], `EV:SCR:2:${'00'.repeat(360)}`);
    const bmp = new Uint8Array(360);
    bmp[0] = 0xa5;
    const later = [];
    d.onLine((l) => later.push(l));
    d.setScreen(4, bmp);
    assert.deepEqual(later, [`EV:SCR:4:a5${'00'.repeat(359)}`]);

    assert.deepEqual(d.feed('MIRROR:0\n'), ['MIRROR:OK:0']);
    assert.equal(d.mirroring, false);
    d.setScreen(4, bmp);
    assert.deepEqual(later.slice(1), ['MIRROR:OK:0']);

    const plain = new VirtualDevice({ fields: { mirror: '0' } });
    assert.deepEqual(plain.feed('MIRROR:1\n'), []);
    plain.setScreen(0, bmp);
    assert.deepEqual(plain.sent, []);
  });
});

describe('virtual device: events and behaviours', () => {
  it('sends key, knob, wheel, macro and game lines on request', () => {
    const now = clock(2.5);
    const d = new VirtualDevice({ now });
    d.tap(3);
    d.knob(1, -2);
    d.knobButton(2, true);
    d.wheel(5, 4100);
    d.wheel(-1);
    d.macro(7);
    d.gameOpen();
    assert.deepEqual(d.sent, [
      'KEY_EV:3:1:2500',
      'KEY_EV:3:0:2500',
      'ENC:1:-2',
      'ENC_SW:2:1',
      'WHEEL:5:4',
      'WHEEL:-1',
      'MACRO:7',
      'GAME:OPEN',
    ]);
  });

  it('keys carry a wrapping 32-bit microsecond clock', () => {
    const d = new VirtualDevice({ now: () => 4294967.297 });
    d.key(1, true);
    assert.equal(d.sent[0], 'KEY_EV:1:1:1');
  });

  it('stays silent', () => {
    const d = new VirtualDevice({ behaviour: Behaviour.SILENT });
    assert.deepEqual(d.feed('ACK\nACK\n'), []);
    d.tap(1);
    assert.deepEqual(d.sent, []);
    assert.deepEqual(d.received, ['ACK', 'ACK']);
    d.setBehaviour(Behaviour.NORMAL);
    assert.equal(d.feed('ACK\n').length, 1);
  });

  it('in telemetry mode never identifies but sends events', () => {
    const d = new VirtualDevice({ behaviour: Behaviour.TELEMETRY });
    assert.deepEqual(d.feed('ACK\n'), []);
    d.knob(2, 1);
    assert.deepEqual(d.sent, ['ENC:2:1']);
  });

  it('vanishes: the transport is told once and nothing passes any more', () => {
    const d = new VirtualDevice();
    let told = 0;
    d.onVanish(() => told++);
    d.vanish();
    d.vanish();
    assert.equal(told, 1);
    assert.deepEqual(d.feed('ACK\n'), []);
    assert.equal(d.tap(1), false);
    assert.deepEqual(d.received, []);
  });

  it('hands unknown command lines to the handler', () => {
    const seen = [];
    const d = new VirtualDevice({
      handler: (line, dev) => {
        seen.push(line);
        if (line === 'GET_STATE') return ['STATE:PROFILE:0', 'STATE:END'];
        if (line === 'PING') dev.send('PONG');
        return undefined;
      },
    });
    assert.deepEqual(d.feed('GET_STATE\nPING\nHOST_APP:1\nNOPE\n'), ['STATE:PROFILE:0', 'STATE:END', 'PONG']);
    assert.deepEqual(seen, ['GET_STATE', 'PING', 'NOPE']);
    assert.deepEqual(new VirtualDevice().feed('GET_STATE\n'), []);
  });
});

describe('virtual device with the keyboard model', () => {
  it('identifies with the model\'s fields and answers its commands', () => {
    const model = new KeyboardModel({ profiles: 2 });
    const d = VirtualDevice.withModel(model, { serial: 'KB3' });
    assert.deepEqual(d.feed('ACK\n'), [model.identificationLine()]);
    const state = d.feed('GET_STATE\n');
    assert.equal(state.at(-1), 'STATE:END');
    assert.ok(state.includes('STATE:PROFILES:2:8'));
    assert.deepEqual(d.feed('SET_LABEL:0:1:a:b\n'), ['LABEL:OK:0:1']);
    // A label keeps its blanks at the end, through the byte stream and through the model alone.
    d.feed('SET_LABEL:0:2:Hola \r\n');
    model.handle('SET_LABEL:0:3:  Adiós  ');
    assert.deepEqual(model.ram.profiles[0].pages[0].labels.slice(2, 4), ['Hola ', '  Adiós  ']);
    assert.deepEqual(d.feed('HOST_APP:1\n'), []);
    assert.equal(d.hostAppCount, 1);
    assert.deepEqual(d.feed('MIRROR:1\n').slice(0, 2), ['MIRROR:OK:1', `EV:SCR:0:${'00'.repeat(360)}`]);
    // Frames while the games mode is off are refused by the model.
    const head = new TextEncoder().encode('\nGAME_BIN:1:0\n');
    const frame = new Uint8Array(head.length + 360);
    frame.set(head);
    assert.deepEqual(d.feed(frame), ['ERR:GAME_OFF']);
    d.feed('GAME:1\n');
    frame.set(new TextEncoder().encode('\nGAME_BIN:1:1\n'));
    frame[head.length] = 0x0f;
    const shown = d.feed(frame);
    // while mirroring, the shown screen streams like any other screen change, then the acknowledgement
    assert.equal(shown[0], `EV:SCR:0:0f${'00'.repeat(359)}`);
    assert.equal(shown[1], 'EV:SCR:GO:0:1:4');
    assert.match(shown[2], /^GAME:SHOWN:1:\d+$/);
  });
});

describe('virtual device: game frames', () => {
  function frame(mask, seq, fill) {
    const screens = [];
    for (let s = 0; s < 10; s++) if (mask & (1 << s)) screens.push(new Uint8Array(360).fill(fill(s)));
    const head = new TextEncoder().encode(`\nGAME_BIN:${mask}:${seq}\n`);
    const out = new Uint8Array(head.length + screens.length * 360);
    out.set(head, 0);
    screens.forEach((s, i) => out.set(s, head.length + i * 360));
    return out;
  }

  it('reads the bitmaps as bytes, even line feeds among them, and acknowledges the frame', () => {
    const d = new VirtualDevice({ now: () => 1 });
    const bytes = frame(0b1000000101, 41, (s) => (s === 2 ? 0x0a : s + 1));
    // In pieces that cut the header and the bitmaps.
    const out = [];
    for (let i = 0; i < bytes.length; i += 97) out.push(...d.feed(bytes.subarray(i, i + 97)));
    assert.deepEqual(out, ['GAME:SHOWN:41:1000']);
    assert.equal(d.frames.length, 1);
    assert.deepEqual(Object.keys(d.frames[0].screens), ['0', '2', '9']);
    assert.equal(d.screens[2][100], 0x0a);
    assert.equal(d.screens[9][359], 10);
    assert.equal(d.screens[1][0], 0);
    // Lines after the frame are lines again.
    assert.equal(d.feed('ACK\n').length, 1);
  });

  it('lets the caller answer frames', () => {
    const d = new VirtualDevice({ onFrame: (f) => `SEEN:${f.seq}:${f.mask}` });
    assert.deepEqual(d.feed(frame(1, 3, () => 0)), ['SEEN:3:1']);
  });
});

function hasSocat() {
  return new Promise((resolve) => {
    const p = spawn('socat', ['-V'], { stdio: 'ignore' });
    p.once('error', () => resolve(false));
    p.once('exit', (code) => resolve(code === 0));
  });
}

// A host on the other end of the pseudo-terminal: socat between the terminal and pipes.
function openHost(path) {
  const proc = spawn('socat', ['-', `${path},raw,echo=0`], { stdio: ['pipe', 'pipe', 'ignore'] });
  let text = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (s) => {
    text += s;
  });
  const exited = new Promise((r) => proc.once('exit', r));
  return {
    write: (s) => proc.stdin.write(s),
    text: () => text,
    exited,
    kill: () => proc.kill('SIGKILL'),
  };
}

async function until(pred, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (pred()) return true;
    await new Promise((r) => setTimeout(r, 10));
  }
  return pred();
}

describe('virtual device on a pseudo-terminal', async () => {
  const socat = await hasSocat();

  it('speaks through the terminal and goes away when it vanishes', { skip: !socat && 'socat missing' }, async () => {
    const dir = makeLinkDir();
    const kb = new VirtualDevice({ serial: 'KB7' });
    const wheel = new VirtualDevice({ kind: 'wheel', serial: 'W7' });
    const a = await attachPty(kb, { dir, name: 'teclado' });
    const b = await attachPty(wheel, { dir, name: 'rueda' });
    try {
      assert.equal(serialPortsValue([a, b]), `${dir}/teclado=cafe:4004:KB7;${dir}/rueda=cafe:4005:W7`);
      const host = openHost(a.path);
      host.write('ACK\nHOST_APP:1\n');
      assert.ok(await until(() => host.text().includes('\n')), 'no identification came back');
      assert.equal(host.text(), `${kb.identLine()}\n`);
      assert.ok(await until(() => kb.hostAppCount === 1));
      kb.macro(12);
      assert.ok(await until(() => host.text().endsWith('MACRO:12\n')));
      kb.vanish();
      await a.closed;
      // The host end hangs up with the device.
      const gone = await Promise.race([host.exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 3000))]);
      if (!gone) host.kill();
      assert.ok(gone, 'the host end did not see the hang-up');
    } finally {
      await a.close();
      await b.close();
      removeLinkDir(dir);
    }
  });

  it('twenty devices vanished and closed at once leave no link behind', { skip: !socat && 'socat missing' }, async () => {
    const dir = makeLinkDir();
    try {
      const attached = await Promise.all(Array.from({ length: 20 }, (_, i) => attachPty(new VirtualDevice({ serial: `KB${i}` }), { dir, name: `p${i}` })));
      assert.equal(readdirSync(dir).length, 20);
      // As a test bench unplugs a device: it vanishes, then its port is closed.
      await Promise.all(attached.map(async (a) => {
        a.device.vanish();
        await a.close();
      }));
      assert.deepEqual(readdirSync(dir), []);
    } finally {
      removeLinkDir(dir);
    }
  });
});

describe('update modes', async () => {
  const socat = await hasSocat();
  const { BootselKeyboard, BootselWheel, CaterinaPeer, makeUf2, isWholeUf2 } = await import('../virtual-device/bootsel.js');
  const { KeyboardModel } = await import('../virtual-device/vocabulary.js');
  const { existsSync, writeFileSync, readFileSync } = await import('node:fs');
  const { join } = await import('node:path');

  it('a UF2 file is whole only with every block in place', () => {
    const whole = makeUf2(Buffer.alloc(700, 7));
    assert.equal(whole.length, 3 * 512);
    assert.ok(isWholeUf2(whole));
    assert.ok(!isWholeUf2(whole.subarray(0, 1024)));
    assert.ok(!isWholeUf2(Buffer.concat([whole.subarray(0, 512), whole.subarray(1024)])));
    assert.ok(!isWholeUf2(Buffer.alloc(0)));
  });

  it('the bootloader keeps what is written and reads it back', () => {
    const peer = new CaterinaPeer();
    assert.equal(Buffer.from(peer.feed(Buffer.from('S'))).toString(), 'CATERIN');
    const page = Buffer.alloc(128, 0x5a);
    // address in words, then a flash block written in two feeds
    assert.deepEqual([...peer.feed([0x41, 0x00, 0x40])], [0x0d]);
    assert.deepEqual([...peer.feed([0x42, 0x00, 0x80, 0x46, ...page.subarray(0, 10)])], []);
    assert.deepEqual([...peer.feed([...page.subarray(10)])], [0x0d]);
    assert.deepEqual([...peer.flash.subarray(0x80, 0x100)], [...page]);
    peer.feed([0x41, 0x00, 0x40]);
    assert.deepEqual([...peer.feed([0x67, 0x00, 0x80, 0x46])], [...page]);
    assert.deepEqual([...peer.feed([0x45])], [0x0d]);
    assert.ok(peer.left);
    assert.deepEqual(peer.commands, ['S', 'A', 'B', 'A', 'g', 'E']);
  });

  it('the keyboard shows its drive on "BOOTSEL" and comes back at the new version once a whole UF2 is written', { skip: !socat && 'socat missing' }, async () => {
    const dir = makeLinkDir();
    const drive = join(dir, 'RPI-RP2');
    const kb = new BootselKeyboard({ model: new KeyboardModel({ profiles: 1 }), dir, drive, nextFw: '4.37' });
    await kb.start();
    try {
      let host = openHost(kb.port.path);
      host.write('BOOTSEL\n');
      assert.ok(await until(() => kb.driveShown()), 'no drive');
      assert.ok(!existsSync(kb.port.path));
      assert.match(readFileSync(join(drive, 'INFO_UF2.TXT'), 'utf8'), /RP2/);
      const uf2 = makeUf2(Buffer.alloc(1000, 1));
      writeFileSync(join(drive, 'fw.uf2'), uf2.subarray(0, 512));
      writeFileSync(join(drive, 'fw.uf2'), uf2);
      assert.ok(await until(() => !kb.driveShown() && existsSync(kb.port.path)), 'the keyboard did not come back');
      assert.deepEqual(kb.flashed.map((f) => [f.name, f.bytes.length]), [['fw.uf2', uf2.length]]);
      host.kill();
      host = openHost(kb.port.path);
      host.write('ACK\n');
      assert.ok(await until(() => host.text().includes('\n')));
      assert.match(host.text(), /^DALU_V4:fw=4\.37:/);
      host.kill();
    } finally {
      await kb.close();
      removeLinkDir(dir);
    }
  });

  it('the wheel hands its port to the bootloader until "E"', { skip: !socat && 'socat missing' }, async () => {
    const dir = makeLinkDir();
    const wheel = new BootselWheel({ model: new KeyboardModel({ fw: '1.2', keys: 2, oleds: 0 }), dir });
    await wheel.start();
    try {
      assert.deepEqual(wheel.entries(), [`${dir}/rueda=cafe:4005:WHEEL1`, `${dir}/cargador=2341:0036:`]);
      const host = openHost(wheel.port.path);
      host.write('BOOTSEL\n');
      const boot = join(dir, 'cargador');
      assert.ok(await until(() => existsSync(boot)), 'no bootloader');
      host.kill();
      const loader = openHost(boot);
      loader.write('SE');
      assert.ok(await until(() => loader.text() === 'CATERIN\r'));
      assert.ok(await until(() => !existsSync(boot) && existsSync(wheel.port.path)), 'the wheel did not come back');
      assert.deepEqual(wheel.bootloaders[0].commands, ['S', 'E']);
      loader.kill();
    } finally {
      await wheel.close();
      removeLinkDir(dir);
    }
  });
});
