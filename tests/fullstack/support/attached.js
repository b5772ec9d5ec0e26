// The real program started by the test itself, with WebDriver sessions that attach to it through its remote
// inspector (WebKitWebDriver --target) instead of starting it. A session ends when the page's web process dies
// ("session deleted because of page crash or hang"); a new one attaches to the same, still running program.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';

import { startTeko, waitFor, endProcesses, processTree, freePort } from './teko.js';

// The web processes below `pid`, found through /proc.
export function webProcesses(pid) {
  return processTree(pid).filter((p) => {
    try {
      return readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0')[0].endsWith('WebKitWebProcess');
    } catch {
      return false;
    }
  });
}

// Starts the program with automation allowed and its inspector on a free port, and a driver aimed at it.
// Answers { teko (see startTeko), attach() → a session, stop() }. A session: exec(script), evalAsync(body),
// screenshot() (Base64 PNG of the page).
export async function startAttachable(env, args = []) {
  const inspector = await freePort();
  const port = await freePort();
  const teko = startTeko({ ...env, TEKO_AUTOMATION: '1', WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` }, args);
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, `--target=127.0.0.1:${inspector}`, '--replace-on-new-session'], { env, stdio: 'ignore' });
  const base = `http://127.0.0.1:${port}`;
  const request = async (method, path, body) => {
    const r = await fetch(base + path, {
      method,
      signal: AbortSignal.timeout(30000),
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  };
  const stop = async () => {
    await endProcesses([teko.child.pid]);
    driver.kill();
    await endProcesses([driver.pid]);
  };
  try {
    await waitFor(() => fetch(`${base}/status`).then((r) => r.ok, () => false), { what: 'WebKitWebDriver' });
  } catch (e) {
    await stop();
    throw e;
  }
  // A session on the program's page, once the page has its bridge.
  const attach = async () => {
    const { sessionId } = await waitFor(() => request('POST', '/session', { capabilities: {} }).catch(() => null),
      { what: 'a WebDriver session on the program', timeout: 60000 });
    const s = `/session/${sessionId}`;
    const exec = (script) => request('POST', `${s}/execute/sync`, { script, args: [] });
    await waitFor(() => exec('return typeof window.dalu === "object" && window.dalu !== null;').catch(() => false),
      { what: 'window.dalu', timeout: 60000 });
    return {
      exec,
      evalAsync: (body) => request('POST', `${s}/execute/async`, {
        script: `const done = arguments[arguments.length - 1];
          (async () => { ${body} })().then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`,
        args: [],
      }),
      screenshot: () => request('GET', `${s}/screenshot`),
    };
  };
  return { teko, attach, stop };
}
