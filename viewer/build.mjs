// Builds the page into build/viewer/page (or the page directory under the directory given as
// the first argument), the console and the customer's pages into build/viewer/console:
// index.html, viewer.css and viewer.js, one classic script (an IIFE) so that the page works
// opened from disk, where browsers refuse module scripts. The report schema is compiled to
// plain validation code here, at build time: the page's Content-Security-Policy forbids the
// code generation that a validator would otherwise do at run time. The compiled validator
// is also written on its own (gen/scan_validator.mjs) for the unit tests.

import { mkdir, readFile, writeFile, copyFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';
import standaloneCode from 'ajv/dist/standalone/index.js';
import * as esbuild from 'esbuild';
import { readServiceCodes } from './service_codes.mjs';

const viewerDir = dirname(fileURLToPath(import.meta.url));
const outDir = resolve(process.argv[2] || join(viewerDir, '..', 'build', 'viewer'));
const pageDir = join(outDir, 'page');
const genDir = join(outDir, 'gen');

const schema = JSON.parse(
  await readFile(join(viewerDir, '..', 'docs', 'scan.schema.json'), 'utf8'),
);
const ajv = new Ajv2020({ code: { source: true, esm: true }, strict: true, strictTypes: false });
const validatorSource = standaloneCode(ajv, ajv.compile(schema));

// The generated code requires a few of the validator's run-time helpers: bundle them in,
// resolved from this directory's node_modules.
const validator = await esbuild.build({
  stdin: {
    contents: validatorSource,
    resolveDir: viewerDir,
    sourcefile: 'scan_validator.mjs',
    loader: 'js',
  },
  bundle: true,
  format: 'esm',
  platform: 'neutral',
  mainFields: ['main'],
  write: false,
});
await mkdir(genDir, { recursive: true });
const validatorFile = join(genDir, 'scan_validator.mjs');
await writeFile(validatorFile, validator.outputFiles[0].contents);

// What the console shares with the service (audit kinds, the longest expiry of a code), read
// from the service's header.
const codesFile = join(genDir, 'service_codes.json');
await writeFile(codesFile, JSON.stringify(readServiceCodes()));

// One page script, with the compiled validator in it; its size in bytes.
async function bundlePage(entryPoint, outfile) {
  const result = await esbuild.build({
    entryPoints: [entryPoint],
    bundle: true,
    format: 'iife',
    target: ['chrome109', 'firefox115', 'edge109'],
    minify: true,
    legalComments: 'none',
    alias: { 'scan-validator': validatorFile, 'service-codes': codesFile },
    outfile,
    metafile: true,
  });
  return Object.values(result.metafile.outputs).reduce((sum, output) => sum + output.bytes, 0);
}

await mkdir(pageDir, { recursive: true });
const bytes = await bundlePage(join(viewerDir, 'src', 'main.js'), join(pageDir, 'viewer.js'));
await copyFile(join(viewerDir, 'index.html'), join(pageDir, 'index.html'));
// Both language tables as JSON, for the browser tests that look for untranslated text.
const { es } = await import(join(viewerDir, 'src', 'lang', 'es.js'));
const { en } = await import(join(viewerDir, 'src', 'lang', 'en.js'));
await writeFile(join(genDir, 'strings.json'), JSON.stringify({ es, en }));
await copyFile(join(viewerDir, 'viewer.css'), join(pageDir, 'viewer.css'));

console.log(`viewer: ${pageDir} (viewer.js ${bytes} bytes)`);

// The technicians' console, from the same modules: console.html, which the service serves
// at /, and its assets, served under /assets/.
const consoleDir = join(outDir, 'console');
const assetsDir = join(consoleDir, 'assets');
await mkdir(assetsDir, { recursive: true });
const consoleBytes = await bundlePage(
  join(viewerDir, 'src', 'console', 'main.js'),
  join(assetsDir, 'console.js'),
);
await copyFile(join(viewerDir, 'console.html'), join(consoleDir, 'console.html'));
await copyFile(join(viewerDir, 'viewer.css'), join(assetsDir, 'viewer.css'));
await copyFile(join(viewerDir, 'console.css'), join(assetsDir, 'console.css'));
console.log(`console: ${consoleDir} (assets/console.js ${consoleBytes} bytes)`);

// The customer's pages, which the intake's listener serves from the console's pages
// directory: diagnostico.html at /diagnostico, descargas.html at /descargas, and one script
// and one style sheet for both.
const customerBytes = await bundlePage(
  join(viewerDir, 'src', 'customer', 'main.js'),
  join(assetsDir, 'customer.js'),
);
for (const page of ['diagnostico.html', 'descargas.html'])
  await copyFile(join(viewerDir, page), join(consoleDir, page));
await copyFile(join(viewerDir, 'customer.css'), join(assetsDir, 'customer.css'));
console.log(`customer: ${consoleDir} (assets/customer.js ${customerBytes} bytes)`);
