// Web modules bundled on their own into a blank page in headless Chromium, for the parts that need a real
// browser's canvas and fonts: `contents` is the entry's source (exports from web/src, resolved from the
// repository), `globalName` the window's name for them. Answers { page, close() }.
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { root, launchChromium } from './page-rig.js';

const require = createRequire(join(root, 'web', 'package.json'));
const esbuild = require('esbuild');

export async function openModulePage({ contents, globalName }) {
  const bundle = await esbuild.build({
    stdin: { contents, resolveDir: root },
    bundle: true, format: 'iife', globalName, write: false, logLevel: 'silent',
  });
  const files = {
    '/': ['text/html', `<!doctype html><meta charset="utf-8"><script src="/${globalName}.js"></script>`],
    [`/${globalName}.js`]: ['text/javascript', bundle.outputFiles[0].text],
  };
  const server = createServer((req, res) => {
    const f = files[req.url];
    res.writeHead(f ? 200 : 404, { 'content-type': f ? f[0] : 'text/plain' });
    res.end(f ? f[1] : '');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  let browser = null;
  const close = async () => {
    await browser?.close();
    await new Promise((resolve) => server.close(resolve));
  };
  try {
    browser = await launchChromium();
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction((name) => typeof window[name] === 'object', globalName);
    return { page, close };
  } catch (err) {
    await close();
    throw err;
  }
}
