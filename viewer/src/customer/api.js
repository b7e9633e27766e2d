// The customer's page's calls to the service. The case code travels only in a POST body:
// never in an address, a header the browser keeps, or a cookie (the calls send none). Every
// call resolves (never rejects) to {status, body, wait, blob}: status 0 when the service could
// not be reached, body the parsed JSON answer or null, wait the seconds a 429 asks for, blob
// the answer's bytes where asked for.

import { retryAfter } from './outcome.js';

const OPTIONS = {
  credentials: 'omit',
  cache: 'no-store',
  redirect: 'error',
  referrerPolicy: 'no-referrer',
};

async function call(
  fetchImpl,
  method,
  path,
  body,
  { blob = false, contentType = 'application/json' } = {},
) {
  let response;
  try {
    const init = { ...OPTIONS, method, headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      init.headers['Content-Type'] = contentType;
      init.body = body;
    }
    response = await fetchImpl(path, init);
  } catch {
    return { status: 0, body: null, wait: null, blob: null };
  }
  let parsed = null;
  let bytes = null;
  try {
    if (blob && response.ok) bytes = await response.blob();
    else {
      const text = await response.text();
      parsed = text ? JSON.parse(text) : null;
    }
  } catch {
    parsed = null;
  }
  const header =
    response.headers && response.headers.get ? response.headers.get('Retry-After') : null;
  return {
    status: response.status,
    body: parsed,
    wait: response.status === 429 ? retryAfter(header, parsed) : null,
    blob: bytes,
  };
}

export function createCustomerApi(fetchImpl) {
  const codeText = (code) => `${code.caseId}:${code.token}`;
  return {
    lookUp: (code) =>
      call(fetchImpl, 'POST', '/api/customer/case', JSON.stringify({ code: codeText(code) })),
    report: (code, scanId) =>
      call(
        fetchImpl,
        'POST',
        '/api/customer/report',
        JSON.stringify({ code: codeText(code), scan_id: scanId }),
        { blob: true },
      ),
    // The agent's payload, as bytes: the file inside it is sent unchanged.
    submit: (payload) => call(fetchImpl, 'POST', '/api/engine', payload),
    downloads: () => call(fetchImpl, 'GET', '/api/customer/downloads'),
  };
}
