// How a report's values read on a page: each member has a format, and each format one unit,
// so that a page shows one unit per kind of quantity: disk space in GB (a member given in
// MB is converted), memory in MB (a member given in GB is converted; members given in MB
// are shown as the report rounds them), the scan's own memory, given in bytes, in MB or, under
// 1 MiB, in KiB rather than "0 MB"; durations in ms; shares in percent. Codes the report
// defines read as words (words.js). A change between two values reads in the same unit.

import { errorText } from './findings.js';
import { deviceProblem } from './device_problems.js';
import { language, t } from './i18n.js';
import { valueWords } from './words.js';
import { formatNumber, isNumber, notMeasured } from './format.js';

const MIB = 1048576;

export const MEMBER_FORMATS = {
  capacity_gb: 'gb',
  free_gb: 'gb',
  system_free_mb: 'mbAsGb',
  installed_gb: 'gbAsMb',
  installed_mb: 'mb',
  available_mb: 'mb',
  working_set_mb: 'mb',
  parent_peak_working_set_bytes: 'bytes',
  max_worker_working_set_bytes: 'bytes',
  aggregate_upper_bound_bytes: 'bytes',
  worker_peak_working_set_bytes: 'bytes',
  memory_load: 'percent',
  load_percent: 'percent',
  cpu_sample_percent: 'percent',
  cpu_avg: 'percent',
  disk_active_percent: 'percent',
  sample_ms: 'ms',
  duration_ms: 'ms',
  elapsed_ms: 'ms',
  window_days: 'days',
  error_code: 'errorCode',
  problem_code: 'problem',
  defender_service_running: 'running',
  firewall_service_running: 'running',
  build: 'text',
  version: 'text',
};

export function formatOf(member) {
  return MEMBER_FORMATS[member] || 'plain';
}

// The number a value shows in its format's unit, for the formats that show one.
function shownNumber(format, value) {
  switch (format) {
    case 'gb':
    case 'mb':
    case 'ms':
    case 'percent':
    case 'count':
    case 'days':
      return value;
    case 'mbAsGb':
      return value / 1024;
    case 'gbAsMb':
      return Math.round(value * 1024);
    default:
      return null;
  }
}

function withUnit(format, number, sign = false) {
  const options = sign ? { signDisplay: 'exceptZero' } : {};
  const text = (digits, max = digits) =>
    new Intl.NumberFormat(language(), {
      minimumFractionDigits: digits,
      maximumFractionDigits: max,
      ...options,
    }).format(number);
  switch (format) {
    case 'gb':
    case 'mbAsGb':
      return t('unit.gb', { value: text(2) });
    case 'mb':
    case 'gbAsMb':
      return t('unit.mb', { value: text(0, 2) });
    case 'ms':
      return t('unit.ms', { value: text(0) });
    case 'percent':
      return sign
        ? t('unit.points', { value: text(0, 2), count: Math.abs(number) })
        : t('unit.percent', { value: text(0, 2) });
    case 'days':
      return t('unit.days', { value: text(0), count: Math.abs(number) });
    default:
      return text(0, 2);
  }
}

// Bytes in MB, or in KiB under 1 MiB.
function bytesText(bytes, sign = false) {
  const small = Math.abs(bytes) < MIB;
  const number = small ? Math.round(bytes / 1024) : Math.round(bytes / MIB);
  const shown = new Intl.NumberFormat(
    language(),
    sign ? { signDisplay: 'exceptZero', maximumFractionDigits: 0 } : { maximumFractionDigits: 0 },
  ).format(number);
  return t(small ? 'unit.kib' : 'unit.mb', { value: shown });
}

function problemText(code) {
  if (code === 0) return t('details.noProblem');
  const known = deviceProblem(code);
  return t('details.problem', {
    code,
    meaning: known ? t(`device.problem.${code}`) : t('details.unknownProblem'),
  });
}

// A value of the member `member` as it reads on the page; `context.platform` says how error
// numbers read.
export function valueText(member, value, context = {}, format = formatOf(member)) {
  if (value === null || value === undefined) return notMeasured();
  if (typeof value === 'string') return valueWords(member, value) ?? value;
  if (typeof value === 'boolean') {
    if (format === 'running') return value ? t('value.running') : t('value.stopped');
    return value ? t('value.yes') : t('value.no');
  }
  if (typeof value !== 'number') return JSON.stringify(value);
  if (format === 'errorCode')
    return value === 0 ? t('value.noError') : errorText(value, context.platform);
  if (format === 'problem') return problemText(value);
  if (format === 'bytes') return bytesText(value);
  if (format === 'text') return String(value);
  const number = shownNumber(format, value);
  return number === null ? formatNumber(value) : withUnit(format, number);
}

// The change from one value to another in the unit both are shown in ("+201,29 GB",
// "−16 KiB", "+5 puntos"), or '' where the values are not amounts.
export function changeText(member, before, after, format = formatOf(member)) {
  if (!isNumber(before) || !isNumber(after)) return '';
  if (['errorCode', 'problem', 'text', 'running'].includes(format)) return '';
  if (format === 'bytes') return bytesText(after - before, true);
  const from = shownNumber(format, before) ?? before;
  const to = shownNumber(format, after) ?? after;
  return withUnit(format === 'plain' ? 'count' : format, Number((to - from).toFixed(2)), true);
}
