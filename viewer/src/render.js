// The page's view of reports, built from DOM nodes. Every text from a report reaches the
// document through textContent only: report strings come from the scanned PC and may hold
// markup. Bars are plain elements whose width is set through the style object. Every
// other text comes from the language tables.

import { errorText, findings as findingsOf, notJudgedText, releaseName } from './findings.js';
import { deviceProblem } from './device_problems.js';
import { outOfSupportOn, windowsRelease } from './windows_support.js';
import { compareFindings, movedNumbers, orderByTime } from './compare.js';
import { reportPlatform } from './errors.js';
import { MODULE_TIME_LIMITS_MS } from './agent_modules.js';
import { t } from './i18n.js';
import {
  formatCount,
  formatDay,
  formatDelta,
  formatGb,
  formatMb,
  formatMoment,
  formatMs,
  formatNumber,
  formatPercent,
  formatPercentValue,
  isNumber,
  notMeasured,
} from './format.js';

// Members shown in the report's heading rather than as sections of their own.
const HEADING_MEMBERS = new Set(['schema_version', 'agent_version', 'scan_id', 'timestamp', 'scan_status']);

// Value texts of the members inside sections that are more than a plain number; the label
// of a member is the table entry `field.<key>`.
const FORMATS = {
  installed_gb: formatGb,
  capacity_gb: formatGb,
  free_gb: formatGb,
  available_mb: formatMb,
  installed_mb: formatMb,
  system_free_mb: formatMb,
  working_set_mb: formatMb,
  memory_load: (v) => formatPercentValue(v),
  load_percent: (v) => formatPercentValue(v),
  cpu_sample_percent: (v) => formatPercentValue(v, 2),
  cpu_avg: (v) => formatPercentValue(v, 2),
  disk_active_percent: (v) => formatPercentValue(v, 2),
  sample_ms: formatMs,
  duration_ms: formatMs,
  elapsed_ms: formatMs,
  parent_peak_working_set_bytes: (v) => formatMb(v / 1048576),
  max_worker_working_set_bytes: (v) => formatMb(v / 1048576),
  aggregate_upper_bound_bytes: (v) => formatMb(v / 1048576),
  worker_peak_working_set_bytes: (v) => formatMb(v / 1048576),
  build: (v) => String(v),
  version: (v) => String(v),
};

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function append(parent, ...children) {
  for (const child of children) if (child) parent.appendChild(child);
  return parent;
}

export function valueText(key, value, context = {}) {
  if (value === null || value === undefined) return notMeasured();
  if (key === 'error_code' && typeof value === 'number') return errorText(value, context.platform);
  const format = FORMATS[key];
  if (format) return format(value);
  if (typeof value === 'boolean') return value ? t('value.yes') : t('value.no');
  if (typeof value === 'number') return formatCount(value);
  if (typeof value === 'string') return value;
  return JSON.stringify(value);
}

export function fieldLabel(key) {
  const label = t(`field.${key}`);
  return label === `field.${key}` ? key : label;
}

// A bar: the filled share of a whole, with its text beside it.
export function bar(share, text, className = '') {
  const row = el('div', `bar-row ${className}`.trim());
  const track = el('div', 'bar');
  track.setAttribute('aria-hidden', 'true');
  const fill = el('div', 'bar-fill');
  const clamped = isNumber(share) ? Math.min(Math.max(share, 0), 1) : 0;
  fill.style.width = `${(clamped * 100).toFixed(1)}%`;
  track.appendChild(fill);
  return append(row, track, el('span', 'bar-text', text));
}

// A table with a caption (read by screen readers; shown only to them where the section's
// heading already says it) and column headers.
export function table(caption, headers, rows, className = '') {
  const node = el('table', className);
  const title = el('caption', 'visually-hidden', caption);
  node.appendChild(title);
  const head = node.createTHead().insertRow();
  for (const header of headers) {
    const th = el('th', '', header);
    th.scope = 'col';
    head.appendChild(th);
  }
  const body = node.createTBody();
  for (const cells of rows) {
    const row = body.insertRow();
    for (const cell of cells) {
      const td = row.insertCell();
      if (cell instanceof Node) td.appendChild(cell);
      else td.textContent = cell;
    }
  }
  return node;
}

function keyValues(object, context) {
  const list = el('dl', 'values');
  for (const [key, value] of Object.entries(object)) {
    if (value !== null && typeof value === 'object') continue;
    append(list, el('dt', '', fieldLabel(key)), el('dd', value === null ? 'not-measured' : '', valueText(key, value, context)));
  }
  return list;
}

// Which module fills the members that stay in the report, empty, when the module fails.
const MEMBERS_OF_MODULE = {
  '10-system-id': ['machine', 'os'],
  '11-cpu-memory-basic': ['cpu', 'memory'],
  '12-storage-basic': ['storage'],
};

