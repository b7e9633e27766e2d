import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CSRF_HEADER, createApi, downloadPath } from '../src/console/api.js';
import {
  RESULT_MAX_CHARACTERS,
  caseStatus,
  comparePair,
  downloadName,
  mostSevereFinding,
  newReports,
  parseRoute,
  reportsInOrder,
  resultActions,
  routeHash,
} from '../src/console/state.js';
import { report } from './helpers.js';

// A stand-in for the browser's fetch: answers from a list of [status, body, headers] and
// records every request.
function fakeFetch(answers) {
  const requests = [];
  const fetch = async (url, options) => {
    requests.push({ url, ...options, headers: { ...options.headers } });
    const next = answers.shift();
    if (next instanceof Error) throw next;
    const [status, body = '', headers = {}] = next;
    return {
      status,
      ok: status >= 200 && status < 300,
      headers: { get: (name) => headers[name] ?? null },
      text: async () => (typeof body === 'string' ? body : JSON.stringify(body)),
    };
  };
  return { fetch, requests };
}

test('the session token goes with every state-changing request, never with a read', async () => {
  const { fetch, requests } = fakeFetch([
    [200, { name: 'ana', admin: false, csrf_token: 'T1' }],
    [200, { cases: [] }],
    [201, { id: 'QRT-C-0000000000000001', code: 'c', customer_text: 'x' }],
    [204],
    [204],
    [204],
  ]);
  const api = createApi(fetch);
  assert.equal((await api.signIn('ana', 'pw')).data.name, 'ana');
  await api.listCases({ state: 'all', q: 'Ana & Luis' });
  const created = await api.createCase('Laptop', 30);
  await api.closeCase('QRT-C-0000000000000001');
  await api.deleteCase('QRT-C-0000000000000001');
  await api.signOut();
  assert.deepEqual(
    requests.map((r) => [r.method, r.url, r.headers[CSRF_HEADER] ?? null]),
    [
      ['POST', '/api/session', null],
      ['GET', '/api/cases?state=all&q=Ana+%26+Luis', null],
      ['POST', '/api/cases', 'T1'],
      ['POST', '/api/cases/QRT-C-0000000000000001/close', 'T1'],
      ['DELETE', '/api/cases/QRT-C-0000000000000001', 'T1'],
      ['DELETE', '/api/session', 'T1'],
    ],
  );
  assert.equal(created.status, 201);
  assert.deepEqual(JSON.parse(requests[0].body), { name: 'ana', password: 'pw' });
  assert.deepEqual(JSON.parse(requests[2].body), { note: 'Laptop', expires_days: 30 });
  for (const request of requests) {
    assert.equal(request.credentials, 'same-origin');
    assert.equal(request.redirect, 'error');
  }
  assert.equal(api.hasSession(), false, 'signing out forgets the token');
});

test('path segments are encoded, so no name or id can reach another route', async () => {
  const { fetch, requests } = fakeFetch([[204], [200, '{}'], [200, { events: [] }]]);
  const api = createApi(fetch);
  await api.disableUser('../cases/x?y');
  await api.reportText('QRT-C-1', 'a/b');
  await api.audit({ q: 'x', kind: '', before: 17 });
  assert.deepEqual(
    requests.map((r) => r.url),
    [
      '/api/users/..%2Fcases%2Fx%3Fy/disable',
      '/api/cases/QRT-C-1/reports/a%2Fb',
      '/api/audit?q=x&before=17',
    ],
  );
  assert.equal(downloadPath('QRT-C-1', 'QRT-AB'), '/api/cases/QRT-C-1/reports/QRT-AB/download');
  assert.equal(downloadName('QRT-AB'), 'QRT-AB.json');
});

