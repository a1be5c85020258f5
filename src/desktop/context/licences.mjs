// Writes the licences of everything the two programs are built from, at build time: the components
// built from fetched sources and the library files they link (both from cmake/Licences.cmake), the
// page's npm packages (from esbuild's metafiles: only what the bundles took in) and the on-device
// models (from the model manifest). Debian packages give their version and copyright file.
//   node licences.mjs <out.js> <out.txt> <inputs.json> <model_manifest.json> <licence texts>
//                     <node_modules> <metafile>...
// <out.js> is the page's module (export default [...]); <out.txt> the release's plain-text copy.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, realpathSync, writeFileSync, renameSync } from 'node:fs';
import path from 'node:path';

const [outJs, outTxt, inputsFile, manifestFile, textsDir, nodeModules, ...metafiles] = process.argv.slice(2);
if (metafiles.length === 0) {
  console.error('usage: licences.mjs <out.js> <out.txt> <inputs.json> <manifest> <texts> <node_modules> <metafile>...');
  process.exit(2);
}
const fail = (message) => {
  console.error(`licences: ${message}`);
  process.exit(1);
};
const read = (file) => readFileSync(file, 'utf8');
const inputs = JSON.parse(read(inputsFile));
const hubUrl = inputs.hub;
const entries = [];

// Built from fetched sources.
for (const component of inputs.components) {
  entries.push({
    group: 'Built into Talvorin',
    name: component.name,
    version: component.version,
    licence: component.licence,
    source: '',
    text: component.files.map(read).join('\n\n'),
  });
}

// The linked system libraries, by the Debian source package that ships them: one entry per source
// (FFmpeg's four libraries are one FFmpeg).
function owner(file) {
  // The file itself before a development link to it; on a merged /usr dpkg may know it under the
  // other half of the tree.
  let real = file;
  try { real = realpathSync(file); } catch { /* looked up as given */ }
  const candidates = [];
  for (const known of [real, file]) {
    candidates.push(known);
    if (known.startsWith('/usr/lib/')) candidates.push(known.slice(4));
    else if (known.startsWith('/lib/')) candidates.push(`/usr${known}`);
  }
  for (const candidate of candidates) {
    const result = spawnSync('dpkg', ['-S', candidate], { encoding: 'utf8' });
    if (result.status !== 0) continue;
    const line = result.stdout.split('\n').find((l) => !l.startsWith('diversion'));
    const match = /^([^:,\s]+)(:[a-z0-9]+)?[,:]/.exec(line ?? '');
    if (match) return match[1];
  }
  return null;
}
const sources = new Map();
for (const file of inputs.files) {
  const binary = owner(file);
  if (!binary) fail(`${file} is linked but belongs to no Debian package, so its licence is unknown`);
  const fields = execFileSync('dpkg-query', ['-W', '-f=${source:Package}\t${source:Version}\t${Version}', binary],
    { encoding: 'utf8' }).split('\t');
  const [source, sourceVersion] = fields;
  const entry = sources.get(source) ?? { source, version: sourceVersion, packages: new Set() };
  entry.packages.add(binary);
  sources.set(source, entry);
}
// The kinds a machine-readable copyright file names, each once in the order first met: "CC0 or
// Apache-2.0" on some files and "CC0" on others is "CC0, Apache-2.0". Which file takes which is in the
// text below the line. A kind with an exception ("GPL-2+ with Autoconf exception") stays whole; the
// same kind written in another case is the same kind. A file of one expression keeps it as written.
const dep5Licences = (text) => {
  const expressions = [...new Set([...text.matchAll(/^License:[ \t]*(\S.*)$/gm)].map((match) => match[1].trim()))];
  if (expressions.length <= 1) return expressions.join('');
  const kinds = new Map();
  for (const expression of expressions) {
    for (const kind of expression.split(/\s*,\s*|\s+(?:or|and)\s+/i)) {
      const name = kind.replace(/^\(+|\)+$/g, '').trim();
      if (name && !kinds.has(name.toLowerCase())) kinds.set(name.toLowerCase(), name);
    }
  }
  return [...kinds.values()].join(', ');
};
// Sources whose copyright file is prose, without machine-readable License: fields: their licence as
// that file states it.
const proseLicences = {
  cairo: 'LGPL-2.1 or MPL-1.1',
  'gcc-12': 'GPL-3+ with GCC Runtime Library Exception',
  glibc: 'LGPL-2.1+',
  qpdf: 'Apache-2.0',
};
for (const { source, version, packages } of [...sources.values()].sort((a, b) => a.source.localeCompare(b.source))) {
  const names = [...packages].sort();
  const copyright = names.map((p) => `/usr/share/doc/${p}/copyright`).find(existsSync);
  if (!copyright) fail(`the Debian package ${names[0]} has no /usr/share/doc/${names[0]}/copyright`);
  const text = read(copyright);
  const licence = dep5Licences(text) || proseLicences[source];
  if (!licence) fail(`the copyright file of the Debian package ${names[0]} names no licence: add ${source}'s to proseLicences`);
  entries.push({
    group: 'Desktop libraries',
    name: source,
    version,
    licence,
    source: `Debian ${names.length === 1 ? 'package' : 'packages'} ${names.join(', ')}`,
    text,
  });
}

