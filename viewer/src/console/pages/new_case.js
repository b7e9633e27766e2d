// A new case: its code shown once, with the customer's text in either language and the one
// button that copies it.

import serviceCodes from 'service-codes';
import { formatNumber } from '../../format.js';
import { LANGUAGE_NAMES, language, t } from '../../i18n.js';
import { routeHash } from '../state.js';
import { append, box, el } from '../../dom.js';
import { button, copyText, failure, field, link, pageTitle } from '../ui.js';

// A text with a button that copies it. `text` is a function, so that the block can show
// another text later (the customer's text in another language).
function copyBlock(labelKey, text, className) {
  const block = el('div', `copy-block ${className}`);
  const title = el('h3', '', t(labelKey));
  const value = el(className === 'code' ? 'code' : 'pre', 'copy-value', text());
  value.tabIndex = 0;
  const copy = button('console.copy', {}, 'copy');
  copy.setAttribute('aria-label', t('console.copyWhat', { what: t(labelKey) }));
  const done = el('span', 'copy-status');
  done.setAttribute('role', 'status');
  copy.addEventListener('click', async () => {
    const copied = await copyText(text(), value);
    done.textContent = copied ? t('console.copied') : t('console.copySelected');
  });
  append(block, title, value, append(el('div', 'actions'), copy, done));
  return { block, value, title };
}

// The new case's code and the customer's text are kept only in this page and the console's
// memory (so that a change of language draws them again): never in the address, the history
// or the browser's storage. Leaving the page or reloading it loses them, which the page says
// before the case is made.
export function newCasePage(context) {
  const made = context.created();
  if (made)
    return [pageTitle(t('console.new.title')), append(el('div', 'outcome'), ...createdNodes(made))];
  const form = el('form', 'stack');
  const note = field('console.new.note', { name: 'note', rows: 3, maxlength: 500 }, 'textarea');
  const days = field('console.new.days', {
    type: 'number',
    name: 'expires_days',
    min: 1,
    max: serviceCodes.maxExpiresDays,
    value: serviceCodes.defaultExpiresDays,
    required: true,
  });
  for (const input of [note.input, days.input]) {
    const kept = context.keptText(input.name);
    if (kept !== null) input.value = kept;
  }
  days.row.querySelector('label').textContent = t('console.new.days', {
    max: formatNumber(serviceCodes.maxExpiresDays),
  });
  const submit = el('button', 'primary', t('console.new.submit'));
  submit.type = 'submit';
  const outcome = el('div', 'outcome');
  append(form, note.row, days.row, el('p', 'notice-text', t('console.new.before')), submit);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    const result = await context.api.createCase(note.input.value, Number(days.input.value));
    submit.disabled = false;
    if (!context.current()) return;
    if (!result.ok) {
      outcome.replaceChildren(box(failure(result), 'alert'));
      return;
    }
    context.keepCreated(result.data);
    form.remove();
    outcome.replaceChildren(...createdNodes(result.data));
    outcome.querySelector('.copy-all').focus();
  });
  return [pageTitle(t('console.new.title')), form, outcome];
}

// What the page shows once the case is made: its code on a line of its own, the customer's
// text in either language and the buttons that copy them.
function createdNodes(created) {
  const texts = {
    es: created.customer_text,
    en: created.customer_text_en || created.customer_text,
  };
  let textLanguage = texts[language()] ? language() : 'es';
  const code = copyBlock('console.new.code', () => created.code, 'code');
  const customer = copyBlock('console.new.customerText', () => texts[textLanguage], 'customer');
  customer.value.lang = textLanguage;
  const chooser = field('console.new.textLanguage', {}, 'select');
  for (const [value, name] of Object.entries(LANGUAGE_NAMES)) {
    const option = el('option', '', name);
    option.value = value;
    option.lang = value;
    chooser.input.appendChild(option);
  }
  chooser.input.value = textLanguage;
  chooser.input.addEventListener('change', () => {
    textLanguage = chooser.input.value;
    customer.value.textContent = texts[textLanguage];
    customer.value.lang = textLanguage;
  });
  customer.title.after(chooser.row);
  // One action for what the customer needs: the text holds the code.
  const copyAll = button('console.new.copyAll', {}, 'primary copy-all');
  const copiedAll = el('span', 'copy-status');
  copiedAll.setAttribute('role', 'status');
  copyAll.addEventListener('click', async () => {
    const copied = await copyText(texts[textLanguage], customer.value);
    copiedAll.textContent = copied ? t('console.copied') : t('console.copySelected');
  });
  return [
    box(t('console.new.created', { id: created.id }), 'status'),
    el('p', 'warning-text', t('console.new.once')),
    append(el('div', 'actions'), copyAll, copiedAll),
    code.block,
    customer.block,
    append(
      el('p', 'actions'),
      link(routeHash({ page: 'case', id: created.id }), t('console.new.open')),
      link(routeHash({ page: 'cases', state: 'open', q: '' }), t('console.back')),
    ),
  ];
}
