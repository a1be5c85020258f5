// The page's weight and start: gzip size of each embedded page asset, and, over several starts of
// the real `talvorin --automation`, the time from navigation to the page calling complete_startup,
// beside the browser's own DOMContentLoaded of the same load (the baseline: the page's mount cost
// is the difference, and the ratio shows it independent of the machine's load).
// Usage (inside scripts/lib/with-test-services): node ui_page_bench.mjs <page asset dir> [runs]
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { E2E, waitFor } from '../../tests/e2e/app_session.mjs';

const [assets, runsText = '5'] = process.argv.slice(2);
const runs = Number(runsText);
let total = 0;
for (const file of readdirSync(assets).filter((name) => name.endsWith('.gz')).sort()) {
  const size = readFileSync(join(assets, file)).length;
  total += size;
  console.log(`gzip ${file.padEnd(18)} ${(size / 1024).toFixed(1).padStart(7)} KiB`);
}
console.log(`gzip total              ${(total / 1024).toFixed(1).padStart(7)} KiB (goal for this half: under 200 KiB)`);

const e2e = await E2E.start();
const samples = [];
try {
  for (let i = 0; i < runs; i += 1) {
    await e2e.openApp();
    const sample = await waitFor('the start-up mark', () => e2e.run(`
      const mark = performance.getEntriesByName('talvorin:complete-startup')[0];
      const nav = performance.getEntriesByType('navigation')[0];
      return mark && nav && nav.domContentLoadedEventEnd > 0 ? { mount: mark.startTime, loaded: nav.domContentLoadedEventEnd } : null;`));
    samples.push(sample);
    await e2e.quitApp();
  }
  report();
} finally {
  await e2e.finish();
}

function report() {
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const mount = median(samples.map((s) => s.mount));
  const loaded = median(samples.map((s) => s.loaded));
  console.log(`navigation -> complete_startup  median ${mount.toFixed(1)} ms over ${runs} starts (goal: under 300 ms)`);
  console.log(`navigation -> DOMContentLoaded  median ${loaded.toFixed(1)} ms (baseline)`);
  console.log(`ratio mount / baseline          ${(mount / loaded).toFixed(2)}`);
}
