// Reading a report file: size bound, UTF-8 text, JSON, then the schema. Anything else than a
// report gets one message saying what it is and what to do, and nothing of the file is shown.

import { checkReport } from './validate.js';
import { t } from './i18n.js';
import { formatNumber } from './format.js';

// The agent's lists all have caps, so a real report is a few tens of kilobytes; 5 MB leaves
// a wide margin and keeps a stray large file from freezing the page.
export const MAX_REPORT_BYTES = 5 * 1024 * 1024;

// {ok: true, name, report} or {ok: false, name, message, detail}: the message is the one
// reason, in words, with what to do; the detail, for a file that is JSON but not a report, is
// where it departs from the report's schema, for whoever wants to know.
export function parseReport(name, bytes, validateScan) {
  const refuse = (key, params = {}, detail = null) => ({
    ok: false,
    name,
    message: t(key, { name, ...params }),
    detail,
  });
  if (bytes.byteLength > MAX_REPORT_BYTES) {
    return refuse('load.tooLarge', {
      size: formatNumber(bytes.byteLength),
      limit: formatNumber(MAX_REPORT_BYTES),
    });
  }
  let text;
  try {
    // A byte order mark, which some editors add, is dropped by the decoder.
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return refuse('load.notUtf8');
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return refuse('load.notJson');
  }
  const checked = checkReport(value, validateScan);
  if (!checked.ok)
    return refuse(
      'load.notReport',
      {},
      t('load.schema', { problems: checked.problems.join('; ') }),
    );
  return { ok: true, name, report: value };
}

// A report that came as text (from the service), read as its UTF-8 bytes would be.
export function parseReportText(name, text, validateScan) {
  return parseReport(name, new TextEncoder().encode(text), validateScan);
}

// The bytes of a File from the picker or a drop, to give to parseReport; the size is
// checked before anything is read (a file over the limit gives only its size).
export async function readReportFile(file) {
  if (file.size > MAX_REPORT_BYTES) return { byteLength: file.size };
  return new Uint8Array(await file.arrayBuffer());
}
