// The page: one report, or two to compare, from the file picker or a drop anywhere on the page.

import validateScan from 'scan-validator';
import { parseReport, readReportFile } from './load.js';
import { renderMessages, renderPair, renderReport } from './render.js';
import { startLanguage } from './page.js';
import { t } from './i18n.js';

const MAX_FILES = 2;

// The page's state is one object: `view` is what is shown, as a function that draws it, so that
// a change of language draws it again.
function show(page, draw) {
  page.view = draw;
  document.getElementById('output').replaceChildren(...draw());
  document.body.dataset.state = 'shown';
}

async function openFiles(page, fileList) {
  const files = [...fileList];
  if (files.length === 0) return;
  if (files.length > MAX_FILES) {
    show(page, () => [renderMessages([t('viewer.tooManyFiles', { count: files.length })])]);
    return;
  }
  document.body.dataset.state = 'loading';
  const bytes = await Promise.all(files.map((file) => readReportFile(file)));
  const load = () => files.map((file, index) => parseReport(file.name, bytes[index], validateScan));
  const draw = () => {
    const loaded = load();
    const refused = loaded.filter((result) => !result.ok);
    if (refused.length > 0) return [renderMessages(refused)];
    if (loaded.length === 1) return [renderReport(loaded[0].report)];
    return renderPair(loaded[0].report, loaded[1].report);
  };
  show(page, draw);
}

function start() {
  const page = { view: null };
  startLanguage(document.getElementById('language'), () => {
    if (page.view) document.getElementById('output').replaceChildren(...page.view());
  });
  const picker = document.getElementById('picker');
  picker.addEventListener('change', () => {
    openFiles(page, picker.files);
    picker.value = '';
  });
  // A file dropped anywhere is opened here; without this the browser would navigate to it.
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    document.body.classList.add('dragging');
  });
  document.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null) document.body.classList.remove('dragging');
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    document.body.classList.remove('dragging');
    openFiles(page, event.dataTransfer.files);
  });
  document.body.dataset.state = 'ready';
}

start();
