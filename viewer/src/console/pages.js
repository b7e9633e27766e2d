// The console's pages. Each one is a function (context, route) that fills the page's main
// element; a page that waits for the service checks `context.current()` afterwards, so an
// answer that comes after the person has moved on is dropped.

import validateScan from 'scan-validator';
import serviceCodes from 'service-codes';
import { parseReport } from '../load.js';
import { coded, identifier, renderMessages, renderPair, renderReport } from '../render.js';
import { formatMoment, formatNumber } from '../format.js';
import { LANGUAGE_NAMES, TABLES, language, t } from '../i18n.js';
import { downloadPath } from './api.js';
import { auditAccountText, auditAddressText, auditDetailText, auditKindText } from './audit.js';
import {
  CASE_STATES,
  POLL_INTERVAL_MS,
  RESULT_MAX_CHARACTERS,
  caseStatus,
  resultActions,
  resultLength,
  comparePair,
  downloadName,
  mostSevereFinding,
  newReports,
  reportsInOrder,
  routeHash,
} from './state.js';
import { append, box, el, table } from '../dom.js';
import { button, confirmDialog, copyText, failure, field, link, selectField } from './ui.js';

const bytesOf = (text) => new TextEncoder().encode(text);

function heading(text) {
  const node = el('h2', 'page-title', text);
  node.tabIndex = -1;
  return node;
}

function downloadLink(caseId, scanId) {
  const node = link(downloadPath(caseId, scanId), t('console.download'), 'download');
  node.setAttribute('download', downloadName(scanId));
  node.setAttribute('aria-label', t('console.downloadNamed', { file: downloadName(scanId) }));
  return node;
}

// Sign-in ------------------------------------------------------------------------------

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
  const nodes = [heading(t('console.signIn.title'))];
  if (notice) nodes.push(box(notice, 'alert'));
  nodes.push(form);
  return nodes;
}

// Case list ----------------------------------------------------------------------------

// Most severe findings of reports already read, by case and scan id: a stored report never
// changes, so it is read once.
const worstByReport = new Map();
const reportKey = (caseId, scanId) => `${caseId}/${scanId}`;

// The most severe finding of each listed case's last report, by case id. The reports not read
// before come in one request for the whole list.
async function worstFindings(context, route, cases) {
  const listed = cases.filter((entry) => entry.last_report);
  if (listed.some((entry) => !worstByReport.has(reportKey(entry.id, entry.last_report.scan_id)))) {
    const result = await context.api.latestReports({ state: route.state, q: route.q });
    for (const report of (result.ok && result.data && result.data.reports) || []) {
      const parsed = parseReport(downloadName(report.scan_id), bytesOf(report.text), validateScan);
      worstByReport.set(
        reportKey(report.case_id, report.scan_id),
        parsed.ok ? { finding: mostSevereFinding(parsed.report) } : { refused: true },
      );
    }
  }
  return new Map(
    listed.map((entry) => [
      entry.id,
      worstByReport.get(reportKey(entry.id, entry.last_report.scan_id)) || { error: true },
    ]),
  );
}

function worstText(worst) {
  if (worst.error) return t('console.cases.worstUnread');
  if (worst.refused) return t('console.report.refused');
  if (!worst.finding) return t('console.cases.noFindings');
  return t('console.cases.worst', {
    severity: t(`severity.${worst.finding.severity}`),
    text: worst.finding.text,
  });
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
      cell.textContent = worstText(worst);
      if (worst.finding) cell.classList.add(worst.finding.severity);
    }
  })();
  return [
    heading(t('console.cases.title')),
    append(el('p', 'actions'), link(routeHash({ page: 'new' }), t('console.nav.new'), 'button')),
    filter,
    list,
  ];
}

// New case -----------------------------------------------------------------------------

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

// The new case's code and the customer's text are kept only in this page's elements: never
// in the address, the history or the browser's storage. Leaving the page loses them, which
// the page says before the case is made.
export function newCasePage(context) {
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
    const created = result.data;
    const texts = {
      es: created.customer_text,
      en: created.customer_text_en || created.customer_text,
    };
    let textLanguage = texts[language()] ? language() : 'es';
    form.remove();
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
    outcome.replaceChildren(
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
    );
    copyAll.focus();
  });
  return [heading(t('console.new.title')), form, outcome];
}

// A case -------------------------------------------------------------------------------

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

// A time of the service: ISO 8601 text, or Unix seconds.
function momentText(value) {
  return typeof value === 'number'
    ? formatMoment(new Date(value * 1000).toISOString())
    : formatMoment(value);
}

