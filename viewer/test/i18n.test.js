import { SCAN_FILE_PROBLEMS } from '../src/customer/submission.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { TABLES, chooseLanguage, language, placeholders, setLanguage, t } from '../src/i18n.js';
import { DEVICE_PROBLEMS } from '../src/device_problems.js';
import { MODULES_WITH_DATA } from '../src/findings.js';
import {
  CURL_RESULTS,
  LINUX_ERRNO,
  LINUX_SIGNALS,
  WINDOWS_ERRORS,
  WINDOWS_STATUS,
} from '../src/errors.js';
import { valueKey, valueWords } from '../src/words.js';
import { auditDetailText, auditKindText } from '../src/console/audit.js';
import { apiErrorText } from '../src/console/ui.js';
import { readServiceCodes } from '../service_codes.mjs';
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
      for (const table of [es, en])
        assert.ok(
          typeof table[key].one === 'string' && typeof table[key].other === 'string',
          `${key} has one and other`,
        );
    }
  }
});

// Words that are the same in both languages.
const SAME_IN_BOTH = new Set(['normal']);

test('no Spanish text is left in English, beyond names and units that read the same', () => {
  const same = Object.keys(en).filter(
    (key) =>
      typeof en[key] === 'string' &&
      en[key] === es[key] &&
      !SAME_IN_BOTH.has(en[key]) &&
      /[a-z]{4,}/.test(en[key].replace(/\{\w+\}/g, '')),
  );
  assert.deepEqual(same, []);
});

// Every key written literally in the sources, and every key made from a list of the code.
function keysInSources() {
  const files = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      if (entry.isDirectory()) walk(join(dir, entry.name));
      else if (entry.name.endsWith('.js') && !dir.endsWith('lang'))
        files.push(join(dir, entry.name));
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
  for (const table of [WINDOWS_ERRORS, WINDOWS_STATUS, LINUX_ERRNO, CURL_RESULTS])
    for (const [, [, key]] of table) keys.add(key);
  for (const name of LINUX_SIGNALS.values()) keys.add(`err.signal.${name}`);
  for (const severity of ['critical', 'warning', 'notice']) keys.add(`severity.${severity}`);
  for (const reason of [
    'notWindows',
    'noBuild',
    'unknownEdition',
    'unknownBuild',
    'unknownWindows11',
    'unknownServer',
  ])
    keys.add(`os.notJudged.${reason}`);
  for (const editions of ['homePro', 'enterprise', 'ltsc', 'all'])
    keys.add(`os.editions.${editions}`);
  for (const problem of SCAN_FILE_PROBLEMS) keys.add(`customer.import.refused.${problem}`);
  // The console's keys made from its lists: states and table columns.
  for (const state of ['open', 'closed', 'all']) keys.add(`console.cases.state.${state}`);
  for (const state of ['open', 'expired', 'closed']) keys.add(`console.case.state.${state}`);
  for (const reason of ['stored_report_not_json', 'stored_report_not_conforming'])
    keys.add(`console.refusal.${reason}`);
  const columns = {
    'console.cases.column': [
      'case',
      'note',
      'state',
      'created',
      'reports',
      'lastReport',
      'scanStatus',
      'worst',
    ],
    'console.case.column': [
      'choose',
      'scan',
      'received',
      'scanTime',
      'machine',
      'os',
      'status',
      'actions',
    ],
    'console.audit.column': ['time', 'account', 'address', 'kind', 'case', 'detail'],
    'console.users.column': ['name', 'admin', 'state', 'created', 'actions'],
  };
  for (const [prefix, names] of Object.entries(columns))
    for (const name of names) keys.add(`${prefix}.${name}`);
  return keys;
}

test('every key the code uses is in the tables', () => {
  const missing = [...keysInSources()].filter((key) => !(key in en));
  assert.deepEqual(missing, []);
});

// The values the report defines: [member, value] of every string enum and constant of the
// schema, the member being the property that holds it (module ids under `id`). The agent's
// version is a version, not a code.
const ROOT = join(here, '..', '..');
const schema = JSON.parse(readFileSync(join(ROOT, 'docs', 'scan.schema.json'), 'utf8'));
function schemaValues() {
  const found = new Map();
  const walk = (node, member) => {
    if (Array.isArray(node)) return node.forEach((item) => walk(item, member));
    if (node === null || typeof node !== 'object') return;
    if (node.$ref) walk(schema.$defs[node.$ref.split('/').pop()], member);
    for (const value of [...(node.enum || []), ...('const' in node ? [node.const] : [])]) {
      if (typeof value === 'string' && member !== 'agent_version')
        found.set(`${member}=${value}`, [member, value]);
    }
    for (const [name, child] of Object.entries(node.properties || {})) walk(child, name);
    for (const key of ['items', 'prefixItems', 'oneOf', 'anyOf', 'allOf'])
      if (node[key]) walk(node[key], member);
  };
  walk(schema, null);
  return [...found.values()];
}