test('the case list asks for the last reports of the cases it lists in one read', async () => {
  const { fetch, requests } = fakeFetch([[200, { reports: [] }]]);
  const api = createApi(fetch);
  assert.deepEqual((await api.latestReports({ state: 'closed', q: 'Ana & Luis' })).data, {
    reports: [],
  });
  assert.deepEqual(
    requests.map((r) => [r.method, r.url]),
    [['GET', '/api/reports/latest?state=closed&q=Ana+%26+Luis']],
  );
});

test('failures resolve with the status, the service reason and Retry-After; nothing throws', async () => {
  let unauthorized = 0;
  const { fetch } = fakeFetch([
    [401, { error: 'wrong name or password' }],
    [429, { error: 'slow down' }, { 'Retry-After': '30' }],
    new TypeError('Failed to fetch'),
    [500, 'not json'],
    [401, { error: 'no session' }],
    [200, '{"scan_id":"QRT-1"}\n'],
  ]);
  const api = createApi(fetch, {
    onUnauthorized: () => {
      unauthorized += 1;
    },
  });
  assert.deepEqual(await api.signIn('ana', 'x'), {
    ok: false,
    status: 401,
    error: 'wrong name or password',
    retryAfter: null,
  });
  assert.deepEqual(await api.signIn('ana', 'x'), {
    ok: false,
    status: 429,
    error: 'slow down',
    retryAfter: 30,
  });
  assert.deepEqual(await api.listCases(), { ok: false, status: 0, error: null, retryAfter: null });
  assert.deepEqual(await api.getCase('QRT-C-1'), {
    ok: false,
    status: 500,
    error: null,
    retryAfter: null,
  });
  assert.equal(unauthorized, 0, 'a failed sign-in is not a lost session');
  assert.equal((await api.users()).status, 401);
  assert.equal(unauthorized, 1, 'a 401 elsewhere means the session is gone');
  const text = await api.reportText('QRT-C-1', 'QRT-1');
  assert.equal(text.data, '{"scan_id":"QRT-1"}\n', 'a report comes back as its exact text');
});

test('routes and their fragments', () => {
  const cases = [
    ['', { page: 'cases', state: 'open', q: '' }, '#/cases'],
    [
      '#/cases?state=closed&q=Ana%20L',
      { page: 'cases', state: 'closed', q: 'Ana L' },
      '#/cases?state=closed&q=Ana+L',
    ],
    ['#/cases?state=bogus', { page: 'cases', state: 'open', q: '' }, '#/cases'],
    ['#/new', { page: 'new' }, '#/new'],
    [
      '#/case/QRT-C-00000000000000AB',
      { page: 'case', id: 'QRT-C-00000000000000AB' },
      '#/case/QRT-C-00000000000000AB',
    ],
    [
      '#/case/C1/report/QRT-1',
      { page: 'report', id: 'C1', scanId: 'QRT-1' },
      '#/case/C1/report/QRT-1',
    ],
    [
      '#/case/C1/compare/QRT-1/QRT-2',
      { page: 'compare', id: 'C1', scanIds: ['QRT-1', 'QRT-2'] },
      '#/case/C1/compare/QRT-1/QRT-2',
    ],
    ['#/case/a%2Fb', { page: 'case', id: 'a/b' }, '#/case/a%2Fb'],
    ['#/audit?kind=sign_in', { page: 'audit', q: '', kind: 'sign_in' }, '#/audit?kind=sign_in'],
    ['#/users', { page: 'users' }, '#/users'],
    ['#/password', { page: 'password' }, '#/password'],
    ['#/case/C1/report', { page: 'cases', state: 'open', q: '' }, '#/cases'],
    ['#/nowhere/%E0%A4%A', { page: 'cases', state: 'open', q: '' }, '#/cases'],
  ];
  for (const [hash, route, back] of cases) {
    assert.deepEqual(parseRoute(hash), route, hash);
    assert.equal(routeHash(route), back, hash);
    assert.deepEqual(parseRoute(routeHash(route)), route, `${hash} round trip`);
  }
});