// The result for the customer: the text kept as a draft, published (the customer's page
// shows it), withdrawn (the draft stays). The editor is made once per case page, so that a
// redraw of the case (its state changed) keeps what is being written.
function resultEditor(context, caseId, initial) {
  let result = initial || {};
  const section = el('section', 'result-editor');
  const heading = el('h3', '', t('console.result.heading'));
  heading.id = 'result-heading';
  section.setAttribute('aria-labelledby', heading.id);
  const publishedBox = el('div', 'published');
  const text = field(
    'console.result.text',
    { name: 'result', rows: 8, maxlength: RESULT_MAX_CHARACTERS },
    'textarea',
  );
  text.row.querySelector('label').textContent = t('console.result.text', {
    max: formatNumber(RESULT_MAX_CHARACTERS),
  });
  const count = el('p', 'hint');
  count.id = `${text.input.id}-count`;
  text.input.setAttribute('aria-describedby', count.id);
  text.input.value = typeof result.draft === 'string' ? result.draft : '';
  const draftInfo = el('p', 'hint');
  const save = button('console.result.save');
  const publish = button('console.result.publish', {}, 'primary');
  const withdraw = button('console.result.withdraw', {}, 'danger');
  const status = el('div', 'form-status');

  const update = () => {
    const allowed = resultActions(result, text.input.value);
    save.disabled = !allowed.save;
    publish.disabled = !allowed.publish;
    withdraw.disabled = false;
    withdraw.hidden = !allowed.withdraw;
    count.textContent = t('console.result.count', {
      count: formatNumber(resultLength(text.input.value)),
      max: formatNumber(RESULT_MAX_CHARACTERS),
    });
  };
  const show = () => {
    if (typeof result.published === 'string') {
      publishedBox.replaceChildren(
        el('p', '', t('console.result.published', { date: momentText(result.published_at) })),
        el('div', 'result-text', result.published),
      );
    } else publishedBox.replaceChildren(el('p', 'empty', t('console.result.notPublished')));
    if (typeof result.draft === 'string') {
      draftInfo.textContent = result.edited_by
        ? t('console.result.draftSaved', {
            date: momentText(result.draft_saved_at),
            name: result.edited_by,
          })
        : t('console.result.draftSavedAt', { date: momentText(result.draft_saved_at) });
    } else draftInfo.textContent = t('console.result.noDraft');
    update();
  };
  // Each action answers with the result as it is now.
  const act = async (work, news) => {
    status.replaceChildren();
    for (const control of [save, publish, withdraw]) control.disabled = true;
    const done = await work();
    if (done.ok && done.data && done.data.result) {
      result = done.data.result;
      show();
      context.live(t(news));
      status.replaceChildren(box(t(news), 'status'));
    } else {
      update();
      if (done.ok) context.redraw();
      else status.replaceChildren(box(failure(done), 'alert'));
    }
    return done.ok;
  };
  const saveText = () =>
    act(() => context.api.saveResult(caseId, text.input.value), 'console.result.savedNews');
  save.addEventListener('click', saveText);
  publish.addEventListener('click', async () => {
    // What is written is what is published: a changed text is saved as the draft first.
    if (resultActions(result, text.input.value).saveFirst && !(await saveText())) return;
    await act(() => context.api.publishResult(caseId), 'console.result.publishedNews');
  });
  withdraw.addEventListener('click', async () => {
    const confirmed = await confirmDialog(
      t('console.result.withdrawTitle', { id: caseId }),
      t('console.result.withdrawBody'),
      t('console.result.withdrawConfirm'),
    );
    if (confirmed)
      await act(() => context.api.withdrawResult(caseId), 'console.result.withdrawnNews');
  });
  text.input.addEventListener('input', update);
  append(
    section,
    heading,
    publishedBox,
    text.row,
    count,
    draftInfo,
    append(el('div', 'actions'), save, publish, withdraw),
    status,
  );
  show();
  return section;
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
      identifier(report.scan_id),
      formatMoment(report.received_at),
      formatMoment(report.scan_time),
      report.machine || '—',
      report.os || '—',
      report.scan_status ? coded('scan_status', report.scan_status) : '—',
      actions,
    ];
  });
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
    heading(t('console.case.title', { id: route.id })),
    append(
      el('p', 'actions'),
      link(routeHash({ page: 'cases', state: 'open', q: '' }), t('console.back')),
    ),
    body,
  ];
}

// One report, or two compared ----------------------------------------------------------

async function loadReport(context, caseId, scanId) {
  const result = await context.api.reportText(caseId, scanId);
  if (!result.ok) return { ok: false, message: failure(result) };
  return parseReport(downloadName(scanId), bytesOf(result.data), validateScan);
}

export function reportPage(context, route) {
  const body = el('div');
  body.append(el('p', 'empty', t('console.loading')));
  (async () => {
    const loaded = await loadReport(context, route.id, route.scanId);
    if (!context.current()) return;
    const nodes = loaded.ok
      ? [renderReport(loaded.report, { titled: false })]
      : [renderMessages([loaded.message])];
    body.replaceChildren(
      append(el('p', 'actions'), downloadLink(route.id, route.scanId)),
      ...nodes,
    );
  })();
  return [
    heading(t('console.report.title', { id: route.scanId })),
    append(
      el('p', 'actions'),
      link(routeHash({ page: 'case', id: route.id }), t('console.backToCase', { id: route.id })),
    ),
    body,
  ];
}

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
        ? [renderMessages(refused.map((result) => result.message))]
        : renderPair(loaded[0].report, loaded[1].report)),
    );
  })();
  return [
    heading(t('console.compare.title', { id: route.id })),
    append(
      el('p', 'actions'),
      link(routeHash({ page: 'case', id: route.id }), t('console.backToCase', { id: route.id })),
    ),
    body,
  ];
}

// Own password -------------------------------------------------------------------------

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
  return [heading(t('console.password.title')), form];
}

// Administration -----------------------------------------------------------------------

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
  return [heading(t('console.audit.title')), filter, list];
}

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
  return [heading(t('console.users.title')), list];
}
