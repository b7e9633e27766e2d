// The cases, filtered by state and text, each with its last report's time, the status of its
// last scan and the most severe finding of its last report.

import validateScan from 'scan-validator';
import { coded } from '../../render.js';
import { formatNumber } from '../../format.js';
import { formatMoment } from '../../time.js';
import { t } from '../../i18n.js';
import { CASE_STATES, caseStatus, downloadName, mostSevereFinding, routeHash } from '../state.js';
import { append, box, el, table } from '../../dom.js';
import { failure, field, link, pageTitle, selectField } from '../ui.js';
import { parseReportText } from '../../load.js';

const reportKey = (caseId, scanId) => `${caseId}/${scanId}`;

// The last report of each listed case, by case id, to show its most severe finding. The reports
// not read before (context.worstByReport keeps those read) come in one request for the whole
// list. The finding is worded when it is shown, so that it follows a change of language.
async function worstFindings(context, route, cases) {
  const listed = cases.filter((entry) => entry.last_report);
  if (
    listed.some(
      (entry) => !context.worstByReport.has(reportKey(entry.id, entry.last_report.scan_id)),
    )
  ) {
    const result = await context.api.latestReports({ state: route.state, q: route.q });
    for (const report of (result.ok && result.data && result.data.reports) || []) {
      const parsed = parseReportText(downloadName(report.scan_id), report.text, validateScan);
      context.worstByReport.set(
        reportKey(report.case_id, report.scan_id),
        parsed.ok ? { report: parsed.report } : { refused: true },
      );
    }
  }
  return new Map(
    listed.map((entry) => [
      entry.id,
      context.worstByReport.get(reportKey(entry.id, entry.last_report.scan_id)) || { error: true },
    ]),
  );
}

// The cell's text and, for a finding, its severity (the cell's class).
function worstText(worst) {
  if (worst.error) return { text: t('console.cases.worstUnread') };
  if (worst.refused) return { text: t('console.report.refused') };
  const finding = mostSevereFinding(worst.report);
  if (!finding) return { text: t('console.cases.noFindings') };
  return {
    text: t('console.cases.worst', {
      severity: t(`severity.${finding.severity}`),
      text: finding.text,
    }),
    severity: finding.severity,
  };
}

// A case's state, and a mark when it has reports but no published result for the customer.
function stateCell(entry) {
  const cell = el('span', 'state', t(`console.case.state.${caseStatus(entry)}`));
  if (entry.needs_result)
    append(cell, ' ', el('span', 'needs-result', t('console.cases.needsResult')));
  return cell;
}

export function casesPage(context, route) {
  const filter = el('form', 'filters');
  filter.setAttribute('role', 'search');
  const state = selectField(
    'console.cases.state',
    CASE_STATES.map((value) => [value, `console.cases.state.${value}`]),
    route.state,
  );
  const search = field('console.cases.search', { type: 'search', name: 'q', value: route.q });
  const apply = el('button', '', t('console.cases.filter'));
  apply.type = 'submit';
  append(filter, state.row, search.row, apply);
  filter.addEventListener('submit', (event) => {
    event.preventDefault();
    context.navigate({ page: 'cases', state: state.input.value, q: search.input.value.trim() });
  });
  const list = el('div', 'case-list');
  list.append(el('p', 'empty', t('console.loading')));
  (async () => {
    const result = await context.api.listCases({ state: route.state, q: route.q });
    if (!context.current()) return;
    if (!result.ok) {
      list.replaceChildren(box(failure(result), 'alert'));
      return;
    }
    const cases = (result.data && result.data.cases) || [];
    if (cases.length === 0) {
      list.replaceChildren(el('p', 'empty', t('console.cases.none')));
      return;
    }
    const worstCells = new Map();
    const rows = cases.map((entry) => {
      const worst = el('span', 'worst', entry.last_report ? t('console.loading') : '—');
      worstCells.set(entry.id, worst);
      return [
        link(routeHash({ page: 'case', id: entry.id }), entry.id, 'case-link id'),
        entry.note || '—',
        stateCell(entry),
        formatMoment(entry.created_at),
        formatNumber(entry.report_count),
        entry.last_report ? formatMoment(entry.last_report.received_at) : '—',
        entry.last_report ? coded('scan_status', entry.last_report.scan_status) : '—',
        worst,
      ];
    });
    const headers = [
      'case',
      'note',
      'state',
      'created',
      'reports',
      'lastReport',
      'scanStatus',
      'worst',
    ].map((key) => t(`console.cases.column.${key}`));
    list.replaceChildren(table(t('console.cases.title'), headers, rows, 'cases'));
    const found = await worstFindings(context, route, cases);
    if (!context.current()) return;
    for (const [caseId, worst] of found) {
      const cell = worstCells.get(caseId);
      const { text, severity } = worstText(worst);
      cell.textContent = text;
      if (severity) cell.classList.add(severity);
    }
  })();
  return [
    pageTitle(t('console.cases.title')),
    append(el('p', 'actions'), link(routeHash({ page: 'new' }), t('console.nav.new'), 'button')),
    filter,
    list,
  ];
}
