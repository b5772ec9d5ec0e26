// The real program with a keyboard that floods its pseudo-terminal: ten seconds at 100,000 lines a second.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';

import { memoryOfTree, openSession, sandbox, waitFor } from './support/teko.js';
import { DeviceBench } from './support/devices.js';
import { MAX_LINES } from '../../web/src/views/console.js';

const RATE = 100000; // lines a second
const SECONDS = 10;
const wall = () => performance.timeOrigin + performance.now();

// Writes `count` lines at `rate` a second into `input`, in whole buffers as the clock asks for them; never more
// than `backlog` bytes wait in this process, so a link that cannot take them shows as a lower rate instead of a
// growing buffer here. Then `after`. Answers the time the first buffer left and the time the last byte did.
async function flood(input, { rate, count, line, after, backlog = 1 << 20 }) {
  const start = wall();
  let sent = 0;
  while (sent < count) {
    const due = Math.min(count, Math.floor(((wall() - start) / 1000) * rate));
    if (due > sent && input.writableLength < backlog) {
      let chunk = '';
      for (let i = sent; i < due; i++) chunk += line(i) + '\n';
      if (due === count) chunk += after + '\n';
      input.write(chunk);
      sent = due;
    }
    await new Promise((r) => setTimeout(r, 2));
  }
  while (input.writableLength > 0) await new Promise((r) => setTimeout(r, 1));
  return { start, end: wall() };
}

// The page's answer after the flood is timed from the flood's end, the moment the last line left the keyboard.
const ANSWER_MS = 2000;
// The lines that reach the page after the flood's end are what the program still held for it then (at most
// 16,000 queued and a batch of 400 in flight) and what the link's buffers held (the pipe to socat, socat's, the
// terminal's: some 140 KiB, under 18,000 of these lines). A queue without a bound leaves most of the flood to
// come after its end.
const BACKLOG_LINES = 40000;
// Memory: the program holds at most its queue toward the page (16,000 device lines, here of 6 to 13 bytes) and
// one batch of 400 in flight; 64 MiB over its start is far above that and far below what a queue without a
// bound grows to (hundreds of MiB in ten seconds). The web process holds one batch and the console's last 500
// lines; what it has beyond them is garbage its engine collects in cycles, which takes it up and down by a few
// hundred MiB (rises of 30 to 300 MiB seen in ten seconds, where a page handed the whole flood passed a GiB):
// 512 MiB over its start.
const PROGRAM_GROWTH_MIB = 64;
const WEB_GROWTH_MIB = 512;
const DROPPED = /^se han descartado (\d+) líneas del teclado$/;

// How busy the machine is: the share of the last ten seconds in which some thread ready to run waited for a core
// (the kernel's CPU pressure, in percent), or, without it, the load average over the number of cores (×100).
function cpuWaiting() {
  try {
    return Number(/^some avg10=([\d.]+)/m.exec(readFileSync('/proc/pressure/cpu', 'utf8'))[1]);
  } catch {
    return (loadavg()[0] / cpus().length) * 100;
  }
}
// Above this the machine counts as busy.
const BUSY_WAITING = 50;

