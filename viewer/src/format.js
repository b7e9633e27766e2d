// Number, date and value texts shared by the findings and the pages, in the current
// language's format.

import { language, t } from './i18n.js';

export function notMeasured() {
  return t('value.notMeasured');
}

export function isNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

const numberFormats = new Map();

// A number with exactly `digits` decimals (grouped as the language groups thousands).
export function formatNumber(value, digits = 0) {
  const key = `${language()}:${digits}`;
  if (!numberFormats.has(key)) {
    numberFormats.set(
      key,
      new Intl.NumberFormat(language(), {
        minimumFractionDigits: digits,
        maximumFractionDigits: digits,
      }),
    );
  }
  return numberFormats.get(key).format(value);
}

// A signed change, with at most two decimals.
export function formatDelta(value) {
  const text = new Intl.NumberFormat(language(), {
    maximumFractionDigits: 2,
    signDisplay: 'exceptZero',
  }).format(value);
  return text;
}

export function formatGb(value) {
  return isNumber(value) ? t('unit.gb', { value: formatNumber(value, 2) }) : notMeasured();
}

export function formatMb(value) {
  return isNumber(value) ? t('unit.mb', { value: formatNumber(Math.round(value)) }) : notMeasured();
}

export function formatMs(value) {
  return isNumber(value) ? t('unit.ms', { value: formatNumber(value) }) : notMeasured();
}

export function formatPercent(share, digits) {
  if (!isNumber(share)) return notMeasured();
  const places = digits ?? (share < 0.01 ? 2 : share < 0.1 ? 1 : 0);
  return t('unit.percent', { value: formatNumber(share * 100, places) });
}

// A percentage that the report holds as a number of percent.
export function formatPercentValue(value, digits = 0) {
  return isNumber(value)
    ? t('unit.percent', { value: formatNumber(value, digits) })
    : notMeasured();
}

export function formatCount(value) {
  return isNumber(value) ? formatNumber(value) : notMeasured();
}

// A day (YYYY-MM-DD, a calendar date without a time zone) in the language's long form.
export function formatDay(day) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(day));
  if (!match) return String(day);
  const date = new Date(Date.UTC(Number(match[1]), Number(match[2]) - 1, Number(match[3])));
  return new Intl.DateTimeFormat(language(), { dateStyle: 'long', timeZone: 'UTC' }).format(date);
}
