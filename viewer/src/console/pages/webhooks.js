// The webhook endpoints (administrators): each one's state in words, a new endpoint with its
// secret shown once, and per endpoint a test, a new secret, enabling one the service disabled,
// removal, its waiting and failed deliveries with the last answer, one retried, a time range
// replayed.

import { formatMoment } from '../../time.js';
import { t } from '../../i18n.js';
import { append, box, el, table } from '../../dom.js';
import { button, confirmDialog, copyText, failure, field, pageTitle, selectField } from '../ui.js';

// An endpoint's state as a person reads it.
function stateText(endpoint) {
  if (endpoint.state === 'disabled') {
    const reason = ['gone', 'no_success'].includes(endpoint.disabled_reason)
      ? t(`console.webhooks.disabledReason.${endpoint.disabled_reason}`)
      : t('console.webhooks.disabledReason.other');
    return t('console.webhooks.state.disabled', {
      reason,
      date: formatMoment(endpoint.disabled_at),
    });
  }
  if (endpoint.state === 'failing')
    return t('console.webhooks.state.failing', { date: formatMoment(endpoint.failing_since) });
  return t('console.webhooks.state.working');
}

// A secret shown once, with the button that copies it.
function secretBlock(headingKey, secret) {
  const block = el('div', 'copy-block secret');
  const value = el('code', 'copy-value', secret);
  value.tabIndex = 0;
  const copy = button('console.copy', {}, 'copy');
  copy.setAttribute('aria-label', t('console.copyWhat', { what: t('console.webhooks.secret') }));
  const done = el('span', 'copy-status');
  done.setAttribute('role', 'status');
  copy.addEventListener('click', async () => {
    const copied = await copyText(secret, value);
    done.textContent = copied ? t('console.copied') : t('console.copySelected');
  });
  append(
    block,
    el('h3', '', t(headingKey)),
    el('p', 'notice-text', t('console.webhooks.secretOnce')),
    value,
    append(el('div', 'actions'), copy, done),
  );
  return block;
}

// The moment a datetime-local field names, as RFC 3339 UTC text; '' when it names none.
function fieldMoment(input) {
  const moment = input.value ? new Date(input.value) : null;
  return moment && !Number.isNaN(moment.getTime())
    ? moment.toISOString().replace(/\.\d{3}Z$/, 'Z')
    : '';
}

function deliveriesTable(context, endpoint, state, deliveries, reload) {
  const rows = deliveries.map((delivery) => {
    const answer = delivery.last_status
      ? t('console.webhooks.answer', { status: delivery.last_status, text: delivery.last_answer })
      : delivery.last_error || '—';
    const cells = [
      t(`console.webhooks.type.${delivery.type}`),
      delivery.case || '—',
      formatMoment(delivery.event_at),
      String(delivery.failures),
      answer,
    ];
    if (state === 'failed') {
      const retry = button('console.webhooks.retry');
      retry.setAttribute(
        'aria-label',
        t('console.webhooks.retryNamed', { type: t(`console.webhooks.type.${delivery.type}`) }),
      );
      retry.addEventListener('click', async () => {
        const done = await context.api.retryWebhookDelivery(endpoint.id, delivery.id);
        if (done.ok) {
          context.live(t('console.webhooks.retried'));
          reload();
        } else context.live(failure(done));
      });
      cells.push(retry);
    } else cells.push(formatMoment(delivery.due_at));
    return cells;
  });
  const columns = [
    'type',
    'case',
    'event',
    'failures',
    'answer',
    state === 'failed' ? 'action' : 'due',
  ];
  return table(
    t(`console.webhooks.${state}Title`, { url: endpoint.url }),
    columns.map((key) => t(`console.webhooks.column.${key}`)),
    rows,
    `deliveries ${state}`,
  );
}

