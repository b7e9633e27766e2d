// Comparing two reports of one machine (before and after a repair): which findings appeared,
// disappeared or changed; then which facts of the machine changed (free space per volume,
// memory, problem devices, startup entries, the processes using the most memory, the
// security services, ...); then, apart, the scan's own figures (durations, memory of its
// workers, the probes' samples). Plain data: the pages put it into words.

import { findings } from './findings.js';

// A process of the most-memory list whose working set moved by less than this between two
// scans is not listed as changed: a running program's memory breathes by tens of MB from
// one minute to the next; a change of this size is the program doing something else.
export const PROCESS_MEMORY_CHANGE_MB = 100;

// The earlier report first (by the report's time stamp; a tie keeps the given order).
// Whether two reports come from the same machine, as far as their hardware identity tells:
// false when the maker, the model or the motherboard differ (a BIOS update keeps the machine),
// null when a report has no identity (its module failed) or either has none of the three.
export function sameMachine(first, second) {
  const identity = (report) => {
    const machine = report && report.machine;
    if (!isObject(machine)) return null;
    const parts = ['manufacturer', 'model', 'motherboard'].map((member) =>
      typeof machine[member] === 'string' ? machine[member].trim().toLowerCase() : '',
    );
    return parts.some(Boolean) ? parts : null;
  };
  const [a, b] = [identity(first), identity(second)];
  if (!a || !b) return null;
  return a.every((part, index) => part === b[index]);
}

export function orderByTime(first, second) {
  return String(second.timestamp) < String(first.timestamp) ? [second, first] : [first, second];
}

export function compareFindings(before, after) {
  const old = new Map(findings(before).map((finding) => [finding.key, finding]));
  const now = new Map(findings(after).map((finding) => [finding.key, finding]));
  const appeared = [];
  const changed = [];
  for (const [key, finding] of now) {
    const previous = old.get(key);
    if (!previous) appeared.push(finding);
    else if (previous.text !== finding.text || previous.severity !== finding.severity)
      changed.push({ before: previous, after: finding });
  }
  const disappeared = [...old.values()].filter((finding) => !now.has(finding.key));
  return { appeared, disappeared, changed };
}

// A fact of a report: {key, section, item, member, value}.
//   key      what it is, the same in both reports ("storage|C:\|free_gb")
//   section  the report member it is in ("storage"), which names it when there is no item
//   item     the listed thing it belongs to, or null: {key, kind, name, class?, id?}
//            (kind: volume, device, process or module)
//   member   the member's name ("free_gb"), or null for the item's presence in its list
//   value    as the report has it (a number, text, true/false or null)

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Members of plain objects, one fact each; an object inside is a section of its own
// (resource_probe's disk_probe).
function memberFacts(facts, section, object, skip = new Set()) {
  if (!isObject(object)) return;
  for (const [member, value] of Object.entries(object)) {
    if (skip.has(member)) continue;
    if (isObject(value)) memberFacts(facts, member, value, skip);
    else if (!Array.isArray(value))
      facts.push({ key: `${section}|${member}`, section, item: null, member, value });
  }
}

// Items of a list named by `nameOf`; a name given twice gets its position among its
// namesakes, so that a list with duplicates still pairs up in order.
function itemFacts(facts, section, list, nameOf, itemOf, members) {
  const seen = new Map();
  for (const entry of Array.isArray(list) ? list : []) {
    const base = nameOf(entry);
    const count = (seen.get(base) || 0) + 1;
    seen.set(base, count);
    const name = count === 1 ? base : `${base}#${count}`;
    const item = { ...itemOf(entry), key: `${section}|${name}` };
    facts.push({ key: item.key, section, item, member: null, value: true });
    for (const member of members) {
      if (member in entry)
        facts.push({ key: `${item.key}|${member}`, section, item, member, value: entry[member] });
    }
  }
}

