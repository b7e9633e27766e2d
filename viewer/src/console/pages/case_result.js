// The case page's result for the customer: written, saved as a draft, published, withdrawn.

import { formatNumber } from '../../format.js';
import { formatMoment } from '../../time.js';
import { t } from '../../i18n.js';
import { RESULT_MAX_CHARACTERS, resultActions, resultLength } from '../state.js';
import { append, box, el } from '../../dom.js';
import { button, confirmDialog, failure, field } from '../ui.js';

// The result for the customer: the text kept as a draft, published (the customer's page
// shows it), withdrawn (the draft stays). The editor is made once per case page, so that a
// redraw of the case (its state changed) keeps what is being written.
export function resultEditor(context, caseId, initial) {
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
  // What was being written when the session ended comes back in place of the saved draft.
  const kept = context.keptText('result');
  text.input.value = kept !== null ? kept : typeof result.draft === 'string' ? result.draft : '';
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
        el('p', '', t('console.result.published', { date: formatMoment(result.published_at) })),
        el('div', 'result-text', result.published),
      );
    } else publishedBox.replaceChildren(el('p', 'empty', t('console.result.notPublished')));
    if (typeof result.draft === 'string') {
      draftInfo.textContent = result.edited_by
        ? t('console.result.draftSaved', {
            date: formatMoment(result.draft_saved_at),
            name: result.edited_by,
          })
        : t('console.result.draftSavedAt', { date: formatMoment(result.draft_saved_at) });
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
