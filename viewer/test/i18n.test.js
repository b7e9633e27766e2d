import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { TABLES, chooseLanguage, language, placeholders, setLanguage, t } from '../src/i18n.js';
import { DEVICE_PROBLEMS } from '../src/device_problems.js';
import { MODULES_WITH_DATA } from '../src/findings.js';
import { CURL_RESULTS, LINUX_ERRNO, LINUX_SIGNALS, WINDOWS_ERRORS, WINDOWS_STATUS } from '../src/errors.js';
import './helpers.js';

const here = dirname(fileURLToPath(import.meta.url));
const src = join(here, '..', 'src');
const { es, en } = TABLES;

test('both tables have the same keys, the same placeholders and the same plural shape', () => {
  assert.deepEqual(Object.keys(es).sort(), Object.keys(en).sort());
  for (const key of Object.keys(en)) {
    assert.deepEqual(placeholders(es[key]), placeholders(en[key]), `placeholders of ${key}`);
    assert.equal(typeof es[key], typeof en[key], `shape of ${key}`);
    if (typeof en[key] === 'object') {
      for (const table of [es, en]) assert.ok(typeof table[key].one === 'string' && typeof table[key].other === 'string', `${key} has one and other`);
    }
  }
});

test('no Spanish text is left in English, beyond names and units that read the same', () => {
  const same = Object.keys(en).filter((key) => typeof en[key] === 'string' && en[key] === es[key] && /[a-z]{4,}/.test(en[key].replace(/\{\w+\}/g, '')));
  assert.deepEqual(same, []);
});

// Every key written literally in the sources, and every key made from a list of the code.
function keysInSources() {
  const files = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      if (entry.isDirectory()) walk(join(dir, entry.name));
      else if (entry.name.endsWith('.js') && !dir.endsWith('lang')) files.push(join(dir, entry.name));
    }
  };
  walk(src);
  const keys = new Set();
  for (const file of files) {
    const text = readFileSync(file, 'utf8');
    for (const match of text.matchAll(/\bt\('([\w.-]+)'/g)) keys.add(match[1]);
    for (const match of text.matchAll(/key: '([\w.-]+)'/g)) keys.add(match[1]);
    for (const match of text.matchAll(/'(err\.[\w.]+)'/g)) keys.add(match[1]);
  }
  for (const id of MODULES_WITH_DATA) keys.add(`module.data.${id}`);
  for (const code of DEVICE_PROBLEMS.keys()) keys.add(`device.problem.${code}`);
  for (const table of [WINDOWS_ERRORS, WINDOWS_STATUS, LINUX_ERRNO, CURL_RESULTS]) for (const [, [, key]] of table) keys.add(key);
  for (const name of LINUX_SIGNALS.values()) keys.add(`err.signal.${name}`);
  for (const severity of ['critical', 'warning', 'notice']) keys.add(`severity.${severity}`);
  for (const reason of ['notWindows', 'noBuild', 'unknownEdition', 'unknownBuild', 'unknownWindows11', 'unknownServer']) keys.add(`os.notJudged.${reason}`);
  for (const editions of ['homePro', 'enterprise', 'ltsc', 'all']) keys.add(`os.editions.${editions}`);
  // The console's keys made from its lists: states and table columns.
  for (const state of ['open', 'closed', 'all']) keys.add(`console.cases.state.${state}`);
  for (const state of ['open', 'closed']) keys.add(`console.case.state.${state}`);
  const columns = {
    'console.cases.column': ['case', 'note', 'state', 'created', 'reports', 'lastReport', 'scanStatus', 'worst'],
    'console.case.column': ['choose', 'scan', 'received', 'scanTime', 'machine', 'os', 'status', 'actions'],
    'console.audit.column': ['time', 'account', 'address', 'kind', 'detail'],
    'console.users.column': ['name', 'admin', 'state', 'created', 'actions'],
  };
  for (const [prefix, names] of Object.entries(columns)) for (const name of names) keys.add(`${prefix}.${name}`);
  return keys;
}

test('every key the code uses is in the tables', () => {
  const missing = [...keysInSources()].filter((key) => !(key in en));
  assert.deepEqual(missing, []);
});

test('every member of the report schema has a section title or a field label', () => {
  const schema = JSON.parse(readFileSync(join(here, '..', '..', 'docs', 'scan.schema.json'), 'utf8'));
  const headingMembers = new Set(['schema_version', 'agent_version', 'scan_id', 'timestamp', 'scan_status']);
  for (const member of Object.keys(schema.properties)) {
    if (!headingMembers.has(member)) assert.ok(`section.${member}` in en || `field.${member}` in en, member);
  }
});

test('the language: a stored choice, else the first preferred language with a table, else Spanish', () => {
  const cases = [
    [['en-GB', 'es'], null, 'en'],
    [['es-MX', 'en'], null, 'es'],
    [['de-DE', 'fr', 'en-US'], null, 'en'],
    [['de-DE', 'fr'], null, 'es'],
    [[], null, 'es'],
    [['en-US'], 'es', 'es'],
    [['es'], 'en', 'en'],
    [['en'], 'xx', 'en'],
  ];
  for (const [preferred, stored, expected] of cases) assert.equal(chooseLanguage(preferred, stored), expected, JSON.stringify([preferred, stored]));
});

test('texts are filled and plurals chosen in the current language', () => {
  try {
    setLanguage('es');
    assert.equal(t('finding.events.count', { count: 1, days: 7 }), '1 evento de error del sistema en los últimos 7 días.');
    assert.equal(t('finding.events.count', { count: 3, days: 7 }), '3 eventos de error del sistema en los últimos 7 días.');
    assert.equal(t('no.such.key'), 'no.such.key');
    setLanguage('fr');
    assert.equal(language(), 'es');
  } finally {
    setLanguage('en');
  }
  assert.equal(t('finding.events.count', { count: 1, days: 7 }), '1 system error event in the last 7 days.');
});
