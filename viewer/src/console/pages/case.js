// A case: its facts, its reports in the order received (new ones shown while the case can take
// them), two chosen compared, close and delete behind a confirmation, and the result for the
// customer.

import { coded, identifier } from '../../render.js';
import { formatMoment } from '../../time.js';
import { TABLES, language, t } from '../../i18n.js';
import {
  POLL_INTERVAL_MS,
  caseStatus,
  comparePair,
  newReports,
  reportsInOrder,
  routeHash,
} from '../state.js';
import { append, box, el, table } from '../../dom.js';
import { button, confirmDialog, copyText, downloadLink, failure, link, pageTitle } from '../ui.js';
import { resultEditor } from './case_result.js';

// The case's note, state and times; what the code does only while it can (a closed case's
// code works no more, and an expired one's says since when).
function caseFacts(entry) {
  const list = el('dl', 'values');
  const add = (key, value) => append(list, el('dt', '', t(key)), el('dd', '', value));
  const status = caseStatus(entry);
  add('console.case.note', entry.note || '—');
  add('console.case.stateLabel', t(`console.case.state.${status}`));
  add('console.case.created', formatMoment(entry.created_at));
  if (entry.closed_at) add('console.case.closed', formatMoment(entry.closed_at));
  if (status === 'open' && entry.expires_at)
    add('console.case.expires', formatMoment(entry.expires_at));
  if (status === 'expired') add('console.case.expiredOn', formatMoment(entry.expires_at));
  return list;
}

function noReportsText(entry) {
  const status = caseStatus(entry);
  if (status === 'closed') return t('console.case.noReportsClosed');
  if (status === 'expired') return t('console.case.noReportsExpired');
  return t('console.case.noReports');
}

function refusalText(reason) {
  const key = `console.refusal.${reason}`;
  return reason && key in TABLES[language()] ? t(key) : reason || '—';
}

// A scan id shortened to its prefix and its last characters (enough to tell a case's reports
// apart), the whole id in its title and a button that copies it.
export function shortScanId(scanId) {
  const text = String(scanId);
  return text.length > 16 ? `${text.slice(0, 4)}…${text.slice(-8)}` : text;
}

function scanIdCell(context, scanId) {
  const shown = identifier(shortScanId(scanId));
  shown.title = scanId;
  const copy = button('console.copy', {}, 'copy-id');
  copy.setAttribute('aria-label', t('console.case.copyScanId', { id: scanId }));
  copy.addEventListener('click', async () => {
    const copied = await copyText(scanId, shown);
    context.live(copied ? t('console.copied') : t('console.copySelected'));
  });
  return append(el('span', 'scan-id'), shown, ' ', copy);
}

function reportRows(context, entry, chosen, onChoose) {
  return reportsInOrder(entry.reports).map((report) => {
    const pick = el('input');
    pick.type = 'checkbox';
    pick.value = report.scan_id;
    pick.checked = chosen.has(report.scan_id);
    pick.disabled = !report.valid;
    pick.setAttribute('aria-label', t('console.case.choose', { id: report.scan_id }));
    pick.addEventListener('change', () => onChoose(report.scan_id, pick.checked));
    const actions = el('span', 'row-actions');
    if (report.valid)
      append(
        actions,
        link(
          routeHash({ page: 'report', id: entry.id, scanId: report.scan_id }),
          t('console.case.open'),
          'open',
        ),
      );
    else
      append(
        actions,
        el(
          'span',
          'refused-tag',
          t('console.case.refused', { reason: refusalText(report.refusal) }),
        ),
      );
    append(actions, downloadLink(entry.id, report.scan_id));
    return [
      pick,
      scanIdCell(context, report.scan_id),
      el('span', 'moment', formatMoment(report.received_at)),
      el('span', 'moment', formatMoment(report.scan_time)),
      report.machine || '—',
      report.os || '—',
      report.scan_status ? coded('scan_status', report.scan_status) : '—',
      actions,
    ];
  });
}

