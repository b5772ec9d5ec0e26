// The tips view in the real program with real H.264 MP4 videos synced from the download site, beside a corrupt,
// a cut and an empty one: the page keeps painting and answering clicks,
// the good videos show once their tips are on screen, the one in view loops and plays on, the bad ones keep the
// placeholder; a user coming back to the view again and again, scrolling at random, leaves the web process
// with the threads of one visit, a page that answers and a video in view that plays; a view left decodes
// nothing: the web process works no harder than before the view was ever opened; and a window minimised (a
// desktop without tray icons) keeps no decoder open, its tip playing again once the window is back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { openSession, processTree, run, sandbox, sleep, waitFor, WINDOW_TITLE } from './support/teko.js';
import { makeMp4 } from './support/videos.js';
import { startDesktop } from './support/desktop.js';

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

// Scripts on the page of `session`. A request the page never answers names the script it was running, so a
// failure says where the page stopped.
function pageOf(session) {
  const named = (script, promise) => promise.catch((e) => {
    throw new Error(`${e.message} (en: ${script.replace(/\s+/g, ' ').slice(0, 80)})`);
  });
  const exec = (script) => named(script, session.exec(script));
  return {
    exec,
    // Two painted frames within the time: a page whose thread is held answers neither.
    painting: () => named('two animation frames', session.request('POST', `/session/${session.id}/execute/async`, {
      script: 'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
      args: [],
    }, 30000)),
    viewShown: (id) => exec(`return document.getElementById(${JSON.stringify(id)}).classList.contains("active");`),
    click: (selector) => exec(`const el = document.querySelector(${JSON.stringify(selector)});
      if (!el) return false; el.scrollIntoView({ block: 'center' }); el.click(); return true;`),
    boxState: (id) => exec(`const b = document.querySelector('#tip-${id} .tip-media');
      return b ? { video: !!b.querySelector('canvas.tip-video'), shown: b.classList.contains('has-video') } : null;`),
    scrollTo: (id) => exec(`document.getElementById("tip-${id}").scrollIntoView({ block: "center" }); return true;`),
    // The tips' video canvases with their box on screen: { box, frame } each, frame a digest of the picture.
    framesInView: () => exec(`return [...document.querySelectorAll("#view-tips .tip-media canvas.tip-video")].filter((c) => {
        const r = c.parentNode.getBoundingClientRect();
        return r.bottom > 0 && r.top < innerHeight && r.width > 0;
      }).map((c) => {
        const px = c.getContext("2d").getImageData(0, Math.floor(c.height / 2), c.width, 1).data;
        let h = 0;
        for (let i = 0; i < px.length; i += 4) h = (h * 31 + px[i] + 7 * px[i + 1] + 13 * px[i + 2]) >>> 0;
        return { box: c.parentNode.getAttribute("data-tip-id"), frame: h };
      });`),
  };
}

// The download site's files synced into the program's data folder.
async function synced(box, files) {
  await waitFor(() => Object.entries(files).every(([id, bytes]) => {
    const f = join(box.dataDir, 'tips', `${id}.mp4`);
    return existsSync(f) && statSync(f).size === bytes.length;
  }), { timeout: 60000, what: 'the tips sync' });
}

// The program with the download site serving `files`, once its start-up sync has stored every one of them:
// { session, box, page (pageOf the session), close() }. `desktop`: a desktop of the test's own to run it on
// (the test's display by default).
async function withTips(files, desktop = null) {
  const site = await downloadSite(files);
  const box = sandbox();
  box.env.TEKO_TEST_ORIGIN = site.origin;
  let session = null;
  try {
    session = await openSession(desktop ? desktop.env(box.env) : box.env);
    await synced(box, files);
    return {
      session, box, page: pageOf(session),
      close: async () => {
        await session.close();
        site.server.close();
        box.cleanup();
      },
    };
  } catch (e) {
    await session?.close();
    site.server.close();
    box.cleanup();
    throw e;
  }
}