test('every value the report defines has words in both languages', () => {
  const values = schemaValues();
  assert.ok(values.length > 40, `the schema walk found ${values.length} values`);
  const missing = [];
  for (const [member, value] of values) {
    for (const [name, table] of Object.entries(TABLES))
      if (!(valueKey(member, value) in table)) missing.push(`${name}: ${member} ${value}`);
  }
  assert.deepEqual(missing, []);
});

test('raw values and their words in both languages', () => {
  const cases = [
    // member, raw value, Spanish, English
    ['scan_status', 'PARTIAL', 'parcial', 'partial'],
    ['status', 'TIMEOUT', 'detenido en su límite de tiempo', 'stopped at its time limit'],
    ['status', 'EXTENDED_PRELIMINARY', 'preliminar ampliado', 'extended preliminary'],
    ['pressure', 'NORMAL', 'normal', 'normal'],
    ['pressure', 'HIGH', 'alta', 'high'],
    ['mode', 'LOW_RESOURCE', 'escaso de memoria', 'short of memory'],
    ['profile', 'STANDARD', 'estándar', 'standard'],
    ['boot_mode', 'UNKNOWN', 'desconocido', 'unknown'],
    ['health', 'UNKNOWN', 'desconocida', 'unknown'],
    ['type', 'HDD', 'disco duro (HDD)', 'hard disk (HDD)'],
    ['bus', 'SD/MMC', 'tarjeta SD o MMC', 'SD or MMC card'],
    ['temperature', 'NOT_MEASURED', 'no se mide', 'not measured'],
    ['ram_test', 'NOT_PERFORMED', 'no se hace', 'not run'],
    ['id', '14-network', 'Red', 'Network'],
    ['model', 'Office PC 5', null, null],
  ];
  try {
    for (const [member, raw, spanish, english] of cases) {
      setLanguage('es');
      assert.equal(valueWords(member, raw), spanish, `${member} ${raw}`);
      setLanguage('en');
      assert.equal(valueWords(member, raw), english, `${member} ${raw}`);
    }
  } finally {
    setLanguage('en');
  }
});

// The service's codes: its audit kinds and detail codes (service/cases/codes.h), the
// intake's refusal codes that a refused submission's audit detail holds (README's status
// table, which the service's tests check against the program), and the console API's errors.
const serviceCodes = readServiceCodes();
function intakeRefusals() {
  const readme = readFileSync(join(ROOT, 'README.md'), 'utf8');
  return [...readme.matchAll(/^\| \d{3} \| `([a-z_]+)` \|/gm)].map((match) => match[1]);
}
function consoleApiErrors() {
  const dir = join(ROOT, 'service', 'console');
  const codes = new Set();
  for (const name of readdirSync(dir).filter((file) => file.endsWith('.cpp'))) {
    for (const match of readFileSync(join(dir, name), 'utf8').matchAll(
      /\berror\(\s*\d{3},\s*"([a-z0-9_]+)"\s*\)/g,
    ))
      codes.add(match[1]);
  }
  return [...codes];
}

test('every code of the service has words in both languages', () => {
  assert.ok(
    serviceCodes.auditKinds.length >= 14 && serviceCodes.auditDetails.length >= 8,
    JSON.stringify(serviceCodes),
  );
  const refusals = intakeRefusals();
  assert.ok(refusals.includes('case_not_accepted') && refusals.length >= 15, refusals.join());
  const apiErrors = consoleApiErrors();
  assert.ok(apiErrors.includes('expires_days_out_of_range'), apiErrors.join());
  const missing = [];
  for (const [name, table] of Object.entries(TABLES)) {
    for (const kind of serviceCodes.auditKinds)
      if (!(`audit.kind.${kind}` in table)) missing.push(`${name}: audit kind ${kind}`);
    for (const code of serviceCodes.auditDetails)
      if (!(`audit.detail.${code}` in table)) missing.push(`${name}: audit detail ${code}`);
    for (const code of refusals)
      if (!(`audit.refusal.${code}` in table)) missing.push(`${name}: refusal ${code}`);
    for (const code of apiErrors)
      if (!(`console.apiError.${code}` in table)) missing.push(`${name}: API error ${code}`);
  }
  assert.deepEqual(missing, []);
});