// One endpoint: its facts, its buttons, and its deliveries.
function endpointSection(context, endpoint, canSeal, reload) {
  const section = el('section', 'webhook');
  const heading = el('h3', 'webhook-url', endpoint.url);
  const facts = el('dl', 'facts');
  const fact = (key, value) =>
    append(facts, el('dt', '', t(`console.webhooks.fact.${key}`)), el('dd', '', value));
  fact('state', stateText(endpoint));
  fact('events', endpoint.events.map((type) => t(`console.webhooks.type.${type}`)).join(', '));
  fact('format', t(`console.webhooks.format.${endpoint.format}`));
  fact('language', t(`console.webhooks.language.${endpoint.language}`));
  fact('waiting', String(endpoint.waiting));
  if (endpoint.last_success_at) fact('lastSuccess', formatMoment(endpoint.last_success_at));
  const news = el('div', 'outcome');
  const actions = el('div', 'actions');
  const named = (node, key) => {
    node.setAttribute('aria-label', t(key, { url: endpoint.url }));
    return node;
  };
  const test = named(button('console.webhooks.test'), 'console.webhooks.testNamed');
  test.addEventListener('click', async () => {
    const done = await context.api.testWebhook(endpoint.id);
    news.replaceChildren(
      box(done.ok ? t('console.webhooks.testQueued') : failure(done), done.ok ? 'status' : 'alert'),
    );
  });
  actions.append(test);
  if (canSeal) {
    const rotate = named(button('console.webhooks.rotate'), 'console.webhooks.rotateNamed');
    rotate.addEventListener('click', async () => {
      const confirmed = await confirmDialog(
        t('console.webhooks.rotateTitle', { url: endpoint.url }),
        t('console.webhooks.rotateBody'),
        t('console.webhooks.rotate'),
      );
      if (!confirmed) return;
      const done = await context.api.rotateWebhook(endpoint.id);
      news.replaceChildren(
        done.ok
          ? secretBlock('console.webhooks.newSecret', done.data.secret)
          : box(failure(done), 'alert'),
      );
    });
    actions.append(rotate);
  }
  if (endpoint.state === 'disabled') {
    const enable = named(button('console.webhooks.enable'), 'console.webhooks.enableNamed');
    enable.addEventListener('click', async () => {
      const done = await context.api.enableWebhook(endpoint.id);
      if (done.ok) reload();
      else news.replaceChildren(box(failure(done), 'alert'));
    });
    actions.append(enable);
  }
  const remove = named(
    button('console.webhooks.remove', {}, 'danger'),
    'console.webhooks.removeNamed',
  );
  remove.addEventListener('click', async () => {
    const confirmed = await confirmDialog(
      t('console.webhooks.removeTitle', { url: endpoint.url }),
      t('console.webhooks.removeBody'),
      t('console.webhooks.remove'),
    );
    if (!confirmed) return;
    const done = await context.api.removeWebhook(endpoint.id);
    if (done.ok) {
      context.live(t('console.webhooks.removed', { url: endpoint.url }));
      reload();
    } else news.replaceChildren(box(failure(done), 'alert'));
  });
  actions.append(remove);

  // A time range of events whose deliveries go again.
  const replay = el('form', 'replay');
  const from = field('console.webhooks.replayFrom', { type: 'datetime-local', required: true });
  const to = field('console.webhooks.replayTo', { type: 'datetime-local', required: true });
  const replayButton = el('button', '', t('console.webhooks.replay'));
  replayButton.type = 'submit';
  append(replay, from.row, to.row, replayButton);
  replay.addEventListener('submit', async (event) => {
    event.preventDefault();
    const done = await context.api.replayWebhook(
      endpoint.id,
      fieldMoment(from.input),
      fieldMoment(to.input),
    );
    news.replaceChildren(
      box(
        done.ok ? t('console.webhooks.replayed', { count: done.data.replayed }) : failure(done),
        done.ok ? 'status' : 'alert',
      ),
    );
    if (done.ok) reload();
  });

  const deliveries = el('div', 'deliveries');
  const loadDeliveries = async () => {
    const [failed, waiting] = await Promise.all([
      context.api.webhookDeliveries(endpoint.id, 'failed'),
      context.api.webhookDeliveries(endpoint.id, 'waiting'),
    ]);
    if (!context.current()) return;
    const parts = [];
    for (const [state, result] of [
      ['failed', failed],
      ['waiting', waiting],
    ]) {
      if (!result.ok) parts.push(box(failure(result), 'alert'));
      else if (result.data.deliveries.length)
        parts.push(deliveriesTable(context, endpoint, state, result.data.deliveries, reload));
    }
    if (!parts.length) parts.push(el('p', 'empty', t('console.webhooks.noDeliveries')));
    deliveries.replaceChildren(...parts);
  };
  loadDeliveries();
  append(section, heading, facts, actions, news, replay, deliveries);
  return section;
}

