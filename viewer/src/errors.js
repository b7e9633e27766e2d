// What the error numbers of a report mean. A module's error_code holds, on Windows, the
// system error number of the step that failed or the worker's exit code (an exception
// code when the worker crashed); on Linux, errno of the step that failed, the worker's exit
// code, or 128 + the signal that ended it. A few numbers mean the same on both: the agent
// writes 1460 for a worker stopped at its time limit, 87 for a module the program does
// not know and 8 for a worker whose memory cap refused an allocation. A submission's result
// is 80000 + the HTTP status when the service answered with another status than 201.
//
// Names and texts: Microsoft's "System Error Codes" and "NTSTATUS Values" (winerror.h,
// ntstatus.h), "WinHTTP error messages" (winhttp.h); Linux errno(3) and signal(7) for
// x86-64 and arm64; libcurl-errors(3) for the Linux build's submission.

// Windows system error numbers: [constant, key of the meaning].
export const WINDOWS_ERRORS = new Map([
  [1, ['ERROR_INVALID_FUNCTION', 'err.win.1']],
  [2, ['ERROR_FILE_NOT_FOUND', 'err.win.2']],
  [3, ['ERROR_PATH_NOT_FOUND', 'err.win.3']],
  [4, ['ERROR_TOO_MANY_OPEN_FILES', 'err.win.4']],
  [5, ['ERROR_ACCESS_DENIED', 'err.win.5']],
  [6, ['ERROR_INVALID_HANDLE', 'err.win.6']],
  [8, ['ERROR_NOT_ENOUGH_MEMORY', 'err.win.8']],
  [14, ['ERROR_OUTOFMEMORY', 'err.win.14']],
  [87, ['ERROR_INVALID_PARAMETER', 'err.win.87']],
  [126, ['ERROR_MOD_NOT_FOUND', 'err.win.126']],
  [127, ['ERROR_PROC_NOT_FOUND', 'err.win.127']],
  [193, ['ERROR_BAD_EXE_FORMAT', 'err.win.193']],
  [225, ['ERROR_VIRUS_INFECTED', 'err.win.225']],
  [259, ['STILL_ACTIVE', 'err.win.259']],
  [1223, ['ERROR_CANCELLED', 'err.win.1223']],
  [1450, ['ERROR_NO_SYSTEM_RESOURCES', 'err.win.1450']],
  [1455, ['ERROR_COMMITMENT_LIMIT', 'err.win.1455']],
  [1460, ['ERROR_TIMEOUT', 'err.win.1460']],
  [1816, ['ERROR_NOT_ENOUGH_QUOTA', 'err.win.1816']],
  [12002, ['ERROR_WINHTTP_TIMEOUT', 'err.win.12002']],
  [12007, ['ERROR_WINHTTP_NAME_NOT_RESOLVED', 'err.win.12007']],
  [12029, ['ERROR_WINHTTP_CANNOT_CONNECT', 'err.win.12029']],
  [12030, ['ERROR_WINHTTP_CONNECTION_ERROR', 'err.win.12030']],
  [12037, ['ERROR_WINHTTP_SECURE_CERT_DATE_INVALID', 'err.win.12037']],
  [12038, ['ERROR_WINHTTP_SECURE_CERT_CN_INVALID', 'err.win.12038']],
  [12044, ['ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED', 'err.win.12044']],
  [12045, ['ERROR_WINHTTP_SECURE_INVALID_CA', 'err.win.12045']],
  [12152, ['ERROR_WINHTTP_INVALID_SERVER_RESPONSE', 'err.win.12152']],
  [12175, ['ERROR_WINHTTP_SECURE_FAILURE', 'err.win.12175']],
]);