test('a keyboard flooding the link: the page keeps answering, memory stays bounded, replies and the order survive, drops are told', async (t) => {
  const box = sandbox();
  const bench = new DeviceBench();
  bench.port('teclado', 'keyboard', 'KB1');
  let session;
  let sampler;
  try {
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    // The page counts what arrives instead of keeping it: ordinary lines by kind (and whether their numbers keep
    // their order), replies and key releases with the time they came, and the link's error texts.
    await session.exec(`const f = window.__flood = { counts: {}, lastNumber: -1, disorder: 0, replies: {}, releases: {}, errors: [], sinceError: 0 };
      f.arrivals = {};
      window.dalu.onData((l) => {
        f.sinceError++;
        const t = performance.timeOrigin + performance.now();
        const tenth = Math.floor(t / 100);
        f.arrivals[tenth] = (f.arrivals[tenth] || 0) + 1;
        if (l.startsWith('ECO:OK:')) f.replies[l.slice(7)] = t;
        else if (l.startsWith('KEY_EV:') && l.endsWith(':0')) f.releases[l] = t;
        else {
          const kind = l.slice(0, l.indexOf(':'));
          f.counts[kind] = (f.counts[kind] || 0) + 1;
          if (kind === 'RUIDO') {
            const n = Number(l.slice(6));
            if (n <= f.lastNumber) f.disorder++;
            f.lastNumber = n;
          }
        }
      });
      window.dalu.onError((text) => {
        f.errors.push(text);
        f.sinceError = 0;
      });
      return true;`);
    await bench.plug('teclado');
    await waitFor(async () => (await session.exec('return document.querySelector("#connection-status-badge .status-text")?.textContent')) === 'Conectado',
      { timeout: 30000, what: 'connection' });
    const input = bench.plugged.get('teclado').input;

    // Proportional memory of the program and of its web process, from /proc, sampled through the flood.
    const [program] = session.program();
    const pss = () => {
      const out = { program: 0, web: 0 };
      for (const p of memoryOfTree(program)) {
        if (p.pid === program) out.program += p.pss;
        else if (p.name.startsWith('WebKitWebProc')) out.web += p.pss;
      }
      return out;
    };
    const before = pss();
    assert.ok(before.program > 0 && before.web > 0, `memory of the program and its web process: ${JSON.stringify(before)}`);
    const peak = { ...before };
    sampler = setInterval(() => {
      const now = pss();
      peak.program = Math.max(peak.program, now.program);
      peak.web = Math.max(peak.web, now.web);
    }, 200);

    // Half the lines mean nothing to the page, half are knob events. Meanwhile the page asks the keyboard for an
    // answer every half second; right after the flood's last line the keyboard releases a key.
    const count = RATE * SECONDS;
    const line = (i) => (i % 2 ? 'ENC:1:1' : `RUIDO:${i}`);
    let flooding = true;
    const asked = [];
    const asking = (async () => {
      while (flooding) {
        const k = `durante ${asked.length}`;
        asked.push(k);
        assert.deepEqual(await session.evalAsync(`return await window.dalu.sendCommand("ECO:${k}");`), { ok: true });
        await new Promise((r) => setTimeout(r, 500));
      }
    })();
    const waiting = cpuWaiting();
    const { start, end } = await flood(input, { rate: RATE, count, line, after: 'KEY_EV:7:0' });
    flooding = false;
    // What the keyboard reached is the rig's, not the program's: on a busy machine this process and socat may not
    // keep up with the clock. The program is judged on the flood that came, told beside the result.
    const rate = count / ((end - start) / 1000);
    // On a busy machine (threads waiting for a core much of the time before the flood, or the rig short of its
    // rate) the times measure the machine as much as the program: the page runs the batches when it gets a core,
    // and the lines still queued at the flood's end reach it one batch per round trip. They are told, not judged;
    // the counts judge the program on any machine.
    const busy = waiting >= BUSY_WAITING || rate < RATE * 0.98;

    // From the flood's end: the page answers WebDriver, the keyboard's last line reaches it, and so does the
    // answer to a request made now.
    const answered = session.exec('return true;').then(() => wall());
    assert.deepEqual(await session.evalAsync('return await window.dalu.sendCommand("ECO:al final");'), { ok: true });
    const answeredAt = await answered;
    await asking;
    const seen = await waitFor(async () => {
      const f = await session.exec('return window.__flood;');
      return f.releases['KEY_EV:7:0'] && f.replies['al final'] ? f : null;
    }, { timeout: 120000, what: 'the last key release and the last reply' });
    clearInterval(sampler);
    const after = {
      answer: answeredAt - end, lastLine: seen.releases['KEY_EV:7:0'] - end, reply: seen.replies['al final'] - end,
    };
    // The lines counted in each tenth of a second that ends after the flood's end.
    const backlog = Object.entries(seen.arrivals).reduce((sum, [tenth, n]) => sum + ((Number(tenth) + 1) * 100 > end ? n : 0), 0);
    t.diagnostic(`${Math.round(rate)} lines/s${rate < RATE * 0.98 ? ` (of the ${RATE} asked for)` : ''}, threads waiting for a core ${Math.round(waiting)} % of the time before it` +
      `${busy ? ' (busy: times told, not judged)' : ''}; from the flood's end: WebDriver answered after ${Math.round(after.answer)} ms, ` +
      `the last line came after ${Math.round(after.lastLine)} ms, the last reply after ${Math.round(after.reply)} ms, ${backlog} lines came after it; ` +
      `PSS MiB program ${before.program.toFixed(0)} → peak ${peak.program.toFixed(0)}, web ${before.web.toFixed(0)} → peak ${peak.web.toFixed(0)}`);
    if (!busy) for (const [what, ms] of Object.entries(after)) assert.ok(ms <= ANSWER_MS, `${what}: ${Math.round(ms)} ms after the flood's end`);
    assert.ok(backlog <= BACKLOG_LINES, `${backlog} lines reached the page after the flood's end`);
    assert.ok(peak.program - before.program <= PROGRAM_GROWTH_MIB, `the program grew by ${(peak.program - before.program).toFixed(0)} MiB`);
    assert.ok(peak.web - before.web <= WEB_GROWTH_MIB, `the web process grew by ${(peak.web - before.web).toFixed(0)} MiB`);

    // Every request made during the flood had its answer; the ordinary lines that came kept their order.
    const replies = await waitFor(async () => {
      const r = await session.exec('return window.__flood.replies;');
      return asked.every((k) => k in r) ? r : null;
    }, { what: 'the answers to the requests made during the flood' });
    // A request every half second once the one before was answered: on a quiet machine one a second at least;
    // on a busy one, answers while the flood lasted.
    assert.ok(asked.length >= (busy ? 2 : SECONDS), `only ${asked.length} requests during the flood`);
    assert.ok(asked.every((k) => k in replies));
    assert.equal(seen.disorder, 0);

    // What was dropped was told, once a second, to the last line: what came plus what was told is the flood.
    const told = await waitFor(async () => {
      const f = await session.exec('return window.__flood;');
      const arrived = (f.counts.RUIDO ?? 0) + (f.counts.ENC ?? 0);
      const dropped = f.errors.reduce((sum, e) => sum + Number(DROPPED.exec(e)?.[1] ?? NaN), 0);
      return arrived + dropped === count ? f.errors : null;
    }, { what: 'the drop reports to add up to the flood' });
    assert.ok(told.length >= 2 && told.every((e) => DROPPED.test(e)), JSON.stringify(told));
    // The console shows them, among its newest lines: the last report is there unless the flood went on well
    // past it (a page that caught up before the flood's end had nothing more to drop, and the lines that came
    // after the report pushed it off the console).
    const { sinceError } = await session.exec('return window.__flood;');
    await session.exec('document.getElementById("settings-goto-console").click(); return true;');
    const rows = () => session.exec(`return [...document.querySelectorAll('#view-console.active #console-output .console-line')]
      .map((row) => row.textContent);`);
    if (sinceError < MAX_LINES - 100) {
      await waitFor(async () => (await rows()).some((row) => row.includes(told.at(-1))), { what: 'the drop report in the console view' });
    } else {
      t.diagnostic(`${sinceError} device lines came after the last drop report: it has left the console`);
      const shown = await waitFor(async () => { const r = await rows(); return r.length === MAX_LINES ? r : null; },
        { what: 'the console view with its newest lines' });
      assert.ok(!shown.some((row) => /se han descartado \d+ líneas del teclado$/.test(row)), 'no report older than the lines shown');
    }
  } finally {
    clearInterval(sampler);
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});
