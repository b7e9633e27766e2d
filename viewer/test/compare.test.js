import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  PROCESS_MEMORY_CHANGE_MB,
  changedFacts,
  compareFindings,
  compareReports,
  machineFacts,
  orderByTime,
  sameMachine,
  scanFacts,
} from '../src/compare.js';
import { report } from './helpers.js';

// Before the repair: a full system volume, a device without drivers, a stopped firewall.
const before = report((r) => {
  r.timestamp = '2025-03-01T09:00:00Z';
  r.storage[0].free_gb = 4.5;
  r.devices.push({ name: 'Wireless Adapter', class: 'Net', problem_code: 28 });
  r.drivers.error_count = 1;
  r.security.firewall_service_running = false;
  r.events.system_errors_7d = 3;
});
// After: room on C:, the driver installed, the firewall running, but more error events and
// a module that timed out.
const after = report((r) => {
  r.timestamp = '2025-03-04T10:20:30Z';
  r.storage[0].free_gb = 120.25;
  r.devices.push({ name: 'Wireless Adapter', class: 'Net', problem_code: 0 });
  r.events.system_errors_7d = 14;
  Object.assign(r.modules[9], { status: 'TIMEOUT', duration_ms: 4001, error_code: 1460 });
  delete r.performance;
  delete r.memory_observation;
});

test('findings that appeared, disappeared and changed', () => {
  const { appeared, disappeared, changed } = compareFindings(before, after);
  assert.deepEqual(
    appeared.map((f) => f.key),
    ['module:17-performance'],
  );
  assert.deepEqual(disappeared.map((f) => f.key).sort(), [
    'device:Wireless Adapter|Net',
    'firewall',
    'volume-free:C:\\',
  ]);
  assert.equal(changed.length, 1);
  assert.equal(changed[0].before.text, '3 system error events in the last 7 days.');
  assert.equal(changed[0].after.text, '14 system error events in the last 7 days.');
  assert.equal(changed[0].after.severity, 'warning');
});

// [key, before, after] of each change.
const pairs = (rows) => rows.map((row) => [row.key, row.before, row.after]);

test('machine facts: volumes by root, devices by name and class, processes by name, services', () => {
  const earlier = report((r) => {
    r.devices.push(
      { name: 'USB Camera', class: 'Camera', problem_code: 43 },
      { name: 'Card Reader', class: 'USB', problem_code: 0 },
    );
    r.processes.top_memory.push({ name: 'miner.exe', working_set_mb: 2048 });
    r.security.firewall_service_running = false;
    r.startup.registry_entries = 12;
  });
  const later = report((r) => {
    r.storage.reverse();
    r.storage.find((v) => v.volume === 'D:\\').free_gb = 400;
    r.memory.available_mb = null;
    r.devices.unshift({ name: 'USB Camera', class: 'Camera', problem_code: 0 });
    r.processes.top_memory[0].working_set_mb = 612.25 + PROCESS_MEMORY_CHANGE_MB - 1;
    r.processes.top_memory[1].working_set_mb = 301.5 + PROCESS_MEMORY_CHANGE_MB;
    r.processes.top_memory.push({ name: 'setup.exe', working_set_mb: 90 });
    r.startup.registry_entries = 7;
  });
  assert.deepEqual(pairs(changedFacts(machineFacts(earlier), machineFacts(later))), [
    ['memory|available_mb', 9216, null],
    ['storage|D:\\|free_gb', 412, 400],
    // Matched by name and class wherever it stands in the list; the card reader without a
    // problem, gone from the later list, is no news.
    ['devices|USB Camera|Camera|problem_code', 43, 0],
    // chrome.exe moved by less than the threshold.
    ['top_memory|MsMpEng.exe|working_set_mb', 301.5, 301.5 + PROCESS_MEMORY_CHANGE_MB],
    ['top_memory|setup.exe', undefined, true],
    ['startup|registry_entries', 12, 7],
    ['security|firewall_service_running', false, true],
    ['top_memory|miner.exe', true, undefined],
  ]);
});

test('a volume or a device listed in one report only is told once, by its presence or its problem', () => {
  const earlier = report();
  const later = report((r) => {
    r.storage.push({
      volume: 'E:\\',
      type: 'UNKNOWN',
      bus: 'UNKNOWN',
      type_source: 'bus_or_unknown',
      capacity_gb: 14.9,
      free_gb: 2,
      health: 'UNKNOWN',
    });
    r.devices.push({ name: null, class: null, problem_code: null });
  });
  assert.deepEqual(pairs(changedFacts(machineFacts(earlier), machineFacts(later))), [
    ['storage|E:\\', undefined, true],
    ['devices|null|null|problem_code', undefined, null],
  ]);
});

test("the scan's own figures stay apart from the machine's facts", () => {
  const { machine, scan, findings } = compareReports(before, after);
  const machineKeys = machine.map((row) => row.key);
  const scanKeys = scan.map((row) => row.key);
  assert.ok(machineKeys.includes('storage|C:\\|free_gb'));
  assert.ok(machineKeys.includes('events|system_errors_7d'));
  assert.ok(machineKeys.includes('performance|cpu_avg'), 'a member that is gone is listed');
  assert.ok(scanKeys.includes('modules|17-performance|status'));
  assert.ok(scanKeys.includes('modules|17-performance|duration_ms'));
  for (const key of machineKeys)
    assert.doesNotMatch(key, /^(modules|metrics|resource_probe|execution|disk_probe|scan)\|/);
  assert.equal(findings.appeared.length, 1);
  // The members that are constants of the format never differ, so never show.
  assert.ok(
    ![...machineKeys, ...scanKeys].some(
      (key) => key.endsWith('|sample_ms') || key.endsWith('|window_days'),
    ),
  );
});

test('every fact of a report is named without list positions', () => {
  for (const fact of [...machineFacts(before), ...scanFacts(before)]) {
    assert.doesNotMatch(fact.key, /\[\d+\]/);
    assert.ok(fact.member === null || typeof fact.member === 'string');
  }
});

test('the earlier report is before, whichever is given first', () => {
  assert.deepEqual(orderByTime(after, before), [before, after]);
  assert.deepEqual(orderByTime(before, after), [before, after]);
});

test('whether two reports come from the same machine', () => {
  const machine = (changes) =>
    report((r) => {
      Object.assign(r.machine, changes);
    });
  const cases = [
    ['the same machine', machine({}), true],
    ['a BIOS update', machine({ bios: 'F13' }), true],
    ['the maker in other letters and blanks', machine({ manufacturer: ' CONTOSO ' }), true],
    ['another model', machine({ model: 'Office PC 7' }), false],
    ['another motherboard', machine({ motherboard: 'X570' }), false],
    ['no identity (its module failed)', report((r) => (r.machine = {})), null],
    ['an identity of blanks', machine({ manufacturer: '', model: ' ', motherboard: '' }), null],
  ];
  for (const [name, other, expected] of cases) {
    assert.equal(sameMachine(report(), other), expected, name);
    assert.equal(sameMachine(other, report()), expected, name);
  }
});
