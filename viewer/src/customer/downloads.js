// /descargas: the packages this service offers (the service lists only those whose bytes
// match their line in its SHA256SUMS), each with its version, size, SHA-256 and the commands
// that compute a downloaded file's SHA-256 on Windows.

import { formatNumber } from '../format.js';
import { t } from '../i18n.js';
import { createCustomerApi } from './api.js';
import { answerBody, say, serviceRefusal } from './outcome.js';
import { startCustomerLanguage } from './page.js';
import { box, el } from '../dom.js';

// The commands that print a file's SHA-256, with the file's name.
export function checkCommands(name) {
  return {
    certutil: `certutil -hashfile ${name} SHA256`,
    powershell: `Get-FileHash ${name} -Algorithm SHA256`,
  };
}

function fileBlock(file) {
  const block = el('article', 'download');
  const heading = el('h2', '', file.name);
  heading.id = `file-${file.name.replace(/[^A-Za-z0-9_-]/g, '_')}`;
  block.setAttribute('aria-labelledby', heading.id);
  const link = el('a', 'button', t('downloads.download', { name: file.name }));
  // The service answers with the file as an attachment; the name is one of its plain names.
  link.href = `/descargas/${encodeURIComponent(file.name)}`;
  link.setAttribute('download', file.name);
  const facts = el('dl', 'values');
  const add = (label, value, className) => {
    const dd = el('dd');
    dd.append(el(className ? 'code' : 'span', className, value));
    facts.append(el('dt', '', label), dd);
  };
  add(t('downloads.sha256'), file.sha256, 'sha256');
  const commands = checkCommands(file.name);
  add(t('downloads.check.certutil'), commands.certutil, 'command');
  add(t('downloads.check.powershell'), commands.powershell, 'command');
  const version = file.version
    ? t('downloads.version', { version: file.version })
    : t('downloads.noVersion');
  const size = t('downloads.size', { size: formatNumber(file.size) });
  const about = el('p', 'about', `${version} · ${size}`);
  const actions = el('p', 'actions');
  actions.append(link);
  block.append(heading, about, actions, facts);
  return block;
}

function draw(page) {
  const { listing } = page;
  const section = document.getElementById('files');
  if (listing === null) section.replaceChildren(el('p', 'empty', t('downloads.loading')));
  else if (listing.refusal)
    section.replaceChildren(box(t('downloads.failed', { why: say(t, listing.refusal) }), 'alert'));
  else if (listing.files.length === 0)
    section.replaceChildren(el('p', 'empty', t('downloads.none')));
  else section.replaceChildren(...listing.files.map(fileBlock));
  document.body.dataset.state = listing === null ? 'loading' : 'ready';
}

export async function startDownloads() {
  // The page's state: the listing is {files} once read, {refusal} when it could not be.
  const page = { api: createCustomerApi((...args) => window.fetch(...args)), listing: null };
  startCustomerLanguage(document.getElementById('language'), () => draw(page));
  draw(page);
  const answer = await page.api.downloads();
  if (answer.status === 200 && answer.data && Array.isArray(answer.data.files)) {
    const files = answer.data.files.filter((file) => file && typeof file.name === 'string');
    page.listing = { files };
  } else {
    const refusal = serviceRefusal(answer.status, answerBody(answer), answer.retryAfter);
    page.listing = { refusal };
  }
  draw(page);
}
