import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import {
  MAX_SCAN_BYTES,
  readCaseCode,
  SCAN_FILE_PROBLEMS,
  scanFileProblem,
  submissionPayload,
} from '../src/customer/submission.js';
import {
  CASE_STATES,
  caseStateKey,
  importOutcome,
  lookupRefusal,
  reportSummary,
  say,
} from '../src/customer/outcome.js';
import { retryAfter } from '../src/api.js';
import { moment } from '../src/time.js';
import { setLanguage, t } from '../src/i18n.js';

const CASE_ID = 'QRT-C-0123456789ABCDEF';
const TOKEN = '0123456789abcdef'.repeat(4);
const CODE = `${CASE_ID}:${TOKEN}`;
const bytes = (text) => new TextEncoder().encode(text);

test('a pasted case code: blanks and line breaks around it go, the format inside stays strict', () => {
  const cases = [
    [CODE, true],
    [`  ${CODE}\r\n`, true],
    [`\n\t${CODE} \u00a0`, true],
    [`${CODE.slice(0, 40)} ${CODE.slice(40)}`, false],
    [CODE.toLowerCase(), false],
    [CODE.toUpperCase(), false],
    [CODE.replace(':', ';'), false],
    [CODE.slice(0, -1), false],
    [`${CODE}0`, false],
    [CODE.replace(/f$/, 'g'), false],
    ['', false],
  ];
  for (const [text, ok] of cases) {
    const read = readCaseCode(text);
    assert.equal(read.ok, ok, JSON.stringify(text));
    if (ok) assert.deepEqual(read, { ok: true, caseId: CASE_ID, token: TOKEN });
  }
});

// One reason per file: what the file is first, then how a report was changed after the agent
// saved it. "A report" here is any object with a scan_id.
test("the bytes of a kept report: the agent's file passes, any other gets its one reason", () => {
  const report = '{"scan_id":"QRT-1"}';
  const isReport = (value) => Boolean(value && typeof value === 'object' && value.scan_id);
  const cases = [
    [bytes(report), null],
    [bytes(`${report}\n`), null],
    [new Uint8Array([0xef, 0xbb, 0xbf, ...bytes(report)]), 'byteOrderMark'],
    [bytes(`{"scan_id":\r\n"QRT-1"}\n`), 'carriageReturns'],
    [bytes(`${report}\r\n`), 'carriageReturns'],
    [bytes(`{\r\n"name":"x"}\r\n`), 'notReport'],
    [bytes(` ${report}`), 'notOneObject'],
    [bytes(`${report}\n\n`), 'notOneObject'],
    [bytes('[1,2]'), 'notReport'],
    [bytes('{"name":"not a report"}\n'), 'notReport'],
    [bytes('{not json}\n'), 'notJson'],
    [bytes('hello\r\n'), 'notJson'],
    [new Uint8Array([0x7b, 0xff, 0x7d]), 'notUtf8'],
    [new Uint8Array(0), 'empty'],
    [new Uint8Array(MAX_SCAN_BYTES + 1).fill(0x20), 'tooLarge'],
  ];
  for (const [input, problem] of cases)
    assert.equal(
      scanFileProblem(input, isReport),
      problem,
      new TextDecoder().decode(input.slice(0, 30)),
    );
});

test('each reason names the file and says what to do, in both languages', () => {
  const todo = {
    es: /elige el (archivo )?scan\.json/i,
    en: /pick the (original )?scan\.json/i,
  };
  try {
    for (const language of ['es', 'en']) {
      setLanguage(language);
      for (const problem of SCAN_FILE_PROBLEMS) {
        const text = t(`customer.import.refused.${problem}`, { file: 'x.json' });
        assert.match(text, /^x\.json /, text);
        assert.match(text, todo[language], text);
      }
    }
  } finally {
    setLanguage('es');
  }
});

test("the payload is the agent's envelope around the file's bytes, unchanged", () => {
  const scan = bytes('{"text":"añ\\u00f1 ✓","n":1.50}\n');
  const payload = submissionPayload(CASE_ID, TOKEN, scan);
  const text = new TextDecoder().decode(payload);
  assert.equal(
    text,
    `{"action":"case_submit","case_id":"${CASE_ID}","access_token":"${TOKEN}","consent":true,"scan":{"text":"añ\\u00f1 ✓","n":1.50}\n}`,
  );
  // The fixed overhead of the agent's payload is 164 bytes.
  assert.equal(payload.byteLength - scan.byteLength, 164);
  const stored = payload.slice(payload.byteLength - 1 - scan.byteLength, payload.byteLength - 1);
  assert.equal(
    createHash('sha256').update(stored).digest('hex'),
    createHash('sha256').update(scan).digest('hex'),
  );
});

