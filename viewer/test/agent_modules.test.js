import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { MODULE_TIME_LIMITS_MS, REPORT_MODULE_IDS } from '../src/agent_modules.js';

// The viewer's module list is written from the agent's table; the published schema names the
// same modules on its own, and a report that the schema refuses never reaches the findings.
test('the module list is the one the published report schema fixes, in its order', () => {
  const here = dirname(fileURLToPath(import.meta.url));
  const schema = JSON.parse(
    readFileSync(join(here, '..', '..', 'docs', 'scan.schema.json'), 'utf8'),
  );
  const modules = schema.properties.modules;
  assert.deepEqual(
    modules.prefixItems.map((entry) => entry.properties.id.const),
    REPORT_MODULE_IDS,
  );
  assert.equal(modules.minItems, REPORT_MODULE_IDS.length);
  assert.equal(modules.maxItems, REPORT_MODULE_IDS.length);
  // Every record but the scan's own first one comes from a worker with a time limit.
  assert.deepEqual(Object.keys(MODULE_TIME_LIMITS_MS), REPORT_MODULE_IDS.slice(1));
});
