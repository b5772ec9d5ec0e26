// The tips view in the real program with real MP4 videos (made by the installed GStreamer encoder) synced from
// the download site, beside a corrupt, a cut and an empty one: the page keeps painting and answering clicks,
// the good videos play one after the other once their tips are on screen, loop and play on, again after being
// scrolled away and back, and the bad ones keep the placeholder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { existsSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { openSession, sandbox, waitFor } from './support/teko.js';
import { makeMp4 } from './support/videos.js';

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The download site on the loopback interface: no newer version or firmware, and the tips folder.
function downloadSite(files) {
  const manifest = { videos: Object.entries(files).map(([id, bytes]) => ({ id, fichero: `${id}.mp4`, sha256: sha(bytes), bytes: bytes.length })) };
  const answers = {
    '/descargas/latest.json': JSON.stringify({ version: '0.0.0' }),
    '/descargas/releases.json': '[]',
    '/descargas/tips-video/manifest.json': JSON.stringify(manifest),
  };
  for (const [id, bytes] of Object.entries(files)) answers[`/descargas/tips-video/${id}.mp4`] = bytes;
  const server = createServer((req, res) => {
    const body = answers[req.url.split('?')[0]];
    if (body === undefined) res.writeHead(404).end();
    else res.writeHead(200).end(body);
  });
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r({ server, origin: `http://127.0.0.1:${server.address().port}` })));
}

test('tip videos: good ones play one at a time, bad ones keep the placeholder, the page keeps answering', { timeout: 600000 }, async () => {
  const good = makeMp4({ pattern: 0 });
  const corrupt = Buffer.from(makeMp4({ pattern: 1 }));
  // The boxes stay whole, the coded frames inside do not.
  const mdat = corrupt.indexOf('mdat');
  for (let i = mdat + 40; i < corrupt.length - 2000; i += 7) corrupt[i] ^= 0x5a;
  const files = {
    // the first tips on screen
    'modo-ayuda': good,
    'super-menu': makeMp4({ pattern: 18 }),
    'mando-menu': corrupt,
    'zoom-touchpad': good.subarray(0, Math.floor(good.length / 2)),
    'rueda-calibrar': Buffer.alloc(0),
    'invertir-giro': makeMp4({ pattern: 2 }),
    // the last tip, far below
    complementos: makeMp4({ pattern: 5 }),
  };
  const site = await downloadSite(files);
  const box = sandbox();
  box.env.TEKO_TEST_ORIGIN = site.origin;
  let session;
  try {
    session = await openSession(box.env);
    // A request the page never answers names the script it was running, so a failure says where the page stopped.
    const named = (script, promise) => promise.catch((e) => {
      throw new Error(`${e.message} (en: ${script.replace(/\s+/g, ' ').slice(0, 80)})`);
    });
    const exec = (script) => named(script, session.exec(script));
    // Two painted frames within the time: a page whose thread is held answers neither.
    const painting = () => named('two animation frames', session.request('POST', `/session/${session.id}/execute/async`, {
      script: 'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
      args: [],
    }, 30000));
    const click = (selector) => exec(`const el = document.querySelector(${JSON.stringify(selector)});
      if (!el) return false; el.scrollIntoView({ block: 'center' }); el.click(); return true;`);
    const boxState = (id) => exec(`const b = document.querySelector('#tip-${id} .tip-media');
      return b ? { video: !!b.querySelector('video'), shown: b.classList.contains('has-video') } : null;`);

    // The start-up sync stores every file whose digest matches, the bad ones included.
    await waitFor(() => Object.entries(files).every(([id, bytes]) => {
      const f = join(box.dataDir, 'tips', `${id}.mp4`);
      return existsSync(f) && statSync(f).size === bytes.length;
    }), { timeout: 60000, what: 'the tips sync' });
    // Every loop of a video seeks back to its start: counted from the page's capture phase, with how far each
    // video has played since its first loop.
    await exec(`window.__seeks = 0;
      window.__sinceLoop = new Map();
      document.addEventListener("seeked", (e) => {
        window.__seeks += 1;
        if (!window.__sinceLoop.has(e.target)) window.__sinceLoop.set(e.target, 0);
      }, true);
      document.addEventListener("timeupdate", (e) => {
        const far = window.__sinceLoop.get(e.target);
        if (far !== undefined) window.__sinceLoop.set(e.target, Math.max(far, e.target.currentTime));
      }, true);
      return true;`);
    assert.equal(await click('#btn-tips'), true);
    await waitFor(async () => (await exec('return document.querySelectorAll("#view-tips .tip-card").length')) === 19, { what: 'the tips' });

    for (const id of ['modo-ayuda', 'super-menu', 'invertir-giro']) {
      await exec(`document.getElementById("tip-${id}").scrollIntoView({ block: "center" }); return true;`);
      await waitFor(async () => (await boxState(id))?.shown === true, { timeout: 60000, every: 250, what: `the video of ${id}` });
      assert.equal(await painting(), true);
    }
    // The corrupt one reached the engine and went; the cut and the empty ones never left the program.
    for (const id of ['mando-menu', 'zoom-touchpad', 'rueda-calibrar']) {
      await waitFor(async () => (await boxState(id))?.video === false, { timeout: 60000, every: 250, what: `no video in ${id}` });
      assert.equal((await boxState(id)).shown, false, id);
    }
    assert.equal((await session.evalAsync('return await window.dalu.tips.videoSrc("zoom-touchpad");')).ok, null);
    assert.equal((await session.evalAsync('return await window.dalu.tips.videoSrc("rueda-calibrar");')).ok, null);
    // A tip far below asks for its video only once it is on screen.
    assert.deepEqual(await boxState('complementos'), { video: false, shown: false });
    await exec('document.getElementById("tip-complementos").scrollIntoView({ block: "center" }); return true;');
    await waitFor(async () => (await boxState('complementos'))?.shown === true, { timeout: 60000, every: 250, what: 'the video of the last tip' });

    // The videos on screen go back to their start (a loop is a seek) while the page keeps painting: a video
    // looping from a data URL could hold the page's thread right there.
    await waitFor(async () => (await painting()) && (await exec('return window.__seeks;')) >= 4,
      { timeout: 120000, every: 250, what: 'the videos to loop' });
    // Each plays on after its loop, not held at its first frame (the videos last 2 s). The engine holds a video
    // scrolled off the screen until it is back.
    for (const id of ['complementos', 'modo-ayuda']) {
      await exec(`document.getElementById("tip-${id}").scrollIntoView({ block: "center" }); return true;`);
      await waitFor(async () => (await exec(`return window.__sinceLoop.get(document.querySelector("#tip-${id} video")) ?? 0;`)) >= 0.5,
        { timeout: 60000, every: 250, what: `the video of ${id} to play on after a loop` });
    }

    // The page still answers clicks: a tip's button opens its place.
    assert.equal(await painting(), true);
    assert.equal(await click('#tip-modo-ayuda .tip-go'), true);
    await waitFor(async () => (await exec('return document.getElementById("view-settings").classList.contains("active");')) === true,
      { timeout: 30000, what: 'the settings view' });
    assert.equal(await painting(), true);
  } finally {
    await session?.close();
    site.server.close();
    box.cleanup();
  }
});
