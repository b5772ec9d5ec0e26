// The real program while local clients take their time over the second launch's message.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createConnection } from 'node:net';
import { join } from 'node:path';

import { findWindows, openSession, run, sandbox, tekoBinary, waitFor } from './support/teko.js';

const wall = () => performance.timeOrigin + performance.now();

// A client of the single-instance socket that writes `message` `every` ms a byte at a time (all of it at once
// with `every` 0, nothing with an empty message), or `first` bytes and then nothing. It notes when it had
// written its first bytes, when the instance closed its end, what it was told and how much it got to write.
function client(path, { message, every = 0, first = message.length }) {
  const c = { written: 0, told: '', connected: null, dropped: null };
  const socket = createConnection(path);
  socket.on('error', () => {});
  socket.on('data', (d) => (c.told += d));
  socket.on('end', () => (c.dropped ??= wall()));
  socket.on('close', () => (c.dropped ??= wall()));
  c.ready = new Promise((res) => socket.once('connect', () => {
    const bytes = Buffer.from(message);
    const part = every ? 1 : first;
    socket.write(bytes.subarray(0, part), () => {
      c.written = part;
      c.connected = wall();
      res();
    });
    if (!every) return;
    const timer = setInterval(() => {
      if (c.dropped !== null || c.written >= bytes.length) return clearInterval(timer);
      socket.write(bytes.subarray(c.written, c.written + 1));
      c.written++;
    }, every);
  }));
  c.end = () => socket.destroy();
  return c;
}

test('second launches that dawdle over their message or never finish it do not freeze the window; they are dropped, later launches are heard', async () => {
  const box = sandbox();
  let session;
  const clients = [];
  try {
    session = await openSession(box.env);
    const path = join(box.env.XDG_RUNTIME_DIR, `teko-${process.getuid()}.sock`);
    // The page asks the backend over and over, noting when each answer came.
    await session.exec(`window.__answers = [];
      (async () => {
        while (!window.__stop) {
          await window.dalu.getStatus();
          window.__answers.push(performance.timeOrigin + performance.now());
          await new Promise((r) => setTimeout(r, 10));
        }
      })();
      return true;`);
    await waitFor(async () => (await session.exec('return window.__answers.length;')) > 0, { what: 'the page asking' });

    // A launch message written a byte every quarter second (it would take 15 s), one that stops halfway, and a
    // client that says nothing at all.
    const message = JSON.stringify({ cwd: '/tmp', args: ['--hidden', 'lento'] });
    clients.push(client(path, { message, every: 250 }), client(path, { message, first: 10 }), client(path, { message: '' }));
    await Promise.all(clients.map((c) => c.ready));
    // While they write, WebDriver's call comes back and the page's requests go on being answered.
    assert.equal(await session.exec('return document.title;'), 'Teko');
    const webDriverAnswered = wall();
    await waitFor(() => clients.every((c) => c.dropped !== null), { what: 'the slow clients to be dropped', timeout: 10000 });
    const from = Math.max(...clients.map((c) => c.connected));
    const until = Math.min(...clients.map((c) => c.dropped));
    assert.ok(webDriverAnswered < until, `WebDriver answered ${Math.round(webDriverAnswered - until)} ms after the first client was dropped`);
    const answers = await session.exec('window.__stop = true; return window.__answers;');
    assert.ok(answers.some((t) => t > from && t < until), 'the page was answered while the clients were writing');
    // Dropped unanswered; the slow writer long before its message was out.
    for (const c of clients) assert.equal(c.told, '');
    assert.ok(clients[0].written < message.length / 2, `the slow client wrote ${clients[0].written} of ${message.length} bytes`);

    // Launches after them are heard: each second process hands its arguments over and ends with 0.
    assert.equal((await run(tekoBinary, ['--hidden'], box.env)).code, 0);
    assert.equal((await run(tekoBinary, [], box.env)).code, 0);
    assert.equal((await findWindows()).length, 1);
  } finally {
    for (const c of clients) c.end();
    await session?.close();
    box.cleanup();
  }
});
