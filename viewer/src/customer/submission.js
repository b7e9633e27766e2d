// The customer's side of a case: the case code as a person pastes it, and a kept report sent
// the way the agent sends it. The payload is built from the file's bytes, never from a parsed
// and re-encoded value, so that the service stores exactly the file the customer kept.

// "QRT-C-", 16 upper-case hexadecimal digits, a colon, 64 lower-case hexadecimal digits.
export const CASE_CODE_LENGTH = 87;
const CASE_PREFIX = 'QRT-C-';
// The agent sends reports of at most this many bytes; the intake refuses larger bodies.
export const MAX_SCAN_BYTES = 64000;

const UPPER_HEX = '0123456789ABCDEF';
const LOWER_HEX = '0123456789abcdef';
// Blanks and line breaks that a copy and paste may bring around the code.
const AROUND = new Set([' ', '\t', '\r', '\n', '\u00a0']);

function allOf(text, allowed) {
  for (const character of text) if (!allowed.includes(character)) return false;
  return true;
}

// {ok: true, caseId, token} or {ok: false}. Blanks and line breaks around the code are
// dropped (the code is shown back nowhere, so nothing is hidden from the person by that);
// inside, the format is the agent's, letter case included.
export function readCaseCode(text) {
  let start = 0;
  let end = String(text).length;
  const value = String(text);
  while (start < end && AROUND.has(value[start])) start += 1;
  while (end > start && AROUND.has(value[end - 1])) end -= 1;
  const code = value.slice(start, end);
  if (code.length !== CASE_CODE_LENGTH || !code.startsWith(CASE_PREFIX) || code[22] !== ':')
    return { ok: false };
  const caseId = code.slice(0, 22);
  const token = code.slice(23);
  if (!allOf(caseId.slice(CASE_PREFIX.length), UPPER_HEX) || !allOf(token, LOWER_HEX))
    return { ok: false };
  return { ok: true, caseId, token };
}

// The one reason a file cannot be sent as the agent's report, as a code the page puts into
// words (customer.import.refused.<code>), or null when the bytes are a report as the agent
// writes it: UTF-8 text of one JSON object, nothing before it, at most the one line end after
// it. What the file is comes first (empty, too large, not text, not JSON, not a report), then
// how a report was changed after the agent saved it, so that each file gets the reason that
// tells the person what to do.
export const SCAN_FILE_PROBLEMS = [
  'empty',
  'tooLarge',
  'notUtf8',
  'notJson',
  'notReport',
  'byteOrderMark',
  'carriageReturns',
  'notOneObject',
];

export function scanFileProblem(bytes, isReport) {
  if (bytes.byteLength === 0) return 'empty';
  if (bytes.byteLength > MAX_SCAN_BYTES) return 'tooLarge';
  const byteOrderMark = bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf;
  let text;
  try {
    // The decoder drops a leading byte order mark, so that a re-saved report is still seen
    // as one.
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return 'notUtf8';
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return 'notJson';
  }
  if (!isReport(value)) return 'notReport';
  if (byteOrderMark) return 'byteOrderMark';
  if (bytes.includes(0x0d)) return 'carriageReturns';
  let last = bytes.byteLength - 1;
  if (bytes[last] === 0x0a && last > 0) last -= 1;
  if (bytes[0] !== 0x7b || bytes[last] !== 0x7d) return 'notOneObject';
  return null;
}

// The agent's payload around the file's bytes, byte for byte.
export function submissionPayload(caseId, token, scanBytes) {
  const encoder = new TextEncoder();
  const head = encoder.encode(
    `{"action":"case_submit","case_id":"${caseId}","access_token":"${token}",` +
      '"consent":true,"scan":',
  );
  const payload = new Uint8Array(head.byteLength + scanBytes.byteLength + 1);
  payload.set(head, 0);
  payload.set(scanBytes, head.byteLength);
  payload[payload.byteLength - 1] = 0x7d;
  return payload;
}
