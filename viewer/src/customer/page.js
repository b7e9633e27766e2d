// What the customer's pages share: Spanish first, and a button that switches to the other
// language. The choice lives in the page only (no storage, no cookie): a reload is Spanish
// again, as the agent and the customer's text are.

import { applyTexts } from '../page.js';
import { language, setLanguage, t } from '../i18n.js';

const OTHER = { es: 'en', en: 'es' };

function label(button) {
  // The button names the other language in that language.
  button.textContent = t('customer.switchLanguage');
  button.lang = OTHER[language()];
}

export function startCustomerLanguage(button, rerender) {
  setLanguage('es');
  applyTexts();
  label(button);
  button.addEventListener('click', () => {
    // What was announced in the other language is not left standing.
    const live = document.getElementById('live');
    if (live) live.textContent = '';
    setLanguage(OTHER[language()]);
    applyTexts();
    label(button);
    rerender();
  });
}