// The page's packages: what esbuild bundled, by package folder.
const pagePackages = new Set();
for (const metafile of metafiles) {
  for (const input of Object.keys(JSON.parse(read(metafile)).inputs)) {
    const match = /node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(input);
    if (match) pagePackages.add(match[1]);
  }
}
for (const name of [...pagePackages].sort()) {
  const folder = path.join(nodeModules, name);
  const manifest = JSON.parse(read(path.join(folder, 'package.json')));
  const licenceFile = readdirSync(folder).sort().find((f) => /^licen[cs]e/i.test(f));
  if (!licenceFile) fail(`the page package ${name} has no licence file`);
  entries.push({
    group: 'The page',
    name,
    version: manifest.version,
    licence: typeof manifest.license === 'string' ? manifest.license : '',
    source: 'npm',
    text: read(path.join(folder, licenceFile)),
  });
}

// The on-device models: downloaded on first use, not shipped, but their licences ask for attribution.
// Each licence's whole text is a file of the tree, so the list never depends on what the build
// machine happens to carry.
const licenceText = (licence) => {
  const file = path.join(textsDir, `${licence.replace(/[^A-Za-z0-9.+-]+/g, '-')}.txt`);
  if (!existsSync(file)) fail(`no text for the model licence "${licence}": add it to ${textsDir}`);
  return read(file);
};
for (const model of JSON.parse(read(manifestFile)).models) {
  const origins = model.sources.map((s) => `${hubUrl}/${s.repository} (revision ${s.revision.slice(0, 12)})`);
  entries.push({
    group: 'On-device models',
    name: `${model.name}: ${model.id}`,
    version: model.sources.map((s) => s.revision.slice(0, 12)).join(', '),
    licence: model.licence,
    source: origins.join('; '),
    text: `${model.id}, from ${origins.join('; ')}, is used under the licence below.\n\n${licenceText(model.licence)}`,
  });
}

// Every component says under which licence it is used: a blank would read as none.
const unnamed = entries.filter((e) => !e.licence?.trim()).map((e) => e.name);
if (unnamed.length) fail(`no licence kind for ${unnamed.join(', ')}`);

const atomically = (file, content) => {
  writeFileSync(`${file}.tmp`, content);
  renameSync(`${file}.tmp`, file);
};
atomically(outJs, `export default ${JSON.stringify(entries)};\n`);
const rule = '='.repeat(72);
atomically(outTxt, `Talvorin is built with the components below; each keeps its own licence.\n\n${entries.map((e) =>
  `${rule}\n${e.name} ${e.version}\n${e.licence}${e.source ? `\n${e.source}` : ''}\n${rule}\n\n${e.text.trimEnd()}\n`).join('\n')}`);
