// Reads service/cases/codes.h, what the console's pages share with the service: the kinds
// of audit events, the codes of their details, and the default and longest expiry of a case's
// code. The build writes them where the console's bundle finds them (gen/service_codes.json),
// and the tests check that each has words in both languages.

import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const CODES_HEADER = join(
  dirname(fileURLToPath(import.meta.url)),
  '..',
  'service',
  'cases',
  'codes.h',
);

function namespaceBlock(text, name) {
  const start = text.indexOf(`namespace ${name} {`);
  if (start < 0) throw new Error(`${CODES_HEADER}: no namespace ${name}`);
  const end = text.indexOf('}', start);
  return text.slice(start, end);
}

function constant(text, name) {
  const match = new RegExp(`\\b${name} = (\\d+);`).exec(text);
  if (!match) throw new Error(`${CODES_HEADER}: no ${name}`);
  return Number(match[1]);
}

export function readServiceCodes(path = CODES_HEADER) {
  const text = readFileSync(path, 'utf8');
  const strings = (block) =>
    [...namespaceBlock(text, block).matchAll(/\[\] = "([a-z_]+)";/g)].map((match) => match[1]);
  return {
    auditKinds: strings('audit_kind'),
    auditDetails: strings('audit_detail'),
    defaultExpiresDays: constant(text, 'kDefaultCaseExpiresDays'),
    maxExpiresDays: constant(text, 'kMaxCaseExpiresDays'),
  };
}
