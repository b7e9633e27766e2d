// Small builders of the console's forms and messages. Like the viewer, every text reaches
// the page through textContent; nothing is parsed as markup.

import { append, el } from '../dom.js';
import { TABLES, language, t } from '../i18n.js';
import { downloadPath } from './api.js';
import { downloadName } from './state.js';

let fieldCount = 0;

// The page's title, which the controller focuses once the page is drawn.
export function pageTitle(text) {
  const node = el('h2', 'page-title', text);
  node.tabIndex = -1;
  return node;
}

// A link that downloads a report of a case as <scan id>.json.
export function downloadLink(caseId, scanId) {
  const node = link(downloadPath(caseId, scanId), t('console.download'), 'download');
  node.setAttribute('download', downloadName(scanId));
  node.setAttribute('aria-label', t('console.downloadNamed', { file: downloadName(scanId) }));
  return node;
}

// A labelled input: {row, input}. `attributes` are set on the input (type, name, required...).
export function field(labelKey, attributes = {}, tag = 'input') {
  fieldCount += 1;
  const id = `field-${fieldCount}`;
  const row = el('div', 'field');
  const label = el('label', '', t(labelKey));
  label.htmlFor = id;
  const input = el(tag);
  input.id = id;
  for (const [name, value] of Object.entries(attributes)) {
    if (value === true) input.setAttribute(name, '');
    else if (value !== false && value !== undefined) input.setAttribute(name, String(value));
  }
  append(row, label, input);
  return { row, input };
}

export function selectField(labelKey, options, value) {
  const { row, input } = field(labelKey, {}, 'select');
  for (const [optionValue, textKey] of options) {
    const option = el('option', '', t(textKey));
    option.value = optionValue;
    input.appendChild(option);
  }
  input.value = value;
  return { row, input };
}

export function button(textKey, params = {}, className = '') {
  const node = el('button', className, t(textKey, params));
  node.type = 'button';
  return node;
}

export function link(href, text, className = '') {
  const node = el('a', className, text);
  node.href = href;
  return node;
}

// The service's error code in words, or the code where the pages have none for it.
export function apiErrorText(code) {
  const key = `console.apiError.${code}`;
  return key in TABLES[language()] ? t(key) : String(code);
}

// The text of a failed call.
export function failure(result) {
  if (result.status === 0) return t('console.error.unreachable');
  if (result.status === 403) return t('console.error.forbidden');
  if (result.status === 404) return t('console.error.notFound');
  if (result.status === 429)
    return result.retryAfter
      ? t('console.error.slowDownFor', { seconds: result.retryAfter, count: result.retryAfter })
      : t('console.error.slowDown');
  return result.error
    ? t('console.error.refusedWhy', { status: result.status, error: apiErrorText(result.error) })
    : t('console.error.refused', { status: result.status });
}

// Copies a text to the clipboard; falls back to selecting the element's text so the person
// can copy it with the keyboard. Resolves to whether the clipboard took it.
export async function copyText(text, element) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const range = document.createRange();
    range.selectNodeContents(element);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    return false;
  }
}

let dialogCount = 0;

// A modal confirmation (a <dialog>): resolves to true when the person confirms.
export function confirmDialog(titleText, bodyText, confirmText) {
  dialogCount += 1;
  const opener = document.activeElement;
  return new Promise((resolve) => {
    const dialog = el('dialog', 'confirm');
    const heading = el('h2', '', titleText);
    heading.id = `dialog-title-${dialogCount}`;
    dialog.setAttribute('aria-labelledby', heading.id);
    const yes = el('button', 'danger', confirmText);
    yes.type = 'button';
    const no = el('button', '', t('console.cancel'));
    no.type = 'button';
    const finish = (answer) => {
      dialog.close();
      dialog.remove();
      // Back where the person was, unless the answer takes them elsewhere.
      if (opener && opener.isConnected) opener.focus();
      resolve(answer);
    };
    yes.addEventListener('click', () => finish(true));
    no.addEventListener('click', () => finish(false));
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      finish(false);
    });
    append(dialog, heading, el('p', '', bodyText), append(el('div', 'actions'), no, yes));
    document.body.appendChild(dialog);
    dialog.showModal();
    no.focus();
  });
}
