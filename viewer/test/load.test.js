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

// Each refusal is one message naming the file, what is wrong and where.
const refusals = [
  ['not JSON', bytes('{"scan_id": '), [/^"f.json" is not a scan report: it is not JSON \(/]],
  ['not UTF-8', new Uint8Array([0x7b, 0xff, 0x7d]), [/it is not UTF-8 text\.$/]],
  [
    'too large',
    new Uint8Array(MAX_REPORT_BYTES + 1),
    [/it is 5,242,881 bytes, more than the 5,242,880 bytes/],
  ],
  [
    'JSON that is no object',
    bytes('[1, 2]'),
    [/does not match the report schema: the top level: must be object \(schema #\/type\)/],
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
    [/\/storage\/1\/free_gb: must be number,null \(schema #\/\$defs\/decimalOrNull\/type\)/],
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
    [/the top level: must NOT have additional properties \(schema #\/additionalProperties\)/],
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
    [/\/modules: must NOT have fewer than 12 items \(schema #\/properties\/modules\/minItems\)/],
  ],
];

test('files that are not reports are refused with one message', async (t) => {
  for (const [name, input, patterns] of refusals) {
    await t.test(name, () => {
      const result = parseReport('f.json', input, validateScan);
      assert.equal(result.ok, false);
      assert.equal(result.report, undefined);
      for (const pattern of patterns) assert.match(result.message, pattern);
    });
  }
});

test('a file of exactly the bound is still read', () => {
  const text = JSON.stringify(report());
  const padded = text + ' '.repeat(MAX_REPORT_BYTES - bytes(text).byteLength);
  assert.equal(parseReport('big.json', bytes(padded), validateScan).ok, true);
});