// A video on screen in the tips view that plays: the picture of its canvas changes again and again, and goes on
// changing `past` ms after it first changed (a video shorter than that has looped). Answers its tip. A failure
// says where every canvas stood.
async function aVideoPlays(page, what, past = 0) {
  const seen = new Map();
  try {
    return await waitFor(async () => {
      const t = Date.now();
      for (const { box, frame } of await page.framesInView()) {
        const s = seen.get(box) ?? { last: frame, changes: 0, first: null };
        if (frame !== s.last) {
          s.changes += 1;
          s.first ??= t;
          s.last = frame;
          if (s.changes >= 3 && t - s.first >= past) return box;
        }
        seen.set(box, s);
      }
      return null;
    }, { timeout: 60000 + past, every: 50, what: `${what}: a video in view to play` });
  } catch (e) {
    const canvases = await page.exec(`return [...document.querySelectorAll("canvas.tip-video")].map((c) => {
        const r = c.getBoundingClientRect();
        return [c.parentNode?.getAttribute("data-tip-id"), c.width, c.height, Math.round(r.top), Math.round(r.height)].join(" ");
      }).join("; ");`).catch((err) => String(err));
    throw new Error(`${e.message} [canvases: ${canvases}] [changes: ${JSON.stringify([...seen])}]`);
  }
}

test('tip videos: good ones show, the one in view loops and plays on, bad ones keep the placeholder, the page keeps answering', { timeout: 600000 }, async () => {
  const good = makeMp4({ pattern: 0 });
  const corrupt = makeMp4({ pattern: 1, garbled: true });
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
  // The start-up sync stores every file whose digest matches, the bad ones included.
  const program = await withTips(files);
  try {
    const { session, page } = program;
    const { exec, painting, click, boxState } = page;

    assert.equal(await click('#btn-tips'), true);
    await waitFor(async () => (await exec('return document.querySelectorAll("#view-tips .tip-card").length')) === 19, { what: 'the tips' });

    // Near each good one a video plays; the tip it played in keeps a picture once the player has moved on.
    const played = [];
    for (const id of ['modo-ayuda', 'super-menu', 'invertir-giro']) {
      await page.scrollTo(id);
      played.push(await aVideoPlays(page, `near ${id}`));
      assert.equal(await painting(), true);
    }
    for (const id of new Set(played)) assert.equal((await boxState(id))?.shown, true, id);
    // The corrupt one reached the page and went; the cut one is refused by the page, the empty one never left the
    // program.
    for (const id of ['mando-menu', 'zoom-touchpad', 'rueda-calibrar']) {
      await waitFor(async () => (await boxState(id))?.video === false, { timeout: 60000, every: 250, what: `no video in ${id}` });
      assert.equal((await boxState(id)).shown, false, id);
    }
    assert.equal((await session.evalAsync('return await window.dalu.tips.videoSrc("rueda-calibrar");')).ok, null);
    // A tip far below asks for its video only once it is on screen.
    assert.deepEqual(await boxState('complementos'), { video: false, shown: false });
    await page.scrollTo('complementos');
    await waitFor(async () => (await boxState('complementos'))?.shown === true, { timeout: 60000, every: 250, what: 'the video of the last tip' });

    // The one in view plays on past its end (the videos last 2 s): it loops, there and again at the top.
    for (const id of ['complementos', 'modo-ayuda']) {
      await page.scrollTo(id);
      await aVideoPlays(page, `near ${id}, past its end`, 3000);
      assert.equal(await painting(), true);
    }

    // The page still answers clicks: a tip's button opens its place.
    assert.equal(await painting(), true);
    assert.equal(await click('#tip-modo-ayuda .tip-go'), true);
    await waitFor(async () => (await page.viewShown('view-settings')) === true, { timeout: 30000, what: 'the settings view' });
    assert.equal(await painting(), true);
  } finally {
    await program.close();
  }
});

// The web engine's page process under the program, and its thread count.
function webProcess(session) {
  const pids = session.program().flatMap((pid) => processTree(pid));
  const web = pids.find((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProc');
    } catch {
      return false;
    }
  });
  assert.ok(web, 'the web engine process');
  return web;
}
const threadsOf = (pid) => readdirSync(`/proc/${pid}/task`).length;

// A small seeded generator, so that a failing run can be run again as it was (TEKO_TIPS_SOAK_SEED).
function generator(seed) {
  let x = seed >>> 0 || 1;
  return (n) => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0) % n;
  };
}

