// The customer's pages' calls to the service, through the pages' one call (../api.js) and with
// its one answer shape; a report's download is read as a Blob. The case code travels only in a
// POST body: never in an address, a header the browser keeps, or a cookie (the calls send
// none).

import { callApi } from '../api.js';

// The customer's calls carry no cookie and no referrer.
const OPTIONS = { credentials: 'omit', referrerPolicy: 'no-referrer' };

export function createCustomerApi(fetchImpl) {
  const call = (method, path, options = {}) =>
    callApi(fetchImpl, method, path, { ...options, init: OPTIONS });
  const codeText = (code) => `${code.caseId}:${code.token}`;
  return {
    lookUp: (code) => call('POST', '/api/customer/case', { json: { code: codeText(code) } }),
    report: (code, scanId) =>
      call('POST', '/api/customer/report', {
        json: { code: codeText(code), scan_id: scanId },
        read: 'blob',
      }),
    // The agent's payload, as bytes: the file inside it is sent unchanged.
    submit: (payload) => call('POST', '/api/engine', { body: payload }),
    downloads: () => call('GET', '/api/customer/downloads'),
  };
}
