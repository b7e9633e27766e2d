// The console's client of the service's JSON API, through the pages' one call (../api.js) and
// with its one answer shape; a report is read as its exact text. The session cookie is the
// browser's business (HttpOnly; the page never sees it); every state-changing request
// carries the session's token in X-CSRF-Token, which the service hands out with the session.

import { callApi } from '../api.js';

export const CSRF_HEADER = 'X-CSRF-Token';

const segment = (value) => encodeURIComponent(String(value));

function query(params) {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== null && value !== '') search.set(key, String(value));
  }
  const text = search.toString();
  return text ? `?${text}` : '';
}

export function reportPath(caseId, scanId) {
  return `/api/cases/${segment(caseId)}/reports/${segment(scanId)}`;
}

export function downloadPath(caseId, scanId) {
  return `${reportPath(caseId, scanId)}/download`;
}

// `fetchImpl` is the browser's fetch (or a test's stand-in); `onUnauthorized` is called when
// the service says the session is gone (401 on anything but the sign-in itself).
export function createApi(fetchImpl, { onUnauthorized = () => {} } = {}) {
  let csrfToken = null;

  async function call(method, path, { body, text = false, signIn = false } = {}) {
    const headers = {};
    if (method !== 'GET' && method !== 'HEAD' && csrfToken) headers[CSRF_HEADER] = csrfToken;
    const result = await callApi(fetchImpl, method, path, {
      json: body,
      read: text ? 'text' : 'json',
      headers,
      init: { credentials: 'same-origin' },
    });
    if (result.status === 401 && !signIn) {
      csrfToken = null;
      onUnauthorized();
    }
    return result;
  }

  const remember = (result) => {
    if (result.ok && result.data && typeof result.data.csrf_token === 'string')
      csrfToken = result.data.csrf_token;
    return result;
  };

  return {
    signIn: async (name, password) =>
      remember(await call('POST', '/api/session', { body: { name, password }, signIn: true })),
    session: async () => remember(await call('GET', '/api/session', { signIn: true })),
    signOut: async () => {
      const result = await call('DELETE', '/api/session');
      csrfToken = null;
      return result;
    },
    changePassword: (current, next) =>
      call('POST', '/api/password', { body: { current, new: next } }),
    listCases: ({ state = 'open', q = '' } = {}) => call('GET', `/api/cases${query({ state, q })}`),
    latestReports: ({ state = 'open', q = '' } = {}) =>
      call('GET', `/api/reports/latest${query({ state, q })}`),
    createCase: (note, expiresDays) =>
      call('POST', '/api/cases', { body: { note, expires_days: expiresDays } }),
    getCase: (id) => call('GET', `/api/cases/${segment(id)}`),
    reportText: (id, scanId) => call('GET', reportPath(id, scanId), { text: true }),
    closeCase: (id) => call('POST', `/api/cases/${segment(id)}/close`),
    deleteCase: (id) => call('DELETE', `/api/cases/${segment(id)}`),
    saveResult: (id, text) => call('PUT', `/api/cases/${segment(id)}/result`, { body: { text } }),
    publishResult: (id) => call('POST', `/api/cases/${segment(id)}/result/publish`),
    withdrawResult: (id) => call('POST', `/api/cases/${segment(id)}/result/withdraw`),
    audit: ({ q = '', kind = '', before = '' } = {}) =>
      call('GET', `/api/audit${query({ q, kind, before })}`),
    users: () => call('GET', '/api/users'),
    disableUser: (name) => call('POST', `/api/users/${segment(name)}/disable`),
    webhooks: () => call('GET', '/api/webhooks'),
    addWebhook: (endpoint) => call('POST', '/api/webhooks', { body: endpoint }),
    removeWebhook: (id) => call('DELETE', `/api/webhooks/${segment(id)}`),
    rotateWebhook: (id) => call('POST', `/api/webhooks/${segment(id)}/rotate`),
    testWebhook: (id) => call('POST', `/api/webhooks/${segment(id)}/test`),
    enableWebhook: (id) => call('POST', `/api/webhooks/${segment(id)}/enable`),
    webhookDeliveries: (id, state) =>
      call('GET', `/api/webhooks/${segment(id)}/deliveries${query({ state })}`),
    retryWebhookDelivery: (id, delivery) =>
      call('POST', `/api/webhooks/${segment(id)}/deliveries/${segment(delivery)}/retry`),
    replayWebhook: (id, from, to) =>
      call('POST', `/api/webhooks/${segment(id)}/replay`, { body: { from, to } }),
    hasSession: () => csrfToken !== null,
  };
}
