// Reading a report file: size bound, UTF-8 text, JSON, then the schema. Anything else than a
// report gets one message saying what is wrong and where, and nothing of the file is shown.

import { checkReport } from './validate.js';
import { t } from './i18n.js';
import { formatNumber } from './format.js';

// The agent's lists all have caps, so a real report is a few tens of kilobytes; 5 MB leaves
// a wide margin and keeps a stray large file from freezing the page.
export const MAX_REPORT_BYTES = 5 * 1024 * 1024;

// {ok: true, name, report} or {ok: false, name, message}.
export function parseReport(name, bytes, validateScan) {
  const refuse = (why) => ({ ok: false, name, message: t('load.refused', { name, why }) });
  if (bytes.byteLength > MAX_REPORT_BYTES) {
    return refuse(
      t('load.tooLarge', {
        size: formatNumber(bytes.byteLength),
        limit: formatNumber(MAX_REPORT_BYTES),
      }),
    );
  }
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return refuse(t('load.notUtf8'));
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    return refuse(t('load.notJson', { error: error.message }));
  }
  const checked = checkReport(value, validateScan);
  if (!checked.ok) {
    return refuse(t('load.notReport', { problems: checked.problems.join('; ') }));
  }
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
