// Words for the values the report defines (the enums and constants of scan.schema.json):
// a value reads as words in the current language, never as its code. The words of a value
// are the table entry `value.<member>.<VALUE>`; the module ids have names of their own
// (`module.name.<id>`). The tests walk the schema and fail on a value without words.

import { TABLES, language, t } from './i18n.js';

// Members whose values are those of another member.
const SAME_VALUES_AS = { mode: 'resource_mode' };

// The table key of a value's words.
export function valueKey(member, value) {
  if (member === 'id') return `module.name.${value}`;
  return `value.${SAME_VALUES_AS[member] || member}.${value}`;
}

// The words of a value, or null where the report's member has no defined values (a name,
// a version) or the value is not one of them.
export function valueWords(member, value) {
  if (typeof value !== 'string') return null;
  const key = valueKey(member, value);
  return key in TABLES[language()] ? t(key) : null;
}

// A module's name in words ("Network"), or its id where the viewer does not know it.
export function moduleName(id) {
  return valueWords('id', id) ?? String(id);
}
