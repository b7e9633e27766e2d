// The customer's page, /diagnostico: the case code pasted, the case in words with its reports
// and the technician's result, each report's download, and the import of a report the agent
// kept. The page's state is one object that its functions receive (newPage); the code is kept
// there only: never in the address, the history, the browser's storage or a cookie; "Look up
// another case" forgets it.

import validateScan from 'scan-validator';
import { checkReport } from '../validate.js';
import { language, t } from '../i18n.js';
import { valueWords } from '../words.js';
import { createCustomerApi } from './api.js';
import {
  answerBody,
  caseStateKey,
  importOutcome,
  lookupRefusal,
  reportSummary,
  say,
} from './outcome.js';
import { MAX_SCAN_BYTES, readCaseCode, scanFileProblem, submissionPayload } from './submission.js';
import { startCustomerLanguage } from './page.js';
import { formatWhen } from '../time.js';
import { append, box, el, live, table } from '../dom.js';

const $ = (id) => document.getElementById(id);

// The page's state, made once when the page starts.
function newPage(api) {
  return {
    api,
    code: null, // {caseId, token} while a case is open
    shown: null, // the case's answer
    codeMessage: null, // {key, params} of the last look-up that failed
    lookUps: 0, // counts the look-ups; an answer for an older one is dropped
    picked: null, // {name, bytes} of the file chosen for the import
    importNews: null, // {key, params, stored} of the last import
    sending: false, // while the import is on its way
    downloadNews: null, // {key, params, alert} of the last download
  };
}

// The case ------------------------------------------------------------------------------

function facts(entry) {
  const list = el('dl', 'values');
  const add = (key, value) => append(list, el('dt', '', t(key)), el('dd', '', value));
  add('customer.case.stateLabel', t(caseStateKey(entry.state)));
  add('customer.case.created', formatWhen(entry.created_at));
  if (entry.accepts_reports && entry.expires_at)
    add('customer.case.acceptsUntil', formatWhen(entry.expires_at));
  if (entry.closed_at) add('customer.case.closedAt', formatWhen(entry.closed_at));
  if (entry.viewable_until && entry.state === 'closed')
    add('customer.case.viewableUntil', formatWhen(entry.viewable_until));
  return list;
}

function resultBlock(entry) {
  const section = el('section', 'result');
  section.setAttribute('aria-labelledby', 'result-heading');
  const heading = el('h3', '', t('customer.result.heading'));
  heading.id = 'result-heading';
  section.append(heading);
  const result = entry.result;
  if (result && typeof result.text === 'string') {
    // The technician's text as text: line breaks kept, nothing read as markup.
    section.append(
      el(
        'p',
        'result-date',
        t('customer.result.publishedAt', { date: formatWhen(result.published_at) }),
      ),
      el('div', 'result-text', result.text),
    );
  } else section.append(el('p', 'empty', t('customer.result.none')));
  return section;
}

async function download(page, scanId, trigger) {
  const file = `${scanId}.json`;
  trigger.disabled = true;
  const answer = await page.api.report(page.code, scanId);
  trigger.disabled = false;
  if (answer.status === 200 && answer.data) {
    const address = URL.createObjectURL(answer.data);
    const anchor = el('a');
    anchor.href = address;
    anchor.download = file;
    anchor.hidden = true;
    document.body.append(anchor);
    anchor.click();
    anchor.remove();
    setTimeout(() => URL.revokeObjectURL(address), 30000);
    page.downloadNews = { key: 'customer.reports.downloaded', params: { file } };
  } else {
    page.downloadNews = {
      key: 'customer.reports.downloadFailed',
      params: { why: lookupRefusal(answer.status, answerBody(answer), answer.retryAfter) },
      alert: true,
    };
  }
  drawCase(page);
  live(say(t, page.downloadNews));
}

function reportsBlock(page, entry) {
  const section = el('section', 'reports');
  section.setAttribute('aria-labelledby', 'reports-heading');
  const heading = el('h3', '', t('customer.reports.heading'));
  heading.id = 'reports-heading';
  section.append(heading);
  const reports = Array.isArray(entry.reports) ? entry.reports : [];
  if (reports.length === 0) {
    section.append(el('p', 'empty', t('customer.reports.none')));
    return section;
  }
  const unknown = t('customer.reports.unknown');
  const headers = ['received', 'machine', 'windows', 'edition', 'status', 'file'].map((column) =>
    t(`customer.reports.column.${column}`),
  );
  const rows = reports.map((report) => {
    const status = el(
      'span',
      '',
      valueWords('scan_status', report.scan_status) ?? (report.scan_status || unknown),
    );
    if (report.scan_status) status.title = report.scan_status;
    const file = `${report.scan_id}.json`;
    const button = el('button', 'download', t('customer.reports.download'));
    button.type = 'button';
    button.setAttribute('aria-label', t('customer.reports.downloadNamed', { file }));
    button.addEventListener('click', () => download(page, report.scan_id, button));
    button.title = file;
    return [
      el('span', 'moment', formatWhen(report.received_at, 'medium')),
      report.machine || unknown,
      report.os || unknown,
      report.edition || '—',
      status,
      button,
    ];
  });
  section.append(table(t('customer.reports.heading'), headers, rows, 'reports'));
  if (page.downloadNews)
    section.append(box(say(t, page.downloadNews), page.downloadNews.alert ? 'alert' : 'status'));
  return section;
}