// Exception and status codes a crashed process ends with (0xC0000000 and up), by value.
export const WINDOWS_STATUS = new Map([
  [0xc0000005, ['STATUS_ACCESS_VIOLATION', 'err.status.accessViolation']],
  [0xc0000017, ['STATUS_NO_MEMORY', 'err.status.noMemory']],
  [0xc000001d, ['STATUS_ILLEGAL_INSTRUCTION', 'err.status.illegalInstruction']],
  [0xc0000094, ['STATUS_INTEGER_DIVIDE_BY_ZERO', 'err.status.divideByZero']],
  [0xc00000fd, ['STATUS_STACK_OVERFLOW', 'err.status.stackOverflow']],
  [0xc0000135, ['STATUS_DLL_NOT_FOUND', 'err.status.dllNotFound']],
  [0xc0000139, ['STATUS_ENTRYPOINT_NOT_FOUND', 'err.status.entryPointNotFound']],
  [0xc000013a, ['STATUS_CONTROL_C_EXIT', 'err.status.controlC']],
  [0xc0000142, ['STATUS_DLL_INIT_FAILED', 'err.status.dllInitFailed']],
  [0xc0000374, ['STATUS_HEAP_CORRUPTION', 'err.status.heapCorruption']],
  [0xc0000409, ['STATUS_STACK_BUFFER_OVERRUN', 'err.status.fastFail']],
  [0xc0000420, ['STATUS_ASSERTION_FAILURE', 'err.status.assertion']],
]);

// Linux errno values (x86-64 and arm64 share them).
export const LINUX_ERRNO = new Map([
  [1, ['EPERM', 'err.linux.EPERM']],
  [2, ['ENOENT', 'err.linux.ENOENT']],
  [4, ['EINTR', 'err.linux.EINTR']],
  [5, ['EIO', 'err.linux.EIO']],
  [7, ['E2BIG', 'err.linux.E2BIG']],
  [9, ['EBADF', 'err.linux.EBADF']],
  [11, ['EAGAIN', 'err.linux.EAGAIN']],
  [12, ['ENOMEM', 'err.linux.ENOMEM']],
  [13, ['EACCES', 'err.linux.EACCES']],
  [24, ['EMFILE', 'err.linux.EMFILE']],
  [26, ['ETXTBSY', 'err.linux.ETXTBSY']],
  [28, ['ENOSPC', 'err.linux.ENOSPC']],
  [36, ['ENAMETOOLONG', 'err.linux.ENAMETOOLONG']],
]);

// Linux signals by number.
export const LINUX_SIGNALS = new Map([
  [1, 'SIGHUP'],
  [2, 'SIGINT'],
  [3, 'SIGQUIT'],
  [4, 'SIGILL'],
  [5, 'SIGTRAP'],
  [6, 'SIGABRT'],
  [7, 'SIGBUS'],
  [8, 'SIGFPE'],
  [9, 'SIGKILL'],
  [10, 'SIGUSR1'],
  [11, 'SIGSEGV'],
  [12, 'SIGUSR2'],
  [13, 'SIGPIPE'],
  [14, 'SIGALRM'],
  [15, 'SIGTERM'],
  [24, 'SIGXCPU'],
  [25, 'SIGXFSZ'],
  [31, 'SIGSYS'],
]);

// libcurl results of the Linux build's submission.
export const CURL_RESULTS = new Map([
  [2, ['CURLE_FAILED_INIT', 'err.curl.2']],
  [5, ['CURLE_COULDNT_RESOLVE_PROXY', 'err.curl.5']],
  [6, ['CURLE_COULDNT_RESOLVE_HOST', 'err.curl.6']],
  [7, ['CURLE_COULDNT_CONNECT', 'err.curl.7']],
  [28, ['CURLE_OPERATION_TIMEDOUT', 'err.curl.28']],
  [35, ['CURLE_SSL_CONNECT_ERROR', 'err.curl.35']],
  [47, ['CURLE_TOO_MANY_REDIRECTS', 'err.curl.47']],
  [52, ['CURLE_GOT_NOTHING', 'err.curl.52']],
  [55, ['CURLE_SEND_ERROR', 'err.curl.55']],
  [56, ['CURLE_RECV_ERROR', 'err.curl.56']],
  [60, ['CURLE_PEER_FAILED_VERIFICATION', 'err.curl.60']],
]);

// Numbers the agent itself gives, the same on both systems.
const AGENT_CODES = new Map([
  [8, ['err.agent.8']],
  [87, ['err.agent.87']],
  [1460, ['err.agent.1460']],
  [1223, ['err.agent.1223']],
]);

