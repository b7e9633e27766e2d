// The agent's modules, written from its module table (workers/catalogue.h) by
// tests/viewer_modules.cpp: do not edit. The unit suite fails when this file and the table
// differ; rewrite it with
//   cmake --build --preset asan --target viewer_modules
//   build/asan/tests/viewer_modules --write viewer/src/agent_modules.js

// The report's module list in order: the scan's own first record, then one record per
// module.
export const REPORT_MODULE_IDS = [
  '00-bootstrap',
  '01-resource-probe',
  '10-system-id',
  '11-cpu-memory-basic',
  '12-storage-basic',
  '13-devices',
  '14-network',
  '15-processes',
  '16-startup',
  '17-performance',
  '18-events',
  '19-security-services',
];

// Each module's time limit in milliseconds. The resource probe's record also holds the
// disk activity worker's run, so its limit is the two workers' limits added.
export const MODULE_TIME_LIMITS_MS = {
  '01-resource-probe': 5000,
  '10-system-id': 2000,
  '11-cpu-memory-basic': 2000,
  '12-storage-basic': 5000,
  '13-devices': 4000,
  '14-network': 2500,
  '15-processes': 3000,
  '16-startup': 2000,
  '17-performance': 4000,
  '18-events': 3000,
  '19-security-services': 2500,
};
