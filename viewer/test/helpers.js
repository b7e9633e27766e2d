// Shared pieces of the unit tests: the hand-made Windows report and the validator that the
// build compiled from the schema (build/viewer/gen, or $VIEWER_BUILD_DIR/gen).
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { setLanguage } from '../src/i18n.js';

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = resolve(process.env.VIEWER_BUILD_DIR || join(here, '..', '..', 'build', 'viewer'));

// The expected texts of the tests are English unless a test says otherwise.
setLanguage('en');

export const validateScan = (
  await import(pathToFileURL(join(buildDir, 'gen', 'scan_validator.mjs')).href)
).default;

const fixture = readFileSync(join(here, 'fixtures', 'windows_report.json'), 'utf8');

// A fresh copy of the fixture, changed by `change` (which may also return a new value).
export function report(change = () => {}) {
  const value = JSON.parse(fixture);
  return change(value) ?? value;
}
