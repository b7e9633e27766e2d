// The one way the pages call the case service, and the one shape of its answer. Every call
// resolves (never rejects) to
//   {ok: true, status, data}                 data: the parsed JSON body (null when empty or
//                                            not JSON), or the answer's text or Blob where
//                                            the call asks for it
//   {ok: false, status, error, retryAfter}   error: the body's error code or null;
//                                            retryAfter: the seconds the service asks to wait,
//                                            or null
// where status 0 means the service could not be reached. The console's client (console/api.js)
// and the customer's (customer/api.js) say which credentials go and name the calls.

// The wait an answer asks for: the Retry-After header, else the body's retry_after, in
// seconds; null without a positive one.
export function retryAfter(header, body) {
  const fromHeader = Number.parseInt(String(header ?? ''), 10);
  if (Number.isFinite(fromHeader) && fromHeader > 0) return fromHeader;
  const fromBody = body && typeof body === 'object' ? body.retry_after : undefined;
  return Number.isInteger(fromBody) && fromBody > 0 ? fromBody : null;
}

// `json` is a value sent as JSON text; `body` bytes or text sent as they are, as `contentType`.
// `read` is how a successful answer is read: 'json', 'text' or 'blob'. `init` adds to the
// request (credentials, referrer policy); an answer is never taken from a cache or a redirect.
export async function callApi(
  fetchImpl,
  method,
  path,
  { json, body, contentType = 'application/json', read = 'json', headers = {}, init = {} } = {},
) {
  const request = { ...init, method, headers: { Accept: 'application/json', ...headers } };
  const sent = json === undefined ? body : JSON.stringify(json);
  if (sent !== undefined) {
    request.headers['Content-Type'] = contentType;
    request.body = sent;
  }
  request.cache = 'no-store';
  request.redirect = 'error';
  let response;
  try {
    response = await fetchImpl(path, request);
  } catch {
    return { ok: false, status: 0, error: null, retryAfter: null };
  }
  const { status } = response;
  let content = null;
  try {
    if (response.ok && read === 'blob') content = await response.blob();
    else {
      const raw = await response.text();
      content = response.ok && read === 'text' ? raw : raw ? JSON.parse(raw) : null;
    }
  } catch {
    content = null;
  }
  if (response.ok) return { ok: true, status, data: content };
  const header =
    response.headers && response.headers.get ? response.headers.get('Retry-After') : null;
  const error = content && typeof content.error === 'string' ? content.error : null;
  return { ok: false, status, error, retryAfter: retryAfter(header, content) };
}
