// Two reports of a case compared, the earlier scan first.

import { renderMessages, renderPair } from '../../render.js';
import { t } from '../../i18n.js';
import { routeHash } from '../state.js';
import { append, el } from '../../dom.js';
import { link, pageTitle } from '../ui.js';
import { loadReport } from './report.js';

export function comparePage(context, route) {
  const body = el('div');
  body.append(el('p', 'empty', t('console.loading')));
  (async () => {
    const loaded = await Promise.all(
      route.scanIds.map((scanId) => loadReport(context, route.id, scanId)),
    );
    if (!context.current()) return;
    const refused = loaded.filter((result) => !result.ok);
    body.replaceChildren(
      ...(refused.length
        ? [renderMessages(refused)]
        : renderPair(loaded[0].report, loaded[1].report)),
    );
  })();
  return [
    pageTitle(t('console.compare.title', { id: route.id })),
    append(
      el('p', 'actions'),
      link(routeHash({ page: 'case', id: route.id }), t('console.backToCase', { id: route.id })),
    ),
    body,
  ];
}
