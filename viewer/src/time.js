// The pages' one reader of times, and their two ways of showing one. The service gives every
// time as RFC 3339 text in UTC (`2027-01-04T21:00:00Z`), a report its own as ISO 8601 text.

import { language } from './i18n.js';

// A time as a Date, or null for anything that is not one.
export function moment(value) {
  if (typeof value === 'string' && value) {
    const date = new Date(value);
    return Number.isNaN(date.getTime()) ? null : date;
  }
  return null;
}

// A time in the language's form, in the browser's time zone, to the second (the viewer's and
// the console's); a value that is not a time shows as it is.
export function formatMoment(value) {
  const date = moment(value);
  if (!date) return String(value);
  return new Intl.DateTimeFormat(language(), { dateStyle: 'medium', timeStyle: 'medium' }).format(
    date,
  );
}

// A time in the language's form, in the browser's time zone, to the minute (the customer's
// pages); '—' without one.
export function formatWhen(value, dateStyle = 'long') {
  const date = moment(value);
  if (!date) return '—';
  return new Intl.DateTimeFormat(language(), { dateStyle, timeStyle: 'short' }).format(date);
}
