// The page's view of reports, built from DOM nodes. Every text from a report reaches the
// document through textContent only: report strings come from the scanned PC and may hold
// markup. Bars are plain elements whose width is set through the style object. Every
// other text comes from the language tables.

import { findings as findingsOf, notJudgedText, releaseName } from './findings.js';
import { outOfSupportOn, windowsRelease } from './windows_support.js';
import { compareReports, orderByTime, sameMachine } from './compare.js';
import { reportPlatform } from './errors.js';
import { MODULE_TIME_LIMITS_MS } from './agent_modules.js';
import { t } from './i18n.js';
import { append, box, el, table } from './dom.js';
import { formatDay, formatNumber, formatPercent, isNumber, notMeasured } from './format.js';
import { formatMoment } from './time.js';
import { changeText, formatOf, valueText } from './values.js';
import { moduleName } from './words.js';

// Members shown in the report's heading rather than as sections of their own.
const HEADING_MEMBERS = new Set([
  'schema_version',
  'agent_version',
  'scan_id',
  'timestamp',
  'scan_status',
]);

export { valueText };

// A value that is a code of the report (or of the service) in its words, with the code in
// the element's title; other values as they are.
export function coded(member, value, context = {}) {
  const text = valueText(member, value, context);
  const node = el('span', '', text);
  if (typeof value === 'string' && text !== value) node.title = value;
  return node;
}

