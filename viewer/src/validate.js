// Checking a parsed value against the report schema (docs/scan.schema.json). The check
// itself is code generated from the schema at build time, so the page needs no code
// generation at run time (its Content-Security-Policy forbids it). The validator's messages
// are put into the page's language by the validator's own translations.

import localizeEs from 'ajv-i18n/localize/es/index.js';
import { language, t } from './i18n.js';

// How many schema errors a refusal names: the first ones say where the file goes wrong;
// more would bury them.
export const ERRORS_SHOWN = 3;

// English is the validator's own language.
const LOCALIZE = { es: localizeEs };

// {ok: true} or
// {ok: false, problems: ["<where in the file>: <what> (schema <where in the schema>)", ...]}.
export function checkReport(value, validateScan) {
  if (validateScan(value)) return { ok: true };
  const errors = (validateScan.errors || []).map((error) => ({ ...error }));
  if (LOCALIZE[language()]) LOCALIZE[language()](errors);
  const problems = errors.slice(0, ERRORS_SHOWN).map((error) => {
    const where = error.instancePath === '' ? t('load.topLevel') : error.instancePath;
    return t('load.schemaProblem', { where, message: error.message, schema: error.schemaPath });
  });
  if (errors.length > ERRORS_SHOWN)
    problems.push(t('load.moreProblems', { count: errors.length - ERRORS_SHOWN }));
  return { ok: false, problems };
}