function drawCase(page) {
  const section = $('case');
  if (!page.shown) {
    section.replaceChildren();
    section.hidden = true;
    return;
  }
  const heading = el('h2', 'case-title', t('customer.case.heading', { id: page.shown.case_id }));
  heading.id = 'case-heading';
  heading.tabIndex = -1;
  const forget = el('button', '', t('customer.code.forget'));
  forget.type = 'button';
  forget.addEventListener('click', () => {
    page.code = null;
    page.shown = null;
    page.picked = null;
    page.importNews = null;
    page.downloadNews = null;
    page.lookUps += 1;
    draw(page);
    $('code').focus();
  });
  section.replaceChildren(
    heading,
    facts(page.shown),
    resultBlock(page.shown),
    reportsBlock(page, page.shown),
    append(el('p', 'actions'), forget),
  );
  section.hidden = false;
}

// The import -----------------------------------------------------------------------------

// What the chosen file is: {ok: true, report} or {ok: false, lines: [text]}.
function examine(file) {
  const problem = scanFileProblem(file.bytes, (value) => checkReport(value, validateScan).ok);
  if (problem)
    return { ok: false, lines: [t(`customer.import.refused.${problem}`, { file: file.name })] };
  return {
    ok: true,
    report: JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(file.bytes)),
  };
}

async function pick(page, file) {
  page.importNews = null;
  if (!file) return;
  // A file larger than any report is named so without being read.
  const bytes =
    file.size > MAX_SCAN_BYTES
      ? new Uint8Array(MAX_SCAN_BYTES + 1)
      : new Uint8Array(await file.arrayBuffer());
  page.picked = { name: file.name, bytes };
  drawImport(page);
  const found = examine(page.picked);
  live(found.ok ? t('customer.import.fileHeading') : found.lines.join(' '));
}

async function send(page, consent, status) {
  if (!consent.checked) {
    status.replaceChildren(box(t('customer.import.consentNeeded'), 'alert'));
    consent.focus();
    return;
  }
  page.sending = true;
  page.importNews = null;
  drawImport(page);
  live(t('customer.import.sending'));
  const mine = page.code;
  const answer = await page.api.submit(
    submissionPayload(page.code.caseId, page.code.token, page.picked.bytes),
  );
  page.sending = false;
  // The person may have turned to another case meanwhile: this outcome is not that case's.
  if (page.code !== mine) return;
  page.importNews = importOutcome(answer.status, answerBody(answer), answer.retryAfter);
  // The case as it is now: a report received shows among the reports, a case closed
  // meanwhile as closed.
  if (page.importNews.stored || answer.status === 403) await refresh(page);
  drawImport(page);
  live(say(t, page.importNews));
  const news = $('import-news');
  if (news) news.focus();
}

