// The page's texts in Spanish and English: one table per language (lang/es.js, lang/en.js),
// looked up by key. A text may hold placeholders ({name}) filled from the parameters, and
// may be a pair {one, other} chosen by the parameter `count` with the language's plural
// rules. The language comes from the person's choice (remembered in the browser), else
// from the browser's preferred languages, else Spanish: the customers and the technicians
// of the service speak it, as the agent's console does.

import { es } from './lang/es.js';
import { en } from './lang/en.js';

export const TABLES = { es, en };
export const LANGUAGE_NAMES = { es: 'Español', en: 'English' };
export const FALLBACK_LANGUAGE = 'es';
export const STORAGE_KEY = 'vatreluxino.language';

let current = FALLBACK_LANGUAGE;

// The language to use: a stored choice, else the first preferred language with a table
// (by its primary subtag: es-MX is es), else the fallback.
export function chooseLanguage(preferred = [], stored = null) {
  if (stored && TABLES[stored]) return stored;
  for (const tag of preferred) {
    const primary = String(tag).toLowerCase().split('-')[0];
    if (TABLES[primary]) return primary;
  }
  return FALLBACK_LANGUAGE;
}

export function setLanguage(language) {
  current = TABLES[language] ? language : FALLBACK_LANGUAGE;
  return current;
}

export function language() {
  return current;
}

// The stored choice, or null where the browser keeps none (or refuses storage).
export function storedLanguage(storage) {
  try {
    const value = storage ? storage.getItem(STORAGE_KEY) : null;
    return TABLES[value] ? value : null;
  } catch {
    return null;
  }
}

export function storeLanguage(storage, value) {
  try {
    if (storage) storage.setItem(STORAGE_KEY, value);
  } catch {
    // A browser that refuses storage forgets the choice at the next visit; nothing else.
  }
}

export function fill(template, params) {
  return template.replace(/\{(\w+)\}/g, (whole, name) =>
    name in params ? String(params[name]) : whole,
  );
}

// The text of `key` in the current language. A key missing from the table shows as itself,
// so that the tests that compare the tables and read every page find it.
export function t(key, params = {}) {
  let entry = TABLES[current][key];
  if (entry === undefined) return key;
  if (typeof entry === 'object') {
    const form =
      typeof params.count === 'number'
        ? new Intl.PluralRules(current).select(params.count)
        : 'other';
    entry = entry[form] ?? entry.other;
  }
  return fill(entry, params);
}

// The placeholders of a table entry, sorted: the same key must have the same ones in
// every language.
export function placeholders(entry) {
  const texts = typeof entry === 'object' ? Object.values(entry) : [entry];
  const names = new Set();
  for (const text of texts) for (const match of text.matchAll(/\{(\w+)\}/g)) names.add(match[1]);
  return [...names].sort();
}
