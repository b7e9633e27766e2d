// What the service's answers mean to the customer: the case's state, a look-up's refusal and
// an import's outcome, each as a table key and its parameters ({key, params}), so that the
// page can say it again in the other language. No page here: the node tests read these.

import { retryAfter } from '../api.js';

export const CASE_STATES = ['waiting', 'received', 'result', 'closed'];

// The case's state in words; a state this page does not know reads as the nearest it does
// (a case that answers is at least waiting).
export function caseStateKey(state) {
  return `customer.case.state.${CASE_STATES.includes(state) ? state : 'waiting'}`;
}

// What the outcomes below read of an answer of ../api.js: a success's data, a refusal's error
// code.
export function answerBody(answer) {
  return answer.ok ? answer.data : { error: answer.error };
}

function tooMany(wait) {
  return wait
    ? { key: 'customer.tooMany', params: { count: wait } }
    : { key: 'customer.tooManyNoWait', params: {} };
}

// A failed call to the service: status 0 is a service that could not be reached.
export function serviceRefusal(status, body, wait) {
  if (status === 0) return { key: 'customer.unreachable', params: {} };
  if (status === 429) return tooMany(wait ?? retryAfter(null, body));
  return { key: 'customer.refused', params: { status } };
}

// A failed call with the case code (a look-up or a report's download): an unknown code, a
// wrong one and one past its case's viewing period are one and the same answer.
export function lookupRefusal(status, body, wait) {
  if (status === 403) return { key: 'customer.code.refused', params: {} };
  if (status === 400) return { key: 'customer.code.badFormat', params: {} };
  return serviceRefusal(status, body, wait);
}

// The intake's refusals of a body that is not the agent's report; their words are those of
// the audit (audit.refusal.<code>).
const NOT_A_REPORT = new Set([
  'invalid_json',
  'nesting_too_deep',
  'duplicate_key',
  'invalid_envelope',
  'malformed_request',
  'unsupported_media_type',
]);

// The outcome of POST /api/engine: {key, params, stored} where stored says whether the case
// holds the report now (a new one, or the same one from before).
export function importOutcome(status, body, wait) {
  const error =
    body && typeof body === 'object' && typeof body.error === 'string' ? body.error : null;
  const refused = (key, params = {}) => ({ key, params, stored: false });
  if (status === 201) {
    const again = body && typeof body === 'object' && body.status === 'already_stored';
    return {
      key: again ? 'customer.outcome.alreadyStored' : 'customer.outcome.stored',
      params: {},
      stored: true,
    };
  }
  if (status === 0) return refused('customer.outcome.unreachable');
  if (error === 'scan_not_conforming') return refused('customer.outcome.notValid');
  if (NOT_A_REPORT.has(error))
    return refused('customer.outcome.notReport', { why: { key: `audit.refusal.${error}` } });
  if (status === 403) return refused('customer.outcome.closed');
  if (error === 'scan_id_conflict') return refused('customer.outcome.conflict');
  if (error === 'report_limit_reached') return refused('customer.outcome.limit');
  if (status === 413) return refused('customer.outcome.tooLarge');
  if (status === 429) {
    const many = tooMany(wait ?? retryAfter(null, body));
    return refused(many.key, many.params);
  }
  if (status === 503) return refused('customer.outcome.unavailable');
  return refused('customer.outcome.refused', { status });
}

// The text of {key, params} whose parameters may themselves be {key} (a text of the tables).
export function say(t, { key, params = {} }) {
  const filled = {};
  for (const [name, value] of Object.entries(params))
    filled[name] = value && typeof value === 'object' && value.key ? say(t, value) : value;
  return t(key, filled);
}

// What the imported file says of itself: its scan id, machine and time (as the service lists
// them: manufacturer and model joined by a blank).
export function reportSummary(report) {
  const machine =
    report && typeof report.machine === 'object' && report.machine
      ? [report.machine.manufacturer, report.machine.model]
          .filter((part) => typeof part === 'string' && part)
          .join(' ')
      : '';
  return {
    scanId: String(report.scan_id ?? ''),
    machine,
    timestamp: typeof report.timestamp === 'string' ? report.timestamp : '',
  };
}
