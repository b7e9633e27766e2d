import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { MAX_SCAN_BYTES, readCaseCode, scanByteProblems, submissionPayload } from '../src/customer/submission.js';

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

test('the bytes of a kept report: the agent\'s file passes, an edited one is named for what it is', () => {
  const report = '{"scan_id":"QRT-1"}';
  const cases = [
    [bytes(report), []],
    [bytes(`${report}\n`), []],
    [new Uint8Array([0xef, 0xbb, 0xbf, ...bytes(report)]), ['byteOrderMark']],
    [bytes(`{"scan_id":\r\n"QRT-1"}\n`), ['carriageReturns']],
    [bytes(`${report}\r\n`), ['carriageReturns', 'notOneObject']],
    [bytes(` ${report}`), ['notOneObject']],
    [bytes(`${report}\n\n`), ['notOneObject']],
    [bytes('[1,2]'), ['notOneObject']],
    [new Uint8Array([0x7b, 0xff, 0x7d]), ['notUtf8']],
    [new Uint8Array(0), ['empty']],
    [new Uint8Array(MAX_SCAN_BYTES + 1).fill(0x20), ['tooLarge']],
  ];
  for (const [input, problems] of cases) assert.deepEqual(scanByteProblems(input), problems, new TextDecoder().decode(input.slice(0, 30)));
});

test('the payload is the agent\'s envelope around the file\'s bytes, unchanged', () => {
  const scan = bytes('{"text":"añ\\u00f1 ✓","n":1.50}\n');
  const payload = submissionPayload(CASE_ID, TOKEN, scan);
  const text = new TextDecoder().decode(payload);
  assert.equal(text, `{"action":"case_submit","case_id":"${CASE_ID}","access_token":"${TOKEN}","consent":true,"scan":{"text":"añ\\u00f1 ✓","n":1.50}\n}`);
  // The fixed overhead of the agent's payload is 164 bytes.
  assert.equal(payload.byteLength - scan.byteLength, 164);
  const stored = payload.slice(payload.byteLength - 1 - scan.byteLength, payload.byteLength - 1);
  assert.equal(createHash('sha256').update(stored).digest('hex'), createHash('sha256').update(scan).digest('hex'));
});