function emptyNote(member, report) {
  const module = (report.modules || []).find((entry) => (MEMBERS_OF_MODULE[entry.id] || []).includes(member));
  return el('p', 'empty', module ? t('details.noDataModule', { id: module.id, status: module.status }) : t('details.noData'));
}

function isEmpty(member, value) {
  if (Array.isArray(value)) return value.length === 0 && member === 'storage';
  return value !== null && typeof value === 'object' && Object.keys(value).length === 0;
}

// The support line of the operating system section.
export function supportText(os, report) {
  const judged = windowsRelease(os);
  if (judged.notJudged) return t('details.support.notJudged', { why: notJudgedText(judged.notJudged) });
  const { release } = judged;
  const params = { release: releaseName(release), date: formatDay(release.endOfSupport), editions: t(`os.editions.${release.editions}`) };
  return outOfSupportOn(release, String(report.timestamp).slice(0, 10)) ? t('details.support.ended', params) : t('details.support.until', params);
}

// Section renderers of the members that need more than names and values.
const SECTIONS = {
  os(os, report, context) {
    const node = keyValues(os, context);
    if (Object.keys(os).length === 0) return node;
    append(node, el('dt', '', t('field.support')), el('dd', '', supportText(os, report)));
    return node;
  },
  memory(memory, report, context) {
    const node = el('div');
    append(node, keyValues(memory, context));
    if (isNumber(memory.installed_gb) && isNumber(memory.available_mb) && memory.installed_gb > 0) {
      const share = memory.available_mb / (memory.installed_gb * 1024);
      append(node, bar(share, t('details.memoryBar', { available: formatMb(memory.available_mb), installed: formatGb(memory.installed_gb), share: formatPercent(share) }), 'free'));
    }
    return node;
  },
  storage(volumes) {
    const rows = volumes.map((volume) => {
      let space;
      if (isNumber(volume.capacity_gb) && isNumber(volume.free_gb) && volume.capacity_gb > 0) {
        const used = 1 - volume.free_gb / volume.capacity_gb;
        space = bar(used, t('details.volumeBar', { used: formatGb(volume.capacity_gb - volume.free_gb), free: formatGb(volume.free_gb), capacity: formatGb(volume.capacity_gb) }), 'used');
      } else {
        space = notMeasured();
      }
      return [volume.volume, volume.type, volume.bus, space];
    });
    return table(t('section.storage'), [t('column.volume'), t('column.type'), t('column.bus'), t('column.space')], rows);
  },
  resource_probe(probe, report, context) {
    const node = el('div');
    append(node, keyValues(probe, context));
    if (probe.disk_probe) append(node, el('h4', '', t('details.diskProbe')), keyValues(probe.disk_probe, context));
    return node;
  },
  devices(devices) {
    const rows = devices.map((device) => {
      let problem;
      if (device.problem_code === null) problem = notMeasured();
      else if (device.problem_code === 0) problem = t('details.noProblem');
      else {
        const known = deviceProblem(device.problem_code);
        problem = t('details.problem', { code: device.problem_code, meaning: known ? t(known.key) : t('details.unknownProblem') });
      }
      return [device.name === null ? notMeasured() : device.name, device.class === null ? notMeasured() : device.class, problem];
    });
    return rows.length ? table(t('section.devices'), [t('column.device'), t('column.class'), t('column.problem')], rows) : el('p', 'empty', t('details.noDevice'));
  },
  processes(processes, report, context) {
    const node = el('div');
    append(node, keyValues(processes, context));
    const top = processes.top_memory || [];
    const largest = Math.max(...top.map((process) => process.working_set_mb), 1);
    const rows = top.map((process) => [process.name, bar(process.working_set_mb / largest, formatMb(process.working_set_mb), 'memory')]);
    if (rows.length) append(node, el('h4', '', t('details.mostMemory')), table(t('details.mostMemory'), [t('column.process'), t('column.workingSet')], rows));
    return node;
  },
  modules(modules, report, context) {
    const rows = modules.map((module) => {
      const limit = MODULE_TIME_LIMITS_MS[module.id];
      const duration = limit
        ? bar(module.duration_ms / limit, t('details.durationOfLimit', { duration: formatNumber(module.duration_ms), limit: formatNumber(limit) }), 'time')
        : formatMs(module.duration_ms);
      const error = module.error_code === 0 ? '0' : errorText(module.error_code, context.platform);
      return [module.id, module.status, duration, error, formatMb(module.worker_peak_working_set_bytes / 1048576)];
    });
    return table(t('section.modules'), [t('column.module'), t('column.status'), t('column.duration'), t('column.errorCode'), t('column.peakMemory')], rows, 'modules');
  },
  recommendations(list) {
    return el('p', 'empty', list.length ? t('details.recommendations', { count: list.length }) : t('details.none'));
  },
};

