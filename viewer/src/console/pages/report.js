// One report of a case, in findings and details, with its download.

import validateScan from 'scan-validator';
import { renderMessages, renderReport } from '../../render.js';
import { t } from '../../i18n.js';
import { downloadName, routeHash } from '../state.js';
import { append, el } from '../../dom.js';
import { downloadLink, failure, link, pageTitle } from '../ui.js';
import { parseReportText } from '../../load.js';

// A report of the case read and checked: {ok, report} or {ok: false, message}.
export async function loadReport(context, caseId, scanId) {
  const result = await context.api.reportText(caseId, scanId);
  if (!result.ok) return { ok: false, message: failure(result) };
  return parseReportText(downloadName(scanId), result.data, validateScan);
}

export function reportPage(context, route) {
  const body = el('div');
  body.append(el('p', 'empty', t('console.loading')));
  (async () => {
    const loaded = await loadReport(context, route.id, route.scanId);
    if (!context.current()) return;
    const nodes = loaded.ok
      ? [renderReport(loaded.report, { titled: false })]
      : [renderMessages([loaded])];
    body.replaceChildren(
      append(el('p', 'actions'), downloadLink(route.id, route.scanId)),
      ...nodes,
    );
  })();
  return [
    pageTitle(t('console.report.title', { id: route.scanId })),
    append(
      el('p', 'actions'),
      link(routeHash({ page: 'case', id: route.id }), t('console.backToCase', { id: route.id })),
    ),
    body,
  ];
}