// Close (while the case is open) and delete, each behind a confirmation that names the case;
// a refusal is said above the case.
function caseActions(context, entry, body) {
  const actions = el('div', 'actions');
  if (entry.state === 'open') {
    const close = button('console.case.close', {});
    close.addEventListener('click', async () => {
      const confirmed = await confirmDialog(
        t('console.case.closeTitle', { id: entry.id }),
        t('console.case.closeBody', { id: entry.id, note: entry.note || '—' }),
        t('console.case.closeConfirm', { id: entry.id }),
      );
      if (!confirmed) return;
      const result = await context.api.closeCase(entry.id);
      if (result.ok) {
        context.live(t('console.case.closedNews', { id: entry.id }));
        context.redraw();
      } else body.prepend(box(failure(result), 'alert'));
    });
    actions.append(close);
  }
  const remove = button('console.case.delete', {}, 'danger');
  remove.addEventListener('click', async () => {
    const confirmed = await confirmDialog(
      t('console.case.deleteTitle', { id: entry.id }),
      t('console.case.deleteBody', { id: entry.id, note: entry.note || '—' }),
      t('console.case.deleteConfirm', { id: entry.id }),
    );
    if (!confirmed) return;
    const result = await context.api.deleteCase(entry.id);
    if (result.ok) {
      context.live(t('console.case.deletedNews', { id: entry.id }));
      context.navigate({ page: 'cases', state: 'open', q: '' });
    } else body.prepend(box(failure(result), 'alert'));
  });
  actions.append(remove);
  return actions;
}

export function casePage(context, route) {
  const body = el('div', 'case');
  body.append(el('p', 'empty', t('console.loading')));
  const chosen = new Set();
  let entry = null;
  let editor = null;
  let reportsTable = el('div');
  const compare = button('console.case.compare', {}, 'primary');
  compare.disabled = true;
  const compareHint = el('span', 'hint', t('console.case.compareHint'));

  const drawReports = () => {
    const headers = [
      'choose',
      'scan',
      'received',
      'scanTime',
      'machine',
      'os',
      'status',
      'actions',
    ].map((key) => t(`console.case.column.${key}`));
    const onChoose = (scanId, on) => {
      if (on) chosen.add(scanId);
      else chosen.delete(scanId);
      compare.disabled = chosen.size !== 2;
    };
    const next = entry.reports.length
      ? table(
          t('console.case.reports'),
          headers,
          reportRows(context, entry, chosen, onChoose),
          'reports',
        )
      : el('p', 'empty', noReportsText(entry));
    reportsTable.replaceWith(next);
    reportsTable = next;
    compare.disabled = chosen.size !== 2;
  };

  compare.addEventListener('click', () => {
    const pair = comparePair(entry.reports, [...chosen]);
    if (pair) context.navigate({ page: 'compare', id: entry.id, scanIds: pair });
  });

  const draw = () => {
    const actions = caseActions(context, entry, body);
    if (!editor) editor = resultEditor(context, entry.id, entry.result);
    body.replaceChildren(
      caseFacts(entry),
      actions,
      el('h3', '', t('console.case.reports')),
      reportsTable,
      append(el('div', 'actions'), compare, compareHint),
      editor,
    );
    drawReports();
  };

  (async () => {
    const result = await context.api.getCase(route.id);
    if (!context.current()) return;
    if (!result.ok) {
      body.replaceChildren(box(failure(result), 'alert'));
      return;
    }
    entry = result.data;
    draw();
    // New reports show without a reload: the case is asked for again while the page is open
    // and the case can still receive reports.
    const poll = async () => {
      if (!context.current()) return;
      const again = await context.api.getCase(route.id);
      if (!context.current()) return;
      if (again.ok) {
        const added = newReports(entry.reports, again.data.reports);
        const statusChanged = caseStatus(again.data) !== caseStatus(entry);
        entry = again.data;
        if (added.length) {
          drawReports();
          context.live(
            t('console.case.newReports', {
              count: added.length,
              id: added[added.length - 1].scan_id,
            }),
          );
        }
        if (statusChanged) draw();
      }
      if (caseStatus(entry) === 'open') context.later(poll, POLL_INTERVAL_MS);
    };
    if (caseStatus(entry) === 'open') context.later(poll, POLL_INTERVAL_MS);
  })();
  return [
    pageTitle(t('console.case.title', { id: route.id })),
    append(
      el('p', 'actions'),
      link(routeHash({ page: 'cases', state: 'open', q: '' }), t('console.back')),
    ),
    body,
  ];
}