test('audit events in words, old rows as they were stored', () => {
  const cases = [
    // kind, detail, case id, Spanish, English
    ['sign_in_failed', 'wrong_password', '', 'contraseña incorrecta', 'wrong password'],
    ['sign_in_failed', 'wrong password', '', 'contraseña incorrecta', 'wrong password'],
    ['sign_in_refused', 'retry_after:1', '', 'debe esperar 1 segundo', 'must wait 1 second'],
    ['sign_in_refused', 'retry_after:60', '', 'debe esperar 60 segundos', 'must wait 60 seconds'],
    [
      'account_added',
      'administrator:ana',
      '',
      'cuenta de administrador ana',
      'administrator account ana',
    ],
    [
      'report_opened',
      'scan:QRT-00000000000000000000000000000001',
      'QRT-C-0000000000000001',
      'informe QRT-00000000000000000000000000000001',
      'report QRT-00000000000000000000000000000001',
    ],
    [
      'submission_refused',
      'case_not_accepted',
      'QRT-C-0000000000000001',
      'código de caso desconocido, erróneo, cerrado o caducado',
      'case code unknown, wrong, closed or expired',
    ],
    ['case_closed', 'QRT-C-0000000000000001', 'QRT-C-0000000000000001', '', ''],
    ['case_closed', '', 'QRT-C-0000000000000001', '', ''],
    ['account_added', 'ana (admin)', '', 'ana (admin)', 'ana (admin)'],
    [
      'sign_in_refused',
      'too many failed sign-ins; retry after 60 s',
      '',
      'too many failed sign-ins; retry after 60 s',
      'too many failed sign-ins; retry after 60 s',
    ],
    ['a_kind_from_later', 'some_code:1', '', 'some_code:1', 'some_code:1'],
  ];
  try {
    for (const [kind, detail, caseId, spanish, english] of cases) {
      setLanguage('es');
      assert.equal(auditDetailText(kind, detail, caseId), spanish, `${kind} ${detail}`);
      setLanguage('en');
      assert.equal(auditDetailText(kind, detail, caseId), english, `${kind} ${detail}`);
    }
    setLanguage('es');
    assert.equal(auditKindText('submission_refused'), 'envío de informe rechazado');
    assert.equal(auditKindText('a_kind_from_later'), 'a_kind_from_later');
    assert.equal(
      apiErrorText('expires_days_out_of_range'),
      'los días están fuera del intervalo permitido',
    );
    assert.equal(apiErrorText('a_code_from_later'), 'a_code_from_later');
  } finally {
    setLanguage('en');
  }
});

test('every member of the report schema has a section title or a field label', () => {
  const headingMembers = new Set([
    'schema_version',
    'agent_version',
    'scan_id',
    'timestamp',
    'scan_status',
  ]);
  for (const member of Object.keys(schema.properties)) {
    if (!headingMembers.has(member))
      assert.ok(`section.${member}` in en || `field.${member}` in en, member);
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
  for (const [preferred, stored, expected] of cases)
    assert.equal(chooseLanguage(preferred, stored), expected, JSON.stringify([preferred, stored]));
});

test('texts are filled and plurals chosen in the current language', () => {
  try {
    setLanguage('es');
    assert.equal(
      t('finding.events.count', { count: 1, days: 7 }),
      '1 evento de error del sistema en los últimos 7 días.',
    );
    assert.equal(
      t('finding.events.count', { count: 3, days: 7 }),
      '3 eventos de error del sistema en los últimos 7 días.',
    );
    assert.equal(t('no.such.key'), 'no.such.key');
    setLanguage('fr');
    assert.equal(language(), 'es');
  } finally {
    setLanguage('en');
  }
  assert.equal(
    t('finding.events.count', { count: 1, days: 7 }),
    '1 system error event in the last 7 days.',
  );
});

// The customer reads the customer's pages and the offline viewer (which the downloads carry)
// addressed as "tú"; the console's texts, for the technicians, may say "usted".
test('the Spanish texts a customer reads say "tú"', () => {
  const customerSide =
    /^(page|viewer|load|customer|findings?|details|compare|section|field|value|module|os|err|device|severity|unit)\./;
  // "usted", or a verb in its imperative where a sentence or an alternative begins.
  const usted =
    /\busted\b|(^|[.:;]\s+|\bo\s)(suelte|abra|elija|compruebe|vuelva|pulse|haga|revise|espere|ejecute|descargue|pegue|copie|escriba|libere|cambie|borre|instale|actualice|reinicie|consulte|pida)\b/i;
  const found = [];
  for (const [key, entry] of Object.entries(es)) {
    if (!customerSide.test(key)) continue;
    for (const text of typeof entry === 'string' ? [entry] : Object.values(entry))
      if (usted.test(text)) found.push(`${key}: ${text}`);
  }
  assert.deepEqual(found, []);
});