test('a case list row shows the most severe finding of its last report', () => {
  assert.equal(mostSevereFinding(report()), null);
  const full = report((r) => {
    r.storage[0].free_gb = 0.5;
    r.events.system_errors_7d = 12;
  });
  assert.equal(mostSevereFinding(full).severity, 'critical');
  assert.equal(mostSevereFinding(full).member, 'storage[0].free_gb');
});

test('reports in the order received, new ones found, two chosen compared earlier first', () => {
  const reports = [
    { scan_id: 'B', received_at: '2025-03-02T10:00:00Z', scan_time: '2025-03-02T09:59:00Z' },
    { scan_id: 'A', received_at: '2025-03-01T10:00:00Z', scan_time: '2025-03-03T09:00:00Z' },
    { scan_id: 'C', received_at: '2025-03-02T10:00:00Z', scan_time: '2025-03-01T09:00:00Z' },
  ];
  assert.deepEqual(
    reportsInOrder(reports).map((r) => r.scan_id),
    ['A', 'B', 'C'],
  );
  assert.deepEqual(
    newReports(reports.slice(0, 1), reports).map((r) => r.scan_id),
    ['A', 'C'],
  );
  assert.deepEqual(newReports(reports, reports), []);
  assert.deepEqual(comparePair(reports, ['A', 'C']), ['C', 'A'], 'by scan time, not by arrival');
  assert.equal(comparePair(reports, ['A']), null);
  assert.equal(comparePair(reports, ['A', 'B', 'C']), null);
});

test('a case is open, expired or closed: only an open one still takes reports', () => {
  const now = Date.parse('2025-03-04T10:00:00Z');
  const cases = [
    [{ state: 'open', expires_at: '2025-03-05T00:00:00Z' }, 'open'],
    [{ state: 'open', expires_at: '2025-03-04T10:00:00Z' }, 'expired'],
    [{ state: 'open', expires_at: '2025-01-01T00:00:00Z' }, 'expired'],
    [{ state: 'open', expires_at: null }, 'open'],
    [
      { state: 'closed', expires_at: '2025-03-05T00:00:00Z', closed_at: '2025-03-03T00:00:00Z' },
      'closed',
    ],
    [{ state: 'closed', expires_at: '2025-01-01T00:00:00Z' }, 'closed'],
  ];
  for (const [entry, status] of cases)
    assert.equal(caseStatus(entry, now), status, JSON.stringify(entry));
});

test('the result editor: what may be saved, published and withdrawn', () => {
  const long = 'ñ'.repeat(RESULT_MAX_CHARACTERS);
  const cases = [
    // result, text, [save, publish, withdraw, saveFirst]
    [null, '', [false, false, false, false]],
    [{ draft: null, published: null }, 'Disco casi lleno.', [true, true, false, true]],
    [
      { draft: 'Disco casi lleno.', published: null },
      'Disco casi lleno.',
      [false, true, false, false],
    ],
    [
      { draft: 'Disco casi lleno.', published: 'Disco casi lleno.' },
      'Disco casi lleno.',
      [false, false, true, false],
    ],
    [
      { draft: 'Disco casi lleno.', published: 'Disco casi lleno.' },
      'Disco lleno.',
      [true, true, true, true],
    ],
    [{ draft: 'Antes', published: 'Antes' }, '', [false, false, true, false]],
    // The bound counts characters, not UTF-16 units or bytes.
    [{ draft: null, published: null }, long, [true, true, false, true]],
    [{ draft: null, published: null }, `${long}x`, [false, false, false, false]],
    [
      { draft: null, published: null },
      '😀'.repeat(RESULT_MAX_CHARACTERS),
      [true, true, false, true],
    ],
  ];
  for (const [result, text, expected] of cases) {
    const allowed = resultActions(result, text);
    assert.deepEqual(
      [allowed.save, allowed.publish, allowed.withdraw, allowed.saveFirst],
      expected,
      `${JSON.stringify(result)} ${text.slice(0, 20)} (${text.length})`,
    );
  }
});
