// The accounts (administrators): each one's state, and disabling one behind a confirmation.

import { formatMoment } from '../../time.js';
import { t } from '../../i18n.js';
import { box, el, table } from '../../dom.js';
import { button, confirmDialog, failure, pageTitle } from '../ui.js';

export function usersPage(context) {
  const list = el('div');
  list.append(el('p', 'empty', t('console.loading')));
  const load = async () => {
    const result = await context.api.users();
    if (!context.current()) return;
    if (!result.ok) {
      list.replaceChildren(box(failure(result), 'alert'));
      return;
    }
    const users = (result.data && result.data.users) || [];
    const rows = users.map((user) => {
      let action = '';
      if (!user.disabled && user.name !== context.session().name) {
        action = button('console.users.disable', {}, 'danger');
        action.setAttribute('aria-label', t('console.users.disableNamed', { name: user.name }));
        action.addEventListener('click', async () => {
          const confirmed = await confirmDialog(
            t('console.users.disableTitle', { name: user.name }),
            t('console.users.disableBody', { name: user.name }),
            t('console.users.disableConfirm', { name: user.name }),
          );
          if (!confirmed) return;
          const done = await context.api.disableUser(user.name);
          if (done.ok) {
            context.live(t('console.users.disabledNews', { name: user.name }));
            load();
          } else list.prepend(box(failure(done), 'alert'));
        });
      }
      return [
        user.name,
        user.admin ? t('value.yes') : t('value.no'),
        user.disabled ? t('console.users.disabled') : t('console.users.active'),
        formatMoment(user.created_at),
        action,
      ];
    });
    const headers = ['name', 'admin', 'state', 'created', 'actions'].map((key) =>
      t(`console.users.column.${key}`),
    );
    list.replaceChildren(table(t('console.users.title'), headers, rows, 'users'));
  };
  load();
  return [pageTitle(t('console.users.title')), list];
}