test("the case's state in words, each state its own", () => {
  setLanguage('es');
  try {
    const words = CASE_STATES.map((state) => t(caseStateKey(state)));
    assert.equal(new Set(words).size, 4);
    assert.equal(
      t(caseStateKey('received')),
      'Informe recibido: el servicio técnico lo está revisando',
    );
    assert.equal(caseStateKey('a state from later'), 'customer.case.state.waiting');
  } finally {
    setLanguage('en');
  }
});

test("an import's outcome from the intake's status and body", () => {
  const cases = [
    // status, body, Retry-After, key, stored
    [201, { status: 'stored' }, null, 'customer.outcome.stored', true],
    [201, { status: 'already_stored' }, null, 'customer.outcome.alreadyStored', true],
    [201, null, null, 'customer.outcome.stored', true],
    [422, { error: 'scan_not_conforming' }, null, 'customer.outcome.notValid', false],
    [422, { error: 'invalid_envelope' }, null, 'customer.outcome.notReport', false],
    [400, { error: 'duplicate_key' }, null, 'customer.outcome.notReport', false],
    [400, { error: 'invalid_json' }, null, 'customer.outcome.notReport', false],
    [403, { error: 'case_not_accepted' }, null, 'customer.outcome.closed', false],
    [409, { error: 'scan_id_conflict' }, null, 'customer.outcome.conflict', false],
    [409, { error: 'report_limit_reached' }, null, 'customer.outcome.limit', false],
    [413, { error: 'body_too_large' }, null, 'customer.outcome.tooLarge', false],
    [429, { error: 'too_many_failures' }, 30, 'customer.tooMany', false],
    [429, null, null, 'customer.tooManyNoWait', false],
    [503, { error: 'unavailable' }, null, 'customer.outcome.unavailable', false],
    [0, null, null, 'customer.outcome.unreachable', false],
    [500, null, null, 'customer.outcome.refused', false],
  ];
  for (const [status, body, wait, key, stored] of cases) {
    const outcome = importOutcome(status, body, wait);
    assert.deepEqual(
      [outcome.key, outcome.stored],
      [key, stored],
      `${status} ${JSON.stringify(body)}`,
    );
  }
  setLanguage('es');
  try {
    assert.equal(
      say(t, importOutcome(429, null, 1)),
      'Demasiados intentos desde tu conexión: espera 1 segundo y vuelve a intentarlo.',
    );
    assert.equal(
      say(t, importOutcome(400, { error: 'duplicate_key' })),
      'El servicio no lo aceptó: no es un informe de Vatreluxino (el JSON repite una clave). No se guardó nada.',
    );
    assert.equal(
      say(t, importOutcome(502, null)),
      'El servicio rechazó el envío (estado 502). No se guardó nada.',
    );
  } finally {
    setLanguage('en');
  }
});

test("a look-up's refusal: an unknown, wrong or old code is one answer; the wait from the header or the body", () => {
  const cases = [
    [403, { error: 'code_not_accepted' }, null, 'customer.code.refused', {}],
    [400, { error: 'bad_request' }, null, 'customer.code.badFormat', {}],
    [429, { error: 'too_many_attempts', retry_after: 12 }, null, 'customer.tooMany', { count: 12 }],
    [429, { error: 'too_many_attempts', retry_after: 12 }, 40, 'customer.tooMany', { count: 40 }],
    [0, null, null, 'customer.unreachable', {}],
    [503, null, null, 'customer.refused', { status: 503 }],
  ];
  for (const [status, body, wait, key, params] of cases)
    assert.deepEqual(lookupRefusal(status, body, wait), { key, params }, `${status}`);
  assert.equal(retryAfter('7', { retry_after: 3 }), 7);
  assert.equal(retryAfter(null, { retry_after: 3 }), 3);
  assert.equal(retryAfter('soon', { retry_after: 'x' }), null);
});

test('times of the service, and what an imported file says of itself', () => {
  assert.equal(moment(1700000000), null); // a number is not a time the service gives
  assert.equal(moment('2025-03-01T09:00:00Z').toISOString(), '2025-03-01T09:00:00.000Z');
  assert.equal(moment(null), null);
  assert.equal(moment('not a time'), null);
  assert.deepEqual(
    reportSummary({
      scan_id: 'QRT-1',
      timestamp: '2025-03-01T09:00:00Z',
      machine: { manufacturer: 'Acme', model: 'Desk 5' },
    }),
    { scanId: 'QRT-1', machine: 'Acme Desk 5', timestamp: '2025-03-01T09:00:00Z' },
  );
  assert.deepEqual(
    reportSummary({ scan_id: 'QRT-2', timestamp: '2025-03-01T09:00:00Z', machine: {} }),
    { scanId: 'QRT-2', machine: '', timestamp: '2025-03-01T09:00:00Z' },
  );
});
