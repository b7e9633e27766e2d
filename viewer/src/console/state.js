// The console's plain logic, without a page: where the page is (the address's fragment),
// what a case list row says, and what changed between two looks at a case.

import { findings } from '../findings.js';
import { moment } from '../time.js';

// Pages and their fragments:
//   #/cases?state=open&q=text   the list (state open, closed or all)
//   #/new                       a new case
//   #/case/ID                   a case with its reports
//   #/case/ID/report/SCAN       one report of the case, in findings and details
//   #/case/ID/compare/A/B       two reports of the case compared
//   #/password                  change one's password
//   #/audit?q=text&kind=KIND    the audit (admin)
//   #/users                     the accounts (admin)
//   #/webhooks                  the webhook endpoints (admin)
export const CASE_STATES = ['open', 'closed', 'all'];

export function parseRoute(hash) {
  const text = String(hash || '').replace(/^#/, '');
  const [path, search = ''] = text.split('?');
  const params = new URLSearchParams(search);
  const parts = path
    .split('/')
    .filter(Boolean)
    .map((part) => {
      try {
        return decodeURIComponent(part);
      } catch {
        return part;
      }
    });
  const [page, id, sub, first, second] = parts;
  if (page === 'new' && parts.length === 1) return { page: 'new' };
  if (page === 'password' && parts.length === 1) return { page: 'password' };
  if (page === 'users' && parts.length === 1) return { page: 'users' };
  if (page === 'webhooks' && parts.length === 1) return { page: 'webhooks' };
  if (page === 'audit' && parts.length === 1)
    return { page: 'audit', q: params.get('q') || '', kind: params.get('kind') || '' };
  if (page === 'case' && id) {
    if (parts.length === 2) return { page: 'case', id };
    if (sub === 'report' && first && parts.length === 4)
      return { page: 'report', id, scanId: first };
    if (sub === 'compare' && first && second && parts.length === 5)
      return { page: 'compare', id, scanIds: [first, second] };
  }
  const state = CASE_STATES.includes(params.get('state')) ? params.get('state') : 'open';
  return { page: 'cases', state, q: params.get('q') || '' };
}

export function routeHash(route) {
  const e = encodeURIComponent;
  const search = (params) => {
    const text = new URLSearchParams(
      Object.entries(params).filter(([, value]) => value),
    ).toString();
    return text ? `?${text}` : '';
  };
  switch (route.page) {
    case 'new':
    case 'password':
    case 'users':
    case 'webhooks':
      return `#/${route.page}`;
    case 'audit':
      return `#/audit${search({ q: route.q, kind: route.kind })}`;
    case 'case':
      return `#/case/${e(route.id)}`;
    case 'report':
      return `#/case/${e(route.id)}/report/${e(route.scanId)}`;
    case 'compare':
      return `#/case/${e(route.id)}/compare/${e(route.scanIds[0])}/${e(route.scanIds[1])}`;
    default: {
      const state = route.state && route.state !== 'open' ? route.state : '';
      return `#/cases${search({ state, q: route.q })}`;
    }
  }
}

// The most severe finding of a report (the findings are ranked, so the first), or null
// for a report without findings.
export function mostSevereFinding(report) {
  const list = findings(report);
  return list.length ? list[0] : null;
}

// A case's reports in the order the service received them (oldest first; a tie keeps the
// service's order).
export function reportsInOrder(reports) {
  return (Array.isArray(reports) ? reports : [])
    .map((report, index) => ({ report, index }))
    .sort((a, b) =>
      String(a.report.received_at) < String(b.report.received_at)
        ? -1
        : String(a.report.received_at) > String(b.report.received_at)
          ? 1
          : a.index - b.index,
    )
    .map(({ report }) => report);
}

// The reports of `now` that `before` did not have, by scan id.
export function newReports(before, now) {
  const known = new Set((before || []).map((report) => report.scan_id));
  return (now || []).filter((report) => !known.has(report.scan_id));
}

// Two chosen reports in the order to compare them: the earlier scan first.
export function comparePair(reports, chosen) {
  const picked = reportsInOrder(reports).filter((report) => chosen.includes(report.scan_id));
  if (picked.length !== 2) return null;
  const [a, b] = picked;
  return String(b.scan_time) < String(a.scan_time)
    ? [b.scan_id, a.scan_id]
    : [a.scan_id, b.scan_id];
}

// The file name a report downloads as.
export function downloadName(scanId) {
  return `${scanId}.json`;
}

// How often the case page asks for new reports, in milliseconds: a report shows within a
// few seconds of its arrival, and a page left open costs the service one small query per
// interval.
export const POLL_INTERVAL_MS = 4000;

// What a case is now: open (its code works), expired (open, but its code's time is over) or
// closed. `now` is a time in milliseconds.
export function caseStatus(entry, now = Date.now()) {
  if (entry.state !== 'open') return 'closed';
  const expires = moment(entry.expires_at);
  return expires && expires.getTime() <= now ? 'expired' : 'open';
}

// The result the technician writes for the customer: plain text of at most this many
// characters (Unicode code points, as the service counts them).
export const RESULT_MAX_CHARACTERS = 4000;

export function resultLength(text) {
  return [...String(text)].length;
}

// What the editor may do with `text` given the case's result ({draft, published, ...}):
// save when the text is new and within bounds, publish when there is something to publish
// (the text, saved first when it differs from the draft), withdraw when a result is published.
export function resultActions(result, text) {
  const length = resultLength(text);
  const fits = length > 0 && length <= RESULT_MAX_CHARACTERS;
  const draft = result && typeof result.draft === 'string' ? result.draft : null;
  const published = result && typeof result.published === 'string' ? result.published : null;
  return {
    save: fits && text !== draft,
    publish: fits && !(text === draft && draft === published),
    withdraw: published !== null,
    saveFirst: fits && text !== draft,
  };
}