function drawImport(page) {
  const section = $('import');
  if (!page.shown) {
    section.replaceChildren();
    section.hidden = true;
    return;
  }
  section.hidden = false;
  const heading = el('h2', '', t('customer.import.heading'));
  heading.id = 'import-heading';
  const nodes = [heading];
  if (!page.shown.accepts_reports) {
    nodes.push(el('p', 'empty', t('customer.import.closed')));
    if (page.importNews) nodes.push(newsBox(page));
    section.replaceChildren(...nodes);
    return;
  }
  nodes.push(el('p', '', t('customer.import.intro')));
  const chooser = el('div', 'drop');
  const input = el('input');
  input.type = 'file';
  input.id = 'import-file';
  input.accept = '.json,application/json';
  const label = el('label', 'button', t('customer.import.pick'));
  label.htmlFor = input.id;
  input.addEventListener('change', () => pick(page, input.files[0]));
  append(chooser, input, label, el('span', 'hint', t('customer.import.drop')));
  nodes.push(chooser);
  if (page.picked) {
    const found = examine(page.picked);
    if (!found.ok)
      nodes.push(
        box(
          found.lines.map((line) => el('p', '', line)),
          'alert',
        ),
      );
    else {
      const summary = reportSummary(found.report);
      const subheading = el('h3', '', t('customer.import.fileHeading'));
      const list = el('dl', 'values');
      const add = (key, value, className) =>
        append(list, el('dt', '', t(key)), append(el('dd'), el('span', className, value)));
      add('customer.import.file', page.picked.name, 'id');
      add('customer.import.machine', summary.machine || t('customer.reports.unknown'));
      add('customer.import.date', formatWhen(summary.timestamp));
      add('customer.import.scanId', summary.scanId, 'id');
      const form = el('form', 'consent');
      const row = el('div', 'check');
      const consent = el('input');
      consent.type = 'checkbox';
      consent.id = 'import-consent';
      const consentLabel = el('label', '', t('customer.import.consent'));
      consentLabel.htmlFor = consent.id;
      append(row, consent, consentLabel);
      const submit = el(
        'button',
        'primary',
        t(page.sending ? 'customer.import.sending' : 'customer.import.send'),
      );
      submit.type = 'submit';
      submit.disabled = page.sending;
      const status = el('div', 'form-status');
      append(form, row, submit, status);
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        if (!page.sending) send(page, consent, status);
      });
      nodes.push(append(el('div', 'picked'), subheading, list, form));
    }
  }
  if (page.importNews) nodes.push(newsBox(page));
  section.replaceChildren(...nodes);
}

function newsBox(page) {
  const news = box(say(t, page.importNews), page.importNews.stored ? 'status' : 'alert');
  news.id = 'import-news';
  news.tabIndex = -1;
  return news;
}

// Looking a case up -------------------------------------------------------------------------

async function refresh(page) {
  const mine = ++page.lookUps;
  const answer = await page.api.lookUp(page.code);
  if (mine !== page.lookUps) return false;
  if (answer.status === 200 && answer.data && typeof answer.data.case_id === 'string') {
    page.shown = answer.data;
    drawCase(page);
    return true;
  }
  return false;
}

async function lookUp(page, event) {
  event.preventDefault();
  const input = $('code');
  const read = readCaseCode(input.value);
  if (!read.ok) {
    page.codeMessage = { key: 'customer.code.badFormat', params: {} };
    drawCode(page);
    input.focus();
    return;
  }
  // The code leaves the field at once: it stays in this page's memory only.
  input.value = '';
  const mine = ++page.lookUps;
  page.codeMessage = { key: 'customer.code.checking', params: {}, pending: true };
  drawCode(page);
  const answer = await page.api.lookUp(read);
  if (mine !== page.lookUps) return;
  if (answer.status === 200 && answer.data && typeof answer.data.case_id === 'string') {
    page.code = { caseId: read.caseId, token: read.token };
    page.shown = answer.data;
    page.codeMessage = null;
    page.picked = null;
    page.importNews = null;
    page.downloadNews = null;
    draw(page);
    $('case-heading').focus();
    live(
      t('customer.case.shown', {
        id: page.shown.case_id,
        state: t(caseStateKey(page.shown.state)),
      }),
    );
    return;
  }
  page.codeMessage = lookupRefusal(answer.status, answerBody(answer), answer.retryAfter);
  drawCode(page);
  input.focus();
  live(say(t, page.codeMessage));
}

function drawCode(page) {
  $('code-section').hidden = Boolean(page.shown);
  const status = $('code-status');
  if (!page.codeMessage || page.shown) status.replaceChildren();
  else
    status.replaceChildren(
      box(say(t, page.codeMessage), page.codeMessage.pending ? 'status' : 'alert'),
    );
}

function draw(page) {
  drawCode(page);
  drawCase(page);
  drawImport(page);
  document.body.dataset.view = page.shown ? 'case' : 'code';
  document.body.dataset.language = language();
}

export function startDiagnosis() {
  const page = newPage(createCustomerApi((...args) => window.fetch(...args)));
  startCustomerLanguage($('language'), () => draw(page));
  $('code-form').addEventListener('submit', (event) => lookUp(page, event));
  // The code is one line: Enter in its field opens the case (the field is a text area only so
  // that a long code wraps where it can be read).
  $('code').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    $('code-form').requestSubmit();
  });
  // A file dropped anywhere on the page is the import's, while the case takes reports; the
  // browser would otherwise open it in place of the page.
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    if (event.dataTransfer)
      event.dataTransfer.dropEffect = page.shown && page.shown.accepts_reports ? 'copy' : 'none';
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    if (
      page.shown &&
      page.shown.accepts_reports &&
      event.dataTransfer &&
      event.dataTransfer.files.length
    )
      pick(page, event.dataTransfer.files[0]);
  });
  draw(page);
  document.body.dataset.state = 'ready';
}
