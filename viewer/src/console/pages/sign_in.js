// The sign-in page: a failed sign-in says why; a session that ended says so above the form
// (and, when text was being written, that it is kept for the same account).

import { t } from '../../i18n.js';
import { append, box, el } from '../../dom.js';
import { failure, field, pageTitle } from '../ui.js';

export function signInPage(context, route, notice) {
  const form = el('form', 'stack');
  form.noValidate = false;
  const name = field('console.signIn.name', {
    autocomplete: 'username',
    required: true,
    name: 'name',
  });
  const password = field('console.signIn.password', {
    type: 'password',
    autocomplete: 'current-password',
    required: true,
    name: 'password',
  });
  // After a session ended with text kept, the account it belongs to.
  name.input.value = context.keptAccount();
  const submit = el('button', 'primary', t('console.signIn.submit'));
  submit.type = 'submit';
  const status = el('div', 'form-status');
  append(form, name.row, password.row, submit, status);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    status.replaceChildren();
    const result = await context.api.signIn(name.input.value, password.input.value);
    submit.disabled = false;
    if (result.ok) {
      password.input.value = '';
      context.signedIn(result.data);
      return;
    }
    const text = result.status === 401 ? t('console.signIn.wrong') : failure(result);
    status.replaceChildren(box(text, 'alert'));
    password.input.value = '';
    password.input.focus();
  });
  const nodes = [pageTitle(t('console.signIn.title'))];
  if (notice) nodes.push(box(notice, 'alert'));
  nodes.push(form);
  return nodes;
}
