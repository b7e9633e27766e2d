// The audit trail in words. The service writes codes: a kind (`sign_in_failed`), and a
// detail that is empty, a code (`wrong_password`) or a code with a value (`retry_after:60`,
// `account:ana`, `scan:QRT-...`); a refused submission's detail is the intake's error code.
// Rows stored before the service wrote codes hold English text, shown as it is (the few
// phrases it used are still put into words).

import { TABLES, language, t } from '../i18n.js';

// The service's account for the command line, and its address.
export const COMMAND_LINE_ACCOUNT = '(command line)';
export const LOCAL_ADDRESS = 'local';

// Details of rows written before the codes.
const OLD_DETAILS = new Map([
  ['wrong password', 'wrong_password'],
  ['no such account', 'no_such_account'],
  ['account disabled', 'account_disabled'],
]);

const known = (key) => key in TABLES[language()];

export function auditKindText(kind) {
  const key = `audit.kind.${kind}`;
  return known(key) ? t(key) : String(kind);
}

export function auditAccountText(account) {
  if (account === COMMAND_LINE_ACCOUNT) return t('console.audit.commandLine');
  return account || '—';
}

export function auditAddressText(address) {
  if (address === LOCAL_ADDRESS) return t('console.audit.local');
  return address || '—';
}

// The detail of an event of `kind` in words; '' for none.
export function auditDetailText(kind, detail, caseId = '') {
  const text = String(detail || '');
  // Older rows repeat the case id, which has its own column.
  if (text === '' || text === caseId) return '';
  if (kind === 'submission_refused') {
    const key = `audit.refusal.${text}`;
    return known(key) ? t(key) : text;
  }
  const code = OLD_DETAILS.get(text) || text;
  const match = /^([a-z_]+)(?::(.+))?$/.exec(code);
  if (!match) return text;
  const key = `audit.detail.${match[1]}`;
  if (!known(key)) return text;
  const value = match[2] ?? '';
  const count = /^\d+$/.test(value) ? Number(value) : undefined;
  return t(key, { value, count });
}