// The facts of the machine, in the report's order.
export function machineFacts(report) {
  const facts = [];
  for (const section of ['machine', 'os', 'cpu', 'memory'])
    memberFacts(facts, section, report[section]);
  itemFacts(
    facts,
    'storage',
    report.storage,
    (v) => String(v.volume),
    (v) => ({ kind: 'volume', name: v.volume }),
    ['type', 'bus', 'capacity_gb', 'free_gb', 'health'],
  );
  memberFacts(
    facts,
    'drivers',
    report.drivers,
    new Set(['observed_errors', 'device_count', 'complete']),
  );
  itemFacts(
    facts,
    'devices',
    report.devices,
    (d) => `${d.name}|${d.class}`,
    (d) => ({ kind: 'device', name: d.name, class: d.class }),
    ['problem_code'],
  );
  memberFacts(facts, 'network', report.network);
  memberFacts(facts, 'processes', report.processes, new Set(['measured', 'complete']));
  itemFacts(
    facts,
    'top_memory',
    isObject(report.processes) ? report.processes.top_memory : [],
    (p) => String(p.name),
    (p) => ({ kind: 'process', name: p.name }),
    ['working_set_mb'],
  );
  memberFacts(facts, 'startup', report.startup);
  memberFacts(facts, 'performance', report.performance, new Set(['sample_ms']));
  memberFacts(facts, 'memory_observation', report.memory_observation);
  memberFacts(facts, 'events', report.events, new Set(['window_days', 'limit']));
  for (const section of ['security', 'coverage', 'diagnosis'])
    memberFacts(facts, section, report[section]);
  return facts;
}

// The scan's own figures: its status, how it ran, the resource probe's samples, each
// module's outcome, duration and memory, and the scan's totals.
export function scanFacts(report) {
  const facts = [];
  memberFacts(facts, 'scan', {
    scan_status: report.scan_status,
    agent_version: report.agent_version,
    schema_version: report.schema_version,
  });
  memberFacts(facts, 'execution', report.execution);
  memberFacts(facts, 'resource_probe', report.resource_probe);
  itemFacts(
    facts,
    'modules',
    report.modules,
    (m) => String(m.id),
    (m) => ({ kind: 'module', id: m.id }),
    ['status', 'duration_ms', 'error_code', 'worker_peak_working_set_bytes'],
  );
  memberFacts(facts, 'metrics', report.metrics);
  return facts;
}

// A device with a problem: any code but 0 (null: its state could not be read).
const hasProblem = (value) => value !== undefined && value !== 0;

// Whether a change is worth a line: devices only where one side has a problem (a device
// without one, listed in one report only, is not news), processes only where one entered or
// left the list or moved by PROCESS_MEMORY_CHANGE_MB or more.
function worthListing(row) {
  if (row.section === 'devices') {
    if (row.member === null) return false; // told by its problem code
    return hasProblem(row.before) || hasProblem(row.after);
  }
  if (row.section === 'top_memory' && row.member === 'working_set_mb') {
    return (
      typeof row.before === 'number' &&
      typeof row.after === 'number' &&
      Math.abs(row.after - row.before) >= PROCESS_MEMORY_CHANGE_MB
    );
  }
  return true;
}

// [{key, section, item, member, before, after}] for every fact that differs, in the order of
// the later report (then what only the earlier one had). A side without the fact has
// undefined. Of an item listed in one report only, only its presence is told.
export function changedFacts(beforeFacts, afterFacts) {
  const old = new Map(beforeFacts.map((fact) => [fact.key, fact]));
  const now = new Map(afterFacts.map((fact) => [fact.key, fact]));
  const listedInBoth = (fact) => !fact.item || (old.has(fact.item.key) && now.has(fact.item.key));
  const rows = [];
  for (const fact of [...afterFacts, ...beforeFacts.filter((f) => !now.has(f.key))]) {
    const before = old.has(fact.key) ? old.get(fact.key).value : undefined;
    const after = now.has(fact.key) ? now.get(fact.key).value : undefined;
    if (before === after) continue;
    if (fact.member !== null && fact.item && !listedInBoth(fact) && fact.section !== 'devices')
      continue;
    const row = {
      key: fact.key,
      section: fact.section,
      item: fact.item,
      member: fact.member,
      before,
      after,
    };
    if (worthListing(row)) rows.push(row);
  }
  return rows;
}

export function compareReports(before, after) {
  return {
    findings: compareFindings(before, after),
    machine: changedFacts(machineFacts(before), machineFacts(after)),
    scan: changedFacts(scanFacts(before), scanFacts(after)),
  };
}