// Exit codes of a collector worker: 2 an unknown module (it refuses silently), 3 its result
// file could not be written.
const WORKER_EXIT_CODES = new Map([
  [2, 'err.exit.2'],
  [3, 'err.exit.3'],
]);

// The system a report comes from: 'windows', 'linux' or null when the report does not say.
export function reportPlatform(report) {
  const name = report && report.os && typeof report.os.name === 'string' ? report.os.name : '';
  if (/^Windows\b/.test(name)) return 'windows';
  if (name) return 'linux';
  const volumes = Array.isArray(report && report.storage) ? report.storage : [];
  if (volumes.some((volume) => /^[A-Z]:\\/.test(String(volume.volume)))) return 'windows';
  if (volumes.some((volume) => String(volume.volume).startsWith('/'))) return 'linux';
  return null;
}

export function hex(code) {
  return `0x${(code >>> 0).toString(16).toUpperCase().padStart(8, '0')}`;
}

// The meaning of a module's error code: {code, names: [...], meanings: [{key, params}]}.
// `names` are the constants (and the hexadecimal form of an exception code); `meanings` the
// keys of their explanations, in the order they are likely. 0 has none; an unknown number
// gives a single 'err.unknown' meaning.
export function explainModuleError(code, platform) {
  const names = [];
  const meanings = [];
  if (!Number.isInteger(code) || code === 0) return { code, names, meanings };
  const agent = AGENT_CODES.get(code);
  if (agent) {
    const constant = platform === 'linux' ? null : WINDOWS_ERRORS.get(code);
    if (constant) names.push(constant[0]);
    meanings.push({ key: agent[0] });
    return { code, names, meanings };
  }
  if (platform === 'linux') {
    if (code > 128 && code <= 128 + 64) {
      const signal = code - 128;
      const name = LINUX_SIGNALS.get(signal);
      if (name) names.push(name);
      meanings.push({ key: 'err.linux.signal', params: { signal, name: name || '' } });
      const specific = name ? `err.signal.${name}` : null;
      if (specific) meanings.push({ key: specific });
      return { code, names, meanings };
    }
    const errno = LINUX_ERRNO.get(code);
    if (errno) {
      names.push(errno[0]);
      meanings.push({ key: errno[1] });
    }
    const exit = WORKER_EXIT_CODES.get(code);
    if (exit) meanings.push({ key: exit });
    if (code === 1) meanings.push({ key: 'err.exit.1' });
    if (meanings.length === 0) meanings.push({ key: 'err.unknown' });
    return { code, names, meanings };
  }
  if (code >= 0xc0000000) {
    names.push(hex(code));
    const status = WINDOWS_STATUS.get(code);
    if (status) {
      names.push(status[0]);
      meanings.push({ key: status[1] });
    } else {
      meanings.push({ key: 'err.status.other' });
    }
    return { code, names, meanings };
  }
  const known = WINDOWS_ERRORS.get(code);
  if (known) {
    names.push(known[0]);
    meanings.push({ key: known[1] });
  }
  const exit = WORKER_EXIT_CODES.get(code);
  if (exit) meanings.push({ key: exit });
  if (code === 1) meanings.push({ key: 'err.exit.1' });
  if (meanings.length === 0) meanings.push({ key: 'err.unknown' });
  return { code, names, meanings };
}

// The meaning of a submission's result number (the submit worker's exit code).
export function explainSubmissionError(code, platform) {
  const names = [];
  const meanings = [];
  if (!Number.isInteger(code) || code === 0)
    return { code, names, meanings: [{ key: 'err.submit.0' }] };
  if (code >= 80000 && code < 81000) {
    const status = code - 80000;
    names.push(`HTTP ${status}`);
    meanings.push({ key: 'err.submit.http', params: { status } });
    return { code, names, meanings };
  }
  if (code === 2 || code === 3 || code === 4) {
    meanings.push({ key: `err.submit.${code}` });
    return { code, names, meanings };
  }
  if (platform === 'linux') {
    const curl = CURL_RESULTS.get(code);
    if (curl) {
      names.push(curl[0]);
      meanings.push({ key: curl[1] });
      return { code, names, meanings };
    }
    return explainModuleError(code, platform);
  }
  return explainModuleError(code, platform);
}