function section(member, value, report, context) {
  const node = el('section', 'member');
  node.dataset.member = member;
  const title = t(`section.${member}`);
  append(node, el('h3', '', title === `section.${member}` ? member : title));
  const render = SECTIONS[member];
  if (isEmpty(member, value)) return append(node, emptyNote(member, report));
  if (value === null) return append(node, el('p', 'empty not-measured', notMeasured()));
  if (render) return append(node, render(value, report, context));
  if (typeof value === 'object') return append(node, keyValues(value, context));
  return append(node, el('p', '', valueText(member, value, context)));
}

function severityLabel(severity) {
  return t(`severity.${severity}`);
}

function findingLine(finding, text = finding.text) {
  const item = el('li', `finding ${finding.severity}`);
  const member = el('code', 'member', finding.member);
  return append(item, el('span', 'severity', severityLabel(finding.severity)), el('span', 'text', text), member);
}

export function renderFindings(list) {
  const node = el('section', 'findings');
  append(node, el('h2', '', t('findings.title')));
  if (list.length === 0) return append(node, el('p', 'empty', t('findings.none')));
  const items = el('ol', 'finding-list');
  for (const finding of list) items.appendChild(findingLine(finding));
  return append(node, items);
}

function heading(report, caption) {
  const node = el('header', 'report-heading');
  append(node, el('h2', '', caption ? t('report.captioned', { caption, id: report.scan_id }) : t('report.title', { id: report.scan_id })));
  const parts = [t('report.scanned', { time: formatMoment(report.timestamp) })];
  if (report.machine && report.machine.model) parts.push(report.machine.model);
  if (report.os && report.os.name) parts.push(report.os.name);
  parts.push(t('report.scanStatus', { status: report.scan_status }), t('report.agent', { version: report.agent_version }));
  append(node, el('p', 'subtitle', parts.join(' · ')));
  return node;
}

export function renderDetails(report) {
  const node = el('div', 'details');
  append(node, el('h2', '', t('details.title')));
  const context = { platform: reportPlatform(report) };
  for (const [member, value] of Object.entries(report)) {
    if (!HEADING_MEMBERS.has(member)) node.appendChild(section(member, value, report, context));
  }
  return node;
}

export function renderReport(report, caption) {
  const node = el('article', 'report');
  return append(node, heading(report, caption), renderFindings(findingsOf(report)), renderDetails(report));
}

function numberText(path, value, context) {
  if (value === undefined) return t('compare.absent');
  const key = path.slice(path.lastIndexOf('.') + 1);
  return valueText(key, value, context);
}

export function renderComparison(before, after) {
  const node = el('article', 'comparison');
  append(node, el('h2', '', t('compare.title')));
  append(
    node,
    el('p', 'subtitle', t('compare.subtitle', { before: before.scan_id, beforeTime: formatMoment(before.timestamp), after: after.scan_id, afterTime: formatMoment(after.timestamp) })),
  );
  const { appeared, disappeared, changed } = compareFindings(before, after);
  const group = (title, className, items) => {
    const part = el('section', `change ${className}`);
    append(part, el('h3', '', t('compare.group', { title, count: items.length })));
    if (items.length === 0) return append(part, el('p', 'empty', t('details.none')));
    const list = el('ul', 'finding-list');
    for (const item of items) list.appendChild(item);
    return append(part, list);
  };
  append(node, group(t('compare.appeared'), 'appeared', appeared.map((finding) => findingLine(finding))));
  append(node, group(t('compare.disappeared'), 'disappeared', disappeared.map((finding) => findingLine(finding))));
  append(node, group(t('compare.changed'), 'changed', changed.map((pair) => findingLine(pair.after, `${pair.before.text} → ${pair.after.text}`))));
  const moved = movedNumbers(before, after);
  const numbers = el('section', 'change moved');
  append(numbers, el('h3', '', t('compare.group', { title: t('compare.moved'), count: moved.length })));
  const context = { platform: reportPlatform(after) };
  if (moved.length === 0) append(numbers, el('p', 'empty', t('details.none')));
  else {
    const rows = moved.map(({ path, before: old, after: now }) => {
      const delta = isNumber(old) && isNumber(now) ? formatDelta(Number((now - old).toFixed(2))) : '';
      return [path, numberText(path, old, context), numberText(path, now, context), delta];
    });
    append(numbers, table(t('compare.moved'), [t('column.member'), t('column.before'), t('column.after'), t('column.change')], rows));
  }
  append(node, numbers);
  return node;
}

// Two reports compared, then the later one whole, then the earlier one folded away.
export function renderPair(first, second) {
  const [before, after] = orderByTime(first, second);
  const beforeView = el('details');
  beforeView.append(el('summary', '', t('compare.beforeSummary', { id: before.scan_id })), renderReport(before, t('compare.before')));
  return [renderComparison(before, after), renderReport(after, t('compare.after')), beforeView];
}

export function renderMessages(messages) {
  const node = el('div', 'refusal');
  node.setAttribute('role', 'alert');
  for (const message of messages) node.appendChild(el('p', '', message));
  return node;
}
