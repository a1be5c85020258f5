// The assistant's streamed answer at 50 chunks a second: the page (bundled as it ships, against the
// scripted desktop of the page tests) opens a chat, asks, and receives a chunk every 20 ms for ten
// seconds while every frame is timed with requestAnimationFrame; then the same chunks are appended
// to a plain element of the same page as the baseline. Long frames are counted as frames that
// took more than 16.7 ms beyond the browser's own frame interval, and long tasks (over 50 ms) by
// the browser's observer. The page runs in headless Chromium, driven over its debugging pipe.
// Usage: node assistant_stream_bench.mjs <esbuild> <node_modules>
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const [esbuild, modules] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '../../ui');
const preview = join(here, '../../tests/ui/preview/preview.js');
const out = mkdtempSync(join(tmpdir(), 'talvorin-stream-bench-'));
process.on('exit', () => rmSync(out, { recursive: true, force: true }));
writeFileSync(join(out, 'entry.js'), `import ${JSON.stringify(preview)};\nimport ${JSON.stringify(join(ui, 'src/main.js'))};\n`);
execFileSync(esbuild, [join(out, 'entry.js'), '--bundle', '--minify', '--format=iife', '--jsx=automatic', '--jsx-import-source=preact',
  `--outfile=${join(out, 'page.js')}`, '--log-level=warning'], { env: { ...process.env, NODE_PATH: modules } });
const html = readFileSync(join(ui, 'index.html'), 'utf8').replace('<script type="module" src="/main.js"></script>', '<script defer src="/page.js"></script>');
const server = createServer((request, response) => {
  const path = new URL(request.url, 'http://x').pathname;
  if (path === '/page.js') response.end(readFileSync(join(out, 'page.js')));
  else if (path === '/styles.css') { response.setHeader('content-type', 'text/css'); response.end(readFileSync(join(ui, 'styles.css'))); }
  else { response.setHeader('content-type', 'text/html'); response.end(html); }
}).listen(0, '127.0.0.1');
await new Promise((r) => server.on('listening', r));

// Chromium's debugging protocol over fds 3 and 4, one NUL-terminated JSON message each.
const browser = spawn('chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--remote-debugging-pipe', `--user-data-dir=${join(out, 'profile')}`,
  '--window-size=1280,800', 'about:blank'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
let id = 0;
const waiting = new Map();
let buffer = '';
browser.stdio[4].on('data', (data) => {
  buffer += data.toString();
  let end;
  while ((end = buffer.indexOf('\0')) >= 0) {
    const message = JSON.parse(buffer.slice(0, end));
    buffer = buffer.slice(end + 1);
    if (message.id && waiting.has(message.id)) {
      waiting.get(message.id)(message);
      waiting.delete(message.id);
    }
  }
});
const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
  const mine = ++id;
  waiting.set(mine, (message) => (message.error ? reject(new Error(`${method}: ${message.error.message}`)) : resolve(message.result)));
  browser.stdio[3].write(`${JSON.stringify({ id: mine, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
});

try {
  const { port } = server.address();
  // The window's own tab, so that it is the one in front and draws every frame.
  const { targetInfos } = await send('Target.getTargets');
  const { targetId } = targetInfos.find((t) => t.type === 'page');
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  await send('Page.enable', {}, sessionId);
  await send('Page.navigate', { url: `http://127.0.0.1:${port}/#assistant-stream-bench` }, sessionId);
  const result = await send('Runtime.evaluate', {
    expression: `(async () => { while (!window.__streamBench) await new Promise((r) => setTimeout(r, 50)); return JSON.stringify(await window.__streamBench); })()`,
    awaitPromise: true, returnByValue: true }, sessionId);
  const { page, plain, shown } = JSON.parse(result.result.value);
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const interval = median(plain.gaps);
  const long = (run) => run.gaps.filter((gap) => gap > interval + 16.7).length;
  const worst = (run) => Math.max(...run.gaps);
  if (shown === 0) throw new Error(`the streamed text never showed: ${page.frames} frames, ${page.chunks} chunks`);
  console.log(`frame interval (baseline median)            ${interval.toFixed(1)} ms`);
  console.log(`assistant stream: ${page.chunks} chunks, ${page.frames} frames, long frames ${long(page)}, long tasks ${page.longTasks}, worst frame ${worst(page).toFixed(1)} ms`);
  console.log(`plain append (baseline): ${plain.chunks} chunks, ${plain.frames} frames, long frames ${long(plain)}, long tasks ${plain.longTasks}, worst frame ${worst(plain).toFixed(1)} ms`);
  console.log(`ratio worst frame stream / baseline          ${(worst(page) / worst(plain)).toFixed(2)} (goal: no long frame)`);
} finally {
  browser.kill();
  server.close();
}
