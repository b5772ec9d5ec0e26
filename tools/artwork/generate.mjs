// Regenerates the key-screen artwork data modules under web/src from the free sources named in the README.
// Usage: node tools/artwork/generate.mjs   (needs web/node_modules and the Debian fonts of scripts/install-deps.sh)
import { writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildFonts, fontsModule } from './fonts.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const only = process.argv[2];

if (!only || only === 'fonts') {
  writeFileSync(join(root, 'web/src/key-screen-fonts.js'), fontsModule(buildFonts()));
  console.log('web/src/key-screen-fonts.js');
}
if (!only || only === 'icons') {
  const { buildIcons, iconsModule } = await import('./icons.mjs');
  writeFileSync(join(root, 'web/src/key-screen-icons.js'), iconsModule(await buildIcons()));
  console.log('web/src/key-screen-icons.js');
}
if (!only || only === 'library') {
  const { buildLibrary, libraryModule } = await import('./library.mjs');
  writeFileSync(join(root, 'web/src/icon-library-data.js'), libraryModule(buildLibrary()));
  console.log('web/src/icon-library-data.js');
}
