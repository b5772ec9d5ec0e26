// Executions a second of each fuzz target from its committed seeds, in the sanitizer build (built here when it
// is missing), beside the floor: a target that looks at nothing, run the same way in the same run.
// TEKO_BENCH_FUZZ_SECONDS (5) per target.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

import { fmt } from './support/rig.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const build = process.env.TEKO_SAN_BUILD_DIR ?? join(root, 'build-san');
const SECONDS = Number(process.env.TEKO_BENCH_FUZZ_SECONDS || 5);

const env = { ...process.env, CC: 'clang', CXX: 'clang++' };
execFileSync('cmake', ['-S', root, '-B', build, '-G', 'Ninja', '-DTEKO_SANITIZE=ON'], { env, stdio: 'ignore' });
const targets = readdirSync(join(root, 'tests', 'fuzz')).filter((f) => f.endsWith('_fuzz.cpp')).map((f) => f.slice(0, -4));
execFileSync('cmake', ['--build', build, '--target', ...targets, 'fuzz_floor'], { env, stdio: 'ignore' });

// Runs one target for SECONDS over a copy-free corpus: answers executions a second.
function rate(binary, seeds) {
  const corpus = mkdtempSync(join(tmpdir(), 'teko-fuzz-bench-'));
  try {
    const args = [`-max_total_time=${SECONDS}`, '-timeout=10', '-rss_limit_mb=2048', '-print_final_stats=1', corpus];
    if (seeds && existsSync(seeds)) args.push(seeds);
    const run = spawnSync(binary, args, {
      encoding: 'utf8', env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' }, maxBuffer: 64 * 1024 * 1024,
    });
    const out = `${run.stdout}${run.stderr}`;
    const units = /stat::number_of_executed_units:\s*(\d+)/.exec(out);
    const time = /Done \d+ runs in (\d+) second/.exec(out);
    if (run.status !== 0 || !units) throw new Error(`${binary} ended with ${run.status}:\n${out.slice(-2000)}`);
    return Number(units[1]) / Math.max(1, time ? Number(time[1]) : SECONDS);
  } finally {
    rmSync(corpus, { recursive: true, force: true });
  }
}

const floor = rate(join(build, 'bench', 'tools', 'fuzz_floor'), null);
console.log(`fuzz targets, ${SECONDS} s each from their seeds, ASan + UBSan (executions a second)`);
console.log(`  ${'floor (a target that looks at nothing)'.padEnd(40)} ${fmt(floor, 0).padStart(10)}`);
for (const name of targets) {
  const r = rate(join(build, 'fuzz', name), join(root, 'tests', 'fuzz', 'seeds', name.replace(/_fuzz$/, '')));
  console.log(`  ${name.padEnd(40)} ${fmt(r, 0).padStart(10)}   x${fmt(r / floor, 4)} the floor`);
}
