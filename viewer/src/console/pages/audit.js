// The audit (administrators): newest first, filtered by text and by a kind picked from the
// list, older events on request, everything in words.

import serviceCodes from 'service-codes';
import { identifier } from '../../render.js';
import { formatMoment } from '../../time.js';
import { language, t } from '../../i18n.js';
import { auditAccountText, auditAddressText, auditDetailText, auditKindText } from '../audit.js';
import { append, box, el, table } from '../../dom.js';
import { button, failure, field, pageTitle } from '../ui.js';

// An event's detail in words, with the identifier it names (a scan's, an account's) kept whole.
function auditDetailNode(event) {
  const text = auditDetailText(event.kind, event.detail, event.case_id);
  const value = String(event.detail || '')
    .split(':')
    .slice(1)
    .join(':');
  const at = value ? text.indexOf(value) : -1;
  if (at < 0) return el('span', '', text);
  return append(el('span'), text.slice(0, at), identifier(value), text.slice(at + value.length));
}

export function auditPage(context, route) {
  const filter = el('form', 'filters');
  filter.setAttribute('role', 'search');
  const search = field('console.audit.search', { type: 'search', value: route.q });
  // The kinds the service writes, in words; a kind in the address that is not one of them
  // (a link from an older service) stays choosable.
  const kinds =
    serviceCodes.auditKinds.includes(route.kind) || !route.kind
      ? serviceCodes.auditKinds
      : [...serviceCodes.auditKinds, route.kind];
  const kind = field('console.audit.kind', {}, 'select');
  const all = el('option', '', t('console.audit.allKinds'));
  all.value = '';
  kind.input.appendChild(all);
  for (const value of [...kinds].sort((a, b) =>
    auditKindText(a).localeCompare(auditKindText(b), language()),
  )) {
    const option = el('option', '', auditKindText(value));
    option.value = value;
    kind.input.appendChild(option);
  }
  kind.input.value = route.kind;
  const apply = el('button', '', t('console.cases.filter'));
  apply.type = 'submit';
  append(filter, search.row, kind.row, apply);
  filter.addEventListener('submit', (event) => {
    event.preventDefault();
    context.navigate({
      page: 'audit',
      q: search.input.value.trim(),
      kind: kind.input.value.trim(),
    });
  });
  const list = el('div');
  const events = [];
  const more = button('console.audit.older');
  const draw = () => {
    if (events.length === 0) {
      list.replaceChildren(el('p', 'empty', t('console.audit.none')));
      return;
    }
    const headers = ['time', 'account', 'address', 'kind', 'case', 'detail'].map((key) =>
      t(`console.audit.column.${key}`),
    );
    const rows = events.map((event) => {
      const what = el('span', '', auditKindText(event.kind));
      what.title = event.kind;
      const detail = auditDetailNode(event);
      if (event.detail) detail.title = event.detail;
      return [
        formatMoment(event.time),
        auditAccountText(event.account),
        identifier(auditAddressText(event.address)),
        what,
        event.case_id ? identifier(event.case_id) : '—',
        detail,
      ];
    });
    list.replaceChildren(table(t('console.audit.title'), headers, rows, 'audit'), more);
  };
  const load = async (before) => {
    const result = await context.api.audit({ q: route.q, kind: route.kind, before });
    if (!context.current()) return;
    if (!result.ok) {
      list.replaceChildren(box(failure(result), 'alert'));
      return;
    }
    const got = (result.data && result.data.events) || [];
    events.push(...got);
    more.hidden = got.length === 0;
    draw();
  };
  more.addEventListener('click', () => load(events.length ? events[events.length - 1].id : ''));
  list.append(el('p', 'empty', t('console.loading')));
  load('');
  return [pageTitle(t('console.audit.title')), filter, list];
}
