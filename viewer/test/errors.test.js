import { test } from 'node:test';
import assert from 'node:assert/strict';
import { explainSubmissionError, reportPlatform } from '../src/errors.js';
import { errorText } from '../src/findings.js';
import { setLanguage } from '../src/i18n.js';
import { report } from './helpers.js';

// Each case: a module's error code, the system the report comes from, and the text shown.
const moduleCases = [
  [0, 'windows', '0'],
  [
    2,
    'windows',
    '2 (ERROR_FILE_NOT_FOUND: the system cannot find the file; or the worker refused its command line)',
  ],
  [5, 'windows', '5 (ERROR_ACCESS_DENIED: access is denied)'],
  [6, 'windows', '6 (ERROR_INVALID_HANDLE: the handle is invalid)'],
  [8, 'windows', '8 (ERROR_NOT_ENOUGH_MEMORY: the worker hit its 32 MiB memory cap)'],
  [87, 'windows', '87 (ERROR_INVALID_PARAMETER: the module is unknown to the program)'],
  [1460, 'windows', '1460 (ERROR_TIMEOUT: the worker was stopped at its time limit)'],
  [259, 'windows', '259 (STILL_ACTIVE: the worker was still running)'],
  [
    3221225477,
    'windows',
    '3221225477 (0xC0000005, STATUS_ACCESS_VIOLATION: access violation: the worker crashed reading or writing memory it may not use)',
  ],
  [
    3221225786,
    'windows',
    '3221225786 (0xC000013A, STATUS_CONTROL_C_EXIT: ended by Ctrl+C, the console closing, log-off or shut-down)',
  ],
  [
    3221226505,
    'windows',
    '3221226505 (0xC0000409, STATUS_STACK_BUFFER_OVERRUN: the worker stopped itself on a detected fault (stack buffer overrun or fail-fast))',
  ],
  [3221225999, 'windows', '3221225999 (0xC000020F: the worker crashed with this exception code)'],
  [4242, 'windows', '4242 (a number the viewer has no meaning for)'],
  [8, 'linux', '8 (the worker hit its 32 MiB memory cap)'],
  [1460, 'linux', '1460 (the worker was stopped at its time limit)'],
  [2, 'linux', '2 (ENOENT: no such file or directory; or the worker refused its command line)'],
  [13, 'linux', '13 (EACCES: permission denied)'],
  [
    137,
    'linux',
    '137 (SIGKILL: the worker was ended by signal 9 SIGKILL; or killed: most often the memory cap or the system ended it)',
  ],
  [
    139,
    'linux',
    '139 (SIGSEGV: the worker was ended by signal 11 SIGSEGV; or it crashed reading or writing memory it may not use)',
  ],
  [3221225477, 'linux', '3221225477 (a number the viewer has no meaning for)'],
  [5, null, '5 (ERROR_ACCESS_DENIED: access is denied)'],
];

test('module error codes with their meaning, by the system the report comes from', () => {
  for (const [code, platform, expected] of moduleCases)
    assert.equal(errorText(code, platform), expected, `${code} on ${platform}`);
});

test('the same meaning in Spanish', () => {
  try {
    setLanguage('es');
    assert.equal(
      errorText(3221225477, 'windows'),
      '3221225477 (0xC0000005, STATUS_ACCESS_VIOLATION: infracción de acceso: el proceso de trabajo se bloqueó al leer o escribir memoria que no puede usar)',
    );
  } finally {
    setLanguage('en');
  }
});

test('a submission result: 80000 + the HTTP status, the worker codes, transport errors', () => {
  const cases = [
    [80400, 'windows', ['HTTP 400'], 'err.submit.http', { status: 400 }],
    [80503, 'linux', ['HTTP 503'], 'err.submit.http', { status: 503 }],
    [4, 'windows', [], 'err.submit.4', undefined],
    [12029, 'windows', ['ERROR_WINHTTP_CANNOT_CONNECT'], 'err.win.12029', undefined],
    [60, 'linux', ['CURLE_PEER_FAILED_VERIFICATION'], 'err.curl.60', undefined],
  ];
  for (const [code, platform, names, key, params] of cases) {
    const explained = explainSubmissionError(code, platform);
    assert.deepEqual(explained.names, names, String(code));
    assert.equal(explained.meanings[0].key, key, String(code));
    assert.deepEqual(explained.meanings[0].params, params, String(code));
  }
});

test('the system of a report: its OS name, else its volumes', () => {
  assert.equal(reportPlatform(report()), 'windows');
  assert.equal(
    reportPlatform(
      report((r) => {
        r.os.name = 'Debian GNU/Linux 12 (bookworm)';
      }),
    ),
    'linux',
  );
  assert.equal(
    reportPlatform(
      report((r) => {
        r.os = {};
      }),
    ),
    'windows',
  );
  assert.equal(
    reportPlatform(
      report((r) => {
        r.os = {};
        r.storage = [{ ...r.storage[0], volume: '/' }];
      }),
    ),
    'linux',
  );
  assert.equal(
    reportPlatform(
      report((r) => {
        r.os = {};
        r.storage = [];
      }),
    ),
    null,
  );
});
