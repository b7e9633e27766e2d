// Changing one's own password.

import { t } from '../../i18n.js';
import { append, box, el } from '../../dom.js';
import { failure, field, pageTitle } from '../ui.js';

export function passwordPage(context) {
  const form = el('form', 'stack');
  const current = field('console.password.current', {
    type: 'password',
    autocomplete: 'current-password',
    required: true,
  });
  const next = field('console.password.new', {
    type: 'password',
    autocomplete: 'new-password',
    required: true,
  });
  const again = field('console.password.again', {
    type: 'password',
    autocomplete: 'new-password',
    required: true,
  });
  const submit = el('button', 'primary', t('console.password.submit'));
  submit.type = 'submit';
  const status = el('div', 'form-status');
  append(form, current.row, next.row, again.row, submit, status);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (next.input.value !== again.input.value) {
      status.replaceChildren(box(t('console.password.mismatch'), 'alert'));
      again.input.focus();
      return;
    }
    submit.disabled = true;
    status.replaceChildren();
    const result = await context.api.changePassword(current.input.value, next.input.value);
    submit.disabled = false;
    for (const input of [current.input, next.input, again.input]) input.value = '';
    if (result.ok) status.replaceChildren(box(t('console.password.changed'), 'status'));
    else if (result.status === 403)
      status.replaceChildren(box(t('console.password.wrongCurrent'), 'alert'));
    else if (result.status === 400)
      status.replaceChildren(
        box(
          result.error
            ? t('console.password.refusedWhy', { error: result.error })
            : t('console.password.refused'),
          'alert',
        ),
      );
    else status.replaceChildren(box(failure(result), 'alert'));
  });
  return [pageTitle(t('console.password.title')), form];
}
