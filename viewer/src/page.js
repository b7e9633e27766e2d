// What the viewer and the console share around their content: the language (chosen,
// switched, remembered), the texts written into the page's HTML (elements with
// data-i18n="key" get the text, data-i18n-label="key" their aria-label), and the title.

import {
  LANGUAGE_NAMES,
  TABLES,
  chooseLanguage,
  language,
  setLanguage,
  storeLanguage,
  storedLanguage,
  t,
} from './i18n.js';
import { el } from './dom.js';

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function applyTexts(root = document) {
  for (const node of root.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
  for (const node of root.querySelectorAll('[data-i18n-label]'))
    node.setAttribute('aria-label', t(node.dataset.i18nLabel));
  document.documentElement.lang = language();
  const title = document.querySelector('title[data-i18n]');
  if (title) document.title = t(title.dataset.i18n);
}

// Chooses the language and wires the switch (a <select>); `rerender` is called after a
// change so that the page can draw its content again in the new language.
export function startLanguage(select, rerender) {
  setLanguage(
    chooseLanguage(navigator.languages || [navigator.language], storedLanguage(storage())),
  );
  if (select) {
    select.replaceChildren(
      ...Object.keys(TABLES).map((code) => {
        const option = el('option', '', LANGUAGE_NAMES[code]);
        option.value = code;
        option.lang = code;
        return option;
      }),
    );
    select.value = language();
    select.addEventListener('change', () => {
      setLanguage(select.value);
      storeLanguage(storage(), language());
      applyTexts();
      rerender();
    });
  }
  applyTexts();
}