// TEKO_TIPS_SOAK_S=<seconds> makes the soak longer.
test('tip videos: coming back to the view again and again keeps the threads of one visit, a page that answers and a playing video', { timeout: 900000 }, async (t) => {
  // Videos of 4 to 10 s, as the real ones, each shared by a few tips; a corrupt, a cut and an empty one.
  const lengths = [4, 6, 8, 10];
  const made = lengths.map((s, i) => makeMp4({ pattern: [0, 18, 2, 5][i], frames: 15 * s, width: 128, height: 80 }));
  const corrupt = makeMp4({ pattern: 3, frames: 60, width: 128, height: 80, garbled: true });
  const bad = { 'mando-menu': corrupt, 'rueda-calibrar': made[1].subarray(0, Math.floor(made[1].length / 2)), 'biblioteca': Buffer.alloc(0) };
  const ids = ['modo-ayuda', 'super-menu', 'mando-menu', 'zoom-touchpad', 'rueda-calibrar', 'invertir-giro', 'paginas', 'biblioteca',
    'cambio-automatico', 'perfiles-desactivados', 'macros-viajan', 'texto-largo', 'grabadora', 'iconos-propios', 'intro',
    'anim-velocidad', 'firmware-sin-boton', 'copias'];
  const files = Object.fromEntries(ids.map((id, i) => [id, bad[id] ?? made[i % made.length]]));
  const goodIds = ids.filter((id) => !bad[id]);
  const soakMs = Number(process.env.TEKO_TIPS_SOAK_S || 75) * 1000;
  const seed = Number(process.env.TEKO_TIPS_SOAK_SEED || 41);
  const pick = generator(seed);

  const program = await withTips(files);
  try {
    const { session, page } = program;
    const web = webProcess(session);

    // One visit: the view opened, a few tips scrolled into view at random; a full visit waits for the video in
    // view to play before it leaves, a short one leaves at once, with players still starting.
    const visit = async (full, n) => {
      await page.click('#btn-tips');
      await waitFor(() => page.viewShown('view-tips'), { what: `visit ${n}: the tips view` });
      for (let k = 1 + pick(3); k > 0; k--) await page.scrollTo(goodIds[pick(goodIds.length)]);
      if (full) await aVideoPlays(page, `visit ${n}`);
      assert.equal(await page.painting(), true, `visit ${n}`);
      const threads = threadsOf(web);
      await page.click('#btn-tips');
      await waitFor(() => page.viewShown('view-dashboard'), { what: `visit ${n}: back home` });
      assert.equal(await page.painting(), true, `visit ${n}`);
      return Math.max(threads, threadsOf(web));
    };

    // One visit's threads: a first visit that played and went through every good video's tip.
    await page.click('#btn-tips');
    await waitFor(() => page.viewShown('view-tips'), { what: 'the tips view' });
    for (const id of goodIds) await page.scrollTo(id);
    await aVideoPlays(page, 'the first visit');
    await page.click('#btn-tips');
    await waitFor(() => page.viewShown('view-dashboard'), { what: 'back home' });
    const oneVisit = Math.max(threadsOf(web), await visit(true, 0));

    // Visits for the soak's time, and at least a few whatever the machine's pace.
    const seen = [];
    const end = Date.now() + soakMs;
    for (let n = 1; n <= 8 || Date.now() < end; n++) seen.push(await visit(n % 2 === 0, n));
    // And at the end the video in view plays.
    const last = await visit(true, seen.length + 1);
    seen.push(last);
    const most = Math.max(...seen);
    const report = `seed ${seed}: one visit ${oneVisit} threads, then ${seen.join(' ')}`;
    t.diagnostic(report);
    // A player or two more than the first visit's may come and go; players piling up grow with every visit.
    assert.ok(most <= oneVisit * 1.25 + 8, report);
  } finally {
    await program.close();
  }
});

// The processor time the process `pid` has used, in seconds (user and system, from /proc/<pid>/stat).
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}
// The share of one core that `pid` used over the next `ms` milliseconds (a measurement, not a wait for an event).
async function cpuShare(pid, ms) {
  const [c0, t0] = [cpuSeconds(pid), performance.now()];
  await sleep(ms);
  return (cpuSeconds(pid) - c0) / ((performance.now() - t0) / 1000);
}