// An identifier (a case's, a scan's) kept on one line.
export function identifier(text) {
  return el('span', 'id', text);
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

function keyValues(object, context) {
  const list = el('dl', 'values');
  for (const [key, value] of Object.entries(object)) {
    if (value !== null && typeof value === 'object') continue;
    append(
      list,
      el('dt', '', fieldLabel(key)),
      append(el('dd', value === null ? 'not-measured' : ''), coded(key, value, context)),
    );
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
  const module = (report.modules || []).find((entry) =>
    (MEMBERS_OF_MODULE[entry.id] || []).includes(member),
  );
  return el(
    'p',
    'empty',
    module
      ? t('details.noDataModule', {
          module: moduleName(module.id),
          status: valueText('status', module.status),
        })
      : t('details.noData'),
  );
}

function isEmpty(member, value) {
  if (Array.isArray(value)) return value.length === 0 && member === 'storage';
  return value !== null && typeof value === 'object' && Object.keys(value).length === 0;
}

// The support line of the operating system section.
export function supportText(os, report) {
  const judged = windowsRelease(os);
  if (judged.notJudged)
    return t('details.support.notJudged', { why: notJudgedText(judged.notJudged) });
  const { release } = judged;
  const params = {
    release: releaseName(release),
    date: formatDay(release.endOfSupport),
    editions: t(`os.editions.${release.editions}`),
  };
  return outOfSupportOn(release, String(report.timestamp).slice(0, 10))
    ? t('details.support.ended', params)
    : t('details.support.until', params);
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
      const params = {
        available: valueText('available_mb', memory.available_mb),
        installed: valueText('installed_gb', memory.installed_gb),
        share: formatPercent(share),
      };
      append(node, bar(share, t('details.memoryBar', params), 'free'));
    }
    return node;
  },
  storage(volumes) {
    const rows = volumes.map((volume) => {
      let space;
      if (isNumber(volume.capacity_gb) && isNumber(volume.free_gb) && volume.capacity_gb > 0) {
        const used = 1 - volume.free_gb / volume.capacity_gb;
        const gb = (value) => valueText('free_gb', value);
        space = bar(
          used,
          t('details.volumeBar', {
            used: gb(volume.capacity_gb - volume.free_gb),
            free: gb(volume.free_gb),
            capacity: gb(volume.capacity_gb),
          }),
          'used',
        );
      } else {
        space = notMeasured();
      }
      return [volume.volume, coded('type', volume.type), coded('bus', volume.bus), space];
    });
    return table(
      t('section.storage'),
      [t('column.volume'), t('column.type'), t('column.bus'), t('column.space')],
      rows,
    );
  },
  resource_probe(probe, report, context) {
    const node = el('div');
    append(node, keyValues(probe, context));
    if (probe.disk_probe)
      append(node, el('h4', '', t('details.diskProbe')), keyValues(probe.disk_probe, context));
    return node;
  },
  devices(devices) {
    const rows = devices.map((device) => [
      device.name === null ? notMeasured() : device.name,
      device.class === null ? notMeasured() : device.class,
      valueText('problem_code', device.problem_code),
    ]);
    return rows.length
      ? table(
          t('section.devices'),
          [t('column.device'), t('column.class'), t('column.problem')],
          rows,
        )
      : el('p', 'empty', t('details.noDevice'));
  },
  processes(processes, report, context) {
    const node = el('div');
    append(node, keyValues(processes, context));
    const top = processes.top_memory || [];
    const largest = Math.max(...top.map((process) => process.working_set_mb), 1);
    const rows = top.map((process) => [
      process.name,
      bar(
        process.working_set_mb / largest,
        valueText('working_set_mb', process.working_set_mb),
        'memory',
      ),
    ]);
    if (rows.length)
      append(
        node,
        el('h4', '', t('details.mostMemory')),
        table(t('details.mostMemory'), [t('column.process'), t('column.workingSet')], rows),
      );
    return node;
  },
  modules(modules, report, context) {
    const rows = modules.map((module) => {
      const limit = MODULE_TIME_LIMITS_MS[module.id];
      const duration = limit
        ? bar(
            module.duration_ms / limit,
            t('details.durationOfLimit', {
              duration: formatNumber(module.duration_ms),
              limit: formatNumber(limit),
            }),
            'time',
          )
        : valueText('duration_ms', module.duration_ms);
      const name = append(
        el('span', 'module-name'),
        el('span', '', moduleName(module.id)),
        el('span', 'raw', module.id),
      );
      return [
        name,
        coded('status', module.status),
        duration,
        valueText('error_code', module.error_code, context),
        valueText('worker_peak_working_set_bytes', module.worker_peak_working_set_bytes),
      ];
    });
    return table(
      t('section.modules'),
      [
        t('column.module'),
        t('column.status'),
        t('column.duration'),
        t('column.errorCode'),
        t('column.peakMemory'),
      ],
      rows,
      'modules',
    );
  },
  recommendations(list) {
    return el(
      'p',
      'empty',
      list.length
        ? t('details.recommendations', { count: list.length })
        : t('details.noRecommendations'),
    );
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
  return append(node, append(el('p'), coded(member, value, context)));
}

function severityLabel(severity) {
  return t(`severity.${severity}`);
}

// A finding: its severity and its text; the report member it comes from is in the title.
function findingLine(finding, text = finding.text) {
  const item = el('li', `finding ${finding.severity}`);
  item.dataset.member = finding.member;
  const words = el('span', 'text', text);
  words.title = t('findings.member', { member: finding.member });
  return append(item, el('span', 'severity', severityLabel(finding.severity)), words);
}

export function renderFindings(list) {
  const node = el('section', 'findings');
  append(node, el('h2', '', t('findings.title')));
  if (list.length === 0) return append(node, el('p', 'empty', t('findings.none')));
  const items = el('ol', 'finding-list');
  for (const finding of list) items.appendChild(findingLine(finding));
  return append(node, items);
}

// The report's heading: its title (unless the page's own title says it already) and a line
// with the time, the machine, the system, the scan's status and the agent's version.
function heading(report, caption, titled) {
  const node = el('header', 'report-heading');
  if (titled)
    append(
      node,
      el(
        'h2',
        '',
        caption
          ? t('report.captioned', { caption, id: report.scan_id })
          : t('report.title', { id: report.scan_id }),
      ),
    );
  const parts = [t('report.scanned', { time: formatMoment(report.timestamp) })];
  if (report.machine && report.machine.model) parts.push(report.machine.model);
  if (report.os && report.os.name) parts.push(report.os.name);
  parts.push(
    t('report.scanStatus', { status: valueText('scan_status', report.scan_status) }),
    t('report.agent', { version: report.agent_version }),
  );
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

// One report: its heading, findings and details. `titled: false` leaves the title to the
// page that shows it.
export function renderReport(report, { caption, titled = true } = {}) {
  const node = el('article', 'report');
  return append(
    node,
    heading(report, caption, titled),
    renderFindings(findingsOf(report)),
    renderDetails(report),
  );
}

// What a compared fact is: a listed thing (a volume, a device, a process, a module) or a
// section of the report, and the member's name.
function factLabel(row) {
  let owner;
  if (row.item) {
    const { kind } = row.item;
    if (kind === 'volume') owner = t('compare.item.volume', { volume: row.item.name });
    else if (kind === 'process') owner = t('compare.item.process', { name: row.item.name });
    else if (kind === 'module') owner = t('compare.item.module', { name: moduleName(row.item.id) });
    else {
      const named =
        row.item.name === null
          ? t('finding.device.unnamed')
          : t('finding.device.named', { name: row.item.name });
      owner =
        row.item.class === null
          ? named
          : t('finding.device.withClass', { device: named, class: row.item.class });
    }
    if (row.member === null || kind === 'device') return owner;
  } else if (row.section !== 'scan') {
    const title = t(`section.${row.section}`);
    owner = title === `section.${row.section}` ? row.section : title;
  }
  return owner
    ? t('compare.fact', { owner, member: fieldLabel(row.member) })
    : fieldLabel(row.member);
}

function factValue(row, value, context) {
  if (value === undefined) return t('compare.absent');
  if (row.member === null) return t('compare.listed');
  return coded(row.member, value, context);
}

function factTable(caption, rows, context) {
  const lines = rows.map((row) => [
    factLabel(row),
    factValue(row, row.before, context),
    factValue(row, row.after, context),
    changeText(row.member, row.before, row.after, formatOf(row.member)),
  ]);
  return table(
    caption,
    [t('column.fact'), t('column.before'), t('column.after'), t('column.change')],
    lines,
    'facts',
  );
}

// A machine as its report names it: maker, model and motherboard.
function machineName(report) {
  const machine = report.machine || {};
  return ['manufacturer', 'model', 'motherboard']
    .map((member) => (typeof machine[member] === 'string' ? machine[member].trim() : ''))
    .filter(Boolean)
    .join(' · ');
}

export function renderComparison(before, after) {
  const node = el('article', 'comparison');
  append(node, el('h2', '', t('compare.title')));
  // Two machines' reports compare figures that have nothing to do with each other: said first.
  if (sameMachine(before, after) === false)
    append(
      node,
      box(
        t('compare.otherMachine', { before: machineName(before), after: machineName(after) }),
        'alert',
      ),
    );
  append(
    node,
    el(
      'p',
      'subtitle',
      t('compare.subtitle', {
        before: before.scan_id,
        beforeTime: formatMoment(before.timestamp),
        after: after.scan_id,
        afterTime: formatMoment(after.timestamp),
      }),
    ),
  );
  const compared = compareReports(before, after);
  const { appeared, disappeared, changed } = compared.findings;
  const group = (title, none, className, items) => {
    const part = el('section', `change ${className}`);
    append(part, el('h3', '', t('compare.group', { title, count: items.length })));
    if (items.length === 0) return append(part, el('p', 'empty', none));
    const list = el('ul', 'finding-list');
    for (const item of items) list.appendChild(item);
    return append(part, list);
  };
  append(
    node,
    group(
      t('compare.appeared'),
      t('compare.noneAppeared'),
      'appeared',
      appeared.map((finding) => findingLine(finding)),
    ),
  );
  append(
    node,
    group(
      t('compare.disappeared'),
      t('compare.noneDisappeared'),
      'disappeared',
      disappeared.map((finding) => findingLine(finding)),
    ),
  );
  append(
    node,
    group(
      t('compare.changed'),
      t('compare.noneChanged'),
      'changed',
      changed.map((pair) => findingLine(pair.after, `${pair.before.text} → ${pair.after.text}`)),
    ),
  );

  const context = { platform: reportPlatform(after) };
  const machine = el('section', 'change machine');
  append(
    machine,
    el(
      'h3',
      '',
      t('compare.group', { title: t('compare.machine'), count: compared.machine.length }),
    ),
  );
  append(
    machine,
    compared.machine.length
      ? factTable(t('compare.machine'), compared.machine, context)
      : el('p', 'empty', t('compare.noMachineChange')),
  );
  append(node, machine);

  const scan = el('details', 'change scan');
  append(
    scan,
    el(
      'summary',
      '',
      t('compare.group', { title: t('compare.scan'), count: compared.scan.length }),
    ),
  );
  append(
    scan,
    compared.scan.length
      ? factTable(t('compare.scan'), compared.scan, context)
      : el('p', 'empty', t('compare.noScanChange')),
  );
  append(node, scan);
  return node;
}

// Two reports compared, then the later one whole, then the earlier one folded away.
export function renderPair(first, second) {
  const [before, after] = orderByTime(first, second);
  const beforeView = el('details');
  beforeView.append(
    el('summary', '', t('compare.beforeSummary', { id: before.scan_id })),
    renderReport(before, { caption: t('compare.before') }),
  );
  return [
    renderComparison(before, after),
    renderReport(after, { caption: t('compare.after') }),
    beforeView,
  ];
}

// A refusal: one paragraph per message, a text or {message, detail}; a detail (what a
// technician may want to know) is folded under the paragraph.
export function renderMessages(messages) {
  return box(
    messages.flatMap((entry) => {
      const { message, detail } = typeof entry === 'string' ? { message: entry } : entry;
      const nodes = [el('p', '', message)];
      if (detail)
        nodes.push(
          append(el('details', 'refusal-detail'), el('summary', '', t('load.detail')), detail),
        );
      return nodes;
    }),
    'alert',
  );
}