function addForm(context, types, reload) {
  const form = el('form', 'stack add-webhook');
  const url = field('console.webhooks.url', {
    type: 'url',
    name: 'url',
    required: true,
    placeholder: 'https://',
    maxlength: 2048,
  });
  const events = el('fieldset', 'event-types');
  events.append(el('legend', '', t('console.webhooks.events')));
  const boxes = types.map((type) => {
    const { row, input } = field(`console.webhooks.type.${type}`, {
      type: 'checkbox',
      value: type,
    });
    input.checked = true;
    row.classList.add('check');
    events.append(row);
    return input;
  });
  const format = selectField(
    'console.webhooks.formatField',
    ['standard', 'slack', 'ntfy'].map((value) => [value, `console.webhooks.format.${value}`]),
    'standard',
  );
  const language = selectField(
    'console.webhooks.languageField',
    ['es', 'en'].map((value) => [value, `console.webhooks.language.${value}`]),
    'es',
  );
  const submit = el('button', 'primary', t('console.webhooks.add'));
  submit.type = 'submit';
  const outcome = el('div', 'outcome');
  append(form, url.row, events, format.row, language.row, submit);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const chosen = boxes.filter((input) => input.checked).map((input) => input.value);
    if (!chosen.length) {
      outcome.replaceChildren(box(t('console.webhooks.chooseEvents'), 'alert'));
      return;
    }
    submit.disabled = true;
    const result = await context.api.addWebhook({
      url: url.input.value,
      events: chosen,
      format: format.input.value,
      language: language.input.value,
    });
    submit.disabled = false;
    if (!context.current()) return;
    if (!result.ok) {
      outcome.replaceChildren(box(failure(result), 'alert'));
      return;
    }
    url.input.value = '';
    outcome.replaceChildren(secretBlock('console.webhooks.secretTitle', result.data.secret));
    reload();
  });
  return { form, outcome };
}

export function webhooksPage(context) {
  const list = el('div', 'webhooks');
  list.append(el('p', 'empty', t('console.loading')));
  const adding = el('div');
  let formShown = false;
  const load = async () => {
    const result = await context.api.webhooks();
    if (!context.current()) return;
    if (!result.ok) {
      list.replaceChildren(box(failure(result), 'alert'));
      return;
    }
    const { endpoints = [], event_types: types = [], key } = result.data || {};
    const parts = [];
    if (!key) parts.push(box(t('console.webhooks.noKey'), 'alert'));
    if (!endpoints.length) parts.push(el('p', 'empty', t('console.webhooks.none')));
    for (const endpoint of endpoints) parts.push(endpointSection(context, endpoint, key, load));
    list.replaceChildren(...parts);
    if (key && !formShown) {
      formShown = true;
      const { form, outcome } = addForm(context, types, load);
      adding.replaceChildren(el('h3', '', t('console.webhooks.addTitle')), form, outcome);
    }
  };
  load();
  return [
    pageTitle(t('console.webhooks.title')),
    el('p', 'notice-text', t('console.webhooks.intro')),
    list,
    adding,
  ];
}
