// Serves the preview page and saves a headless-browser screenshot per scenario.
// Usage: node shoot.mjs <out dir> <esbuild> <node_modules> [scenario[@WxH]...]
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const [out, esbuild, modules, ...wanted] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '../../../ui');
mkdirSync(out, { recursive: true });
const entry = join(out, 'entry.js');
writeFileSync(entry, `import ${JSON.stringify(join(here, 'preview.js'))};\nimport ${JSON.stringify(join(ui, 'src/main.js'))};\n`);
execFileSync(esbuild, [entry, '--bundle', '--format=iife', '--jsx=automatic', '--jsx-import-source=preact', `--outfile=${join(out, 'page.js')}`, '--log-level=warning'],
  { env: { ...process.env, NODE_PATH: modules } });
// The note editor is loaded by the page as a bundle of its own, as the program serves it.
execFileSync(esbuild, [join(ui, 'src/editor.js'), '--bundle', '--format=esm', `--outfile=${join(out, 'editor.js')}`, '--log-level=warning'],
  { env: { ...process.env, NODE_PATH: modules } });
const html = readFileSync(join(ui, 'index.html'), 'utf8').replace('<script type="module" src="/main.js"></script>', '<script defer src="/page.js"></script>');
const server = createServer((request, response) => {
  const path = new URL(request.url, 'http://x').pathname;
  if (path === '/page.js') response.end(readFileSync(join(out, 'page.js')));
  else if (path === '/editor.js') { response.setHeader('content-type', 'text/javascript'); response.end(readFileSync(join(out, 'editor.js'))); }
  else if (path === '/styles.css') { response.setHeader('content-type', 'text/css'); response.end(readFileSync(join(ui, 'styles.css'))); }
  else { response.setHeader('content-type', 'text/html'); response.end(html); }
}).listen(0, '127.0.0.1');
await new Promise((r) => server.on('listening', r));
const { port } = server.address();
const scenarios = wanted.length ? wanted : ['signin', 'signing-in', 'offline', 'vault', 'locked', 'dashboard', 'dashboard@900x600', 'empty-dashboard',
  'clients', 'client-new', 'clients-error', 'new-session', 'new-session@900x600', 'new-session-no-clients', 'recording', 'recording-dark', 'focus', 'sessions', 'archive', 'dashboard-dark'];
for (const item of scenarios) {
  const [name, size = '1280x800'] = item.split('@');
  const file = join(out, `${name}-${size}.png`);
  await promisify(execFile)('chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--hide-scrollbars', `--window-size=${size.replace('x', ',')}`,
    '--virtual-time-budget=3000', `--screenshot=${file}`, `http://127.0.0.1:${port}/#${name}`], { timeout: 60000 });
  console.log(file);
}
server.close();