test('tip videos: a view left decodes nothing, the web process goes back to its level before the view was opened', { timeout: 300000 }, async (t) => {
  const files = { 'modo-ayuda': makeMp4({ pattern: 0, frames: 30, width: 320, height: 180 }) };
  const program = await withTips(files);
  try {
    const { session, page } = program;
    const web = webProcess(session);
    await waitFor(() => page.viewShown('view-dashboard'), { what: 'the home view' });
    await waitFor(async () => (await page.exec('return !document.getElementById("app-splash")')) === true, { timeout: 30000, what: 'start-up screen' });
    assert.equal(await page.painting(), true);

    // The home view once the start-up screen has gone, the tips view never opened.
    const never = await cpuShare(web, 30000);
    // A tip's clip plays; then the "Consejos" button again leads home.
    assert.equal(await page.click('#btn-tips'), true);
    await waitFor(() => page.viewShown('view-tips'), { what: 'the tips view' });
    assert.equal(await aVideoPlays(page, 'the first tip'), 'modo-ayuda');
    const playing = await cpuShare(web, 5000);
    assert.equal(await page.click('#btn-tips'), true);
    await waitFor(() => page.viewShown('view-dashboard'), { what: 'back home' });
    const left = await cpuShare(web, 30000);
    const report = `web process: ${(never * 100).toFixed(1)} % of a core before the tips view, ${(playing * 100).toFixed(1)} % with a clip playing, ${(left * 100).toFixed(1)} % after it was left`;
    t.diagnostic(report);
    // Two idle readings of the same process differ by a little: at the lowest idle levels twice the first could
    // be a fraction of a point, so the bound is never under two points above it (a clip decoding costs far more).
    assert.ok(left <= Math.max(2 * never, never + 0.02), report);
  } finally {
    await program.close();
  }
});

test('tip videos: a minimised window keeps no decoder open; shown again, the tip in view plays again', { timeout: 300000 }, async () => {
  // A desktop with a window manager and no tray icons: the window's close button minimises it.
  const desktop = await startDesktop();
  const files = { 'modo-ayuda': makeMp4({ pattern: 0, frames: 30, width: 320, height: 180 }) };
  let program = null;
  try {
    program = await withTips(files, desktop);
    const { page } = program;
    // The page's decoders, counted as they open and close.
    await page.exec(`const Real = window.VideoDecoder;
      window.openDecoders = 0;
      window.VideoDecoder = class extends Real {
        constructor(init) {
          let open = true;
          const gone = () => { if (open) { open = false; window.openDecoders -= 1; } };
          super({ output: init.output, error: (e) => { gone(); init.error(e); } });
          window.openDecoders += 1;
          this.gone = gone;
        }
        close() { this.gone(); super.close(); }
      };
      return true;`);
    const openDecoders = () => page.exec('return window.openDecoders;');
    const id = await waitFor(async () => (await desktop.xdo('search', '--onlyvisible', '--name', `^${WINDOW_TITLE}$`)).stdout.split('\n').filter(Boolean)[0],
      { what: 'the window' });
    const iconic = async () => /window state: Iconic/.test((await run('xprop', ['-id', id, 'WM_STATE'], desktop.env())).stdout);

    assert.equal(await page.click('#btn-tips'), true);
    assert.equal(await aVideoPlays(page, 'the first tip'), 'modo-ayuda');
    assert.equal(await openDecoders(), 1);
    // Closed with no tray to go to: minimised, the page hidden, the decoder closed.
    assert.equal(await page.click('#btn-close'), true);
    await waitFor(iconic, { what: 'the window minimised' });
    await waitFor(async () => (await openDecoders()) === 0, { what: 'the decoder closed' });
    assert.equal(await page.exec('return document.visibilityState;'), 'hidden');
    // Back on screen with the tips view in front: its tip plays again.
    await desktop.xdo('windowactivate', id);
    await waitFor(async () => !(await iconic()), { what: 'the window shown' });
    assert.equal(await aVideoPlays(page, 'the window shown again'), 'modo-ayuda');
    assert.equal(await openDecoders(), 1);
  } finally {
    await program?.close();
    await desktop.stop();
  }
});
