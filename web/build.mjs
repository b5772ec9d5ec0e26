// Bundles the interface into a handful of files for the executable to embed.
// Usage: node build.mjs --out <dir> [--version <x.y.z>]
import * as esbuild from 'esbuild';
import { mkdirSync, copyFileSync, existsSync, readdirSync, rmSync, readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const out = opt('--out', join(here, '..', 'build', 'web-dist'));
const version = opt('--version', JSON.parse(readFileSync(join(here, 'package.json'), 'utf8')).version);

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

const entries = [{ in: join(here, 'src', 'main.js'), out: 'main' }];
const css = join(here, 'src', 'styles', 'index.css');
if (existsSync(css)) entries.push({ in: css, out: 'index' });
for (const f of readdirSync(join(here, 'src'))) {
  if (f.endsWith('.worker.js')) entries.push({ in: join(here, 'src', f), out: f.replace(/\.js$/, '') });
}

await esbuild.build({
  entryPoints: entries,
  outdir: out,
  bundle: true,
  format: 'esm',
  splitting: false,
  minify: true,
  sourcemap: false,
  target: ['es2022'],
  define: { __TEKO_VERSION__: JSON.stringify(version) },
  logLevel: 'warning',
});

copyFileSync(join(here, 'index.html'), join(out, 'index.html'));
const pub = join(here, 'public');
if (existsSync(pub)) {
  for (const f of readdirSync(pub)) copyFileSync(join(pub, f), join(out, f));
}
