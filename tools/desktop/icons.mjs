// The program's icon for the desktop's launcher, in the hicolor theme's layout: the logo (web/public/favicon.svg,
// the same drawing as the start-up screen's) as a scalable picture and rasterised at the usual fixed sizes.
// Usage: node tools/desktop/icons.mjs <out folder>; writes <out>/hicolor/<size>/apps/teko.{svg,png}.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(root, 'web', 'package.json'));
const { Resvg } = require('@resvg/resvg-js');

export const SIZES = [32, 48, 64, 128, 256];

const out = process.argv[2];
if (!out) {
  console.error('uso: node tools/desktop/icons.mjs <carpeta>');
  process.exit(2);
}
const svg = readFileSync(join(root, 'web', 'public', 'favicon.svg'), 'utf8');
const scalable = join(out, 'hicolor', 'scalable', 'apps');
mkdirSync(scalable, { recursive: true });
writeFileSync(join(scalable, 'teko.svg'), svg);
for (const size of SIZES) {
  const dir = join(out, 'hicolor', `${size}x${size}`, 'apps');
  mkdirSync(dir, { recursive: true });
  const png = new Resvg(svg, { fitTo: { mode: 'width', value: size }, background: 'rgba(0,0,0,0)' }).render().asPng();
  writeFileSync(join(dir, 'teko.png'), png);
}
