import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MAX_REPORT_BYTES, parseReport } from '../src/load.js';
import { report, validateScan } from './helpers.js';

const bytes = (text) => new TextEncoder().encode(text);

test('a valid report is read', () => {
  const result = parseReport('scan.json', bytes(JSON.stringify(report())), validateScan);
  assert.equal(result.ok, true);
  assert.equal(result.report.scan_id, 'QRT-33221100554477668899AABBCCDDEEFF');
});

// Each refusal is one message naming the file and saying, in words, what it is and what to
// do; a file that is JSON but not a report has where it departs from the schema as its detail.
const OPEN = /Open the scan\.json file that Vatreluxino saved in its folder\.$/;
const refusals = [
  [
    'not JSON',
    bytes('{"scan_id": '),
    /^"f\.json" is not a Vatreluxino report: it is not written in JSON/,
    null,
  ],
  ['not UTF-8', new Uint8Array([0x7b, 0xff, 0x7d]), /^"f\.json" is not a text file/, null],
  [
    'too large',
    new Uint8Array(MAX_REPORT_BYTES + 1),
    /is 5,242,881 bytes: larger than any Vatreluxino report \(at most 5,242,880 bytes\)/,
    null,
  ],
  [
    'JSON that is no object',
    bytes('[1, 2]'),
    /^"f\.json" is a JSON file, but not a Vatreluxino report/,
    /the top level: must be object \(schema #\/type\)/,
  ],
  [
    'a member of the wrong type',
    bytes(
      JSON.stringify(
        report((r) => {
          r.storage[1].free_gb = 'lots';
        }),
      ),
    ),
    /is a JSON file, but not a Vatreluxino report/,
    /\/storage\/1\/free_gb: must be number,null \(schema #\/\$defs\/decimalOrNull\/type\)/,
  ],
  [
    'a member the report does not have',
    bytes(
      JSON.stringify(
        report((r) => {
          r.extra = '<b>x</b>';
        }),
      ),
    ),
    /is a JSON file, but not a Vatreluxino report/,
    /the top level: must NOT have additional properties \(schema #\/additionalProperties\)/,
  ],
  [
    'a missing module entry',
    bytes(
      JSON.stringify(
        report((r) => {
          r.modules.pop();
        }),
      ),
    ),
    /is a JSON file, but not a Vatreluxino report/,
    /\/modules: must NOT have fewer than 12 items \(schema #\/properties\/modules\/minItems\)/,
  ],
];

test('files that are not reports are refused with one reason and what to do', async (t) => {
  for (const [name, input, message, detail] of refusals) {
    await t.test(name, () => {
      const result = parseReport('f.json', input, validateScan);
      assert.equal(result.ok, false);
      assert.equal(result.report, undefined);
      assert.match(result.message, message);
      assert.match(result.message, OPEN);
      if (detail) assert.match(result.detail, detail);
      else assert.equal(result.detail, null);
    });
  }
});

// What an editor does to a report (a byte order mark, Windows line ends) does not keep the
// viewer from reading it.
test('a report an editor saved again is still read', () => {
  const text = JSON.stringify(report(), null, 2);
  for (const input of [
    new Uint8Array([0xef, 0xbb, 0xbf, ...bytes(text)]),
    bytes(`${text.replaceAll('\n', '\r\n')}\r\n`),
  ])
    assert.equal(parseReport('f.json', input, validateScan).ok, true);
});

test('a file of exactly the bound is still read', () => {
  const text = JSON.stringify(report());
  const padded = text + ' '.repeat(MAX_REPORT_BYTES - bytes(text).byteLength);
  assert.equal(parseReport('big.json', bytes(padded), validateScan).ok, true);
});
