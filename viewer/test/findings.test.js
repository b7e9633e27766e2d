import { test } from 'node:test';
import assert from 'node:assert/strict';
import { findings } from '../src/findings.js';
import { report, validateScan } from './helpers.js';

const setVolume = (index, values) => (r) => {
  Object.assign(r.storage[index], values);
};
const setModule = (id, values) => (r) => {
  Object.assign(
    r.modules.find((m) => m.id === id),
    values,
  );
};

// Each case: a change to the healthy Windows report, and the findings it must give
// (severity, member, a piece of the text), in rank order.
const cases = [
  ['a healthy report has no finding', () => {}, []],
  [
    'a nearly full system volume is critical',
    setVolume(0, { free_gb: 0.5 }),
    [
      [
        'critical',
        'storage[0].free_gb',
        'The system volume C:\\ has 0.50 GB free of 476.34 GB (0.10 %): under 10 GB',
      ],
    ],
  ],
  [
    'under 10 GB on the system volume',
    setVolume(0, { capacity_gb: 60, free_gb: 9.99 }),
    [['warning', 'storage[0].free_gb', 'under 10 GB on the system volume']],
  ],
  ['10 GB on the system volume is enough', setVolume(0, { capacity_gb: 60, free_gb: 10 }), []],
  [
    'under 10 % free on another volume',
    setVolume(1, { free_gb: 93.1 }),
    [
      [
        'warning',
        'storage[1].free_gb',
        'Volume D:\\ has 93.10 GB free of 931.51 GB (10.0 %): under 10 % free',
      ],
    ],
  ],
  ['10 % free is enough', setVolume(1, { free_gb: 93.16 }), []],
  [
    'free space not measured',
    setVolume(1, { free_gb: null, capacity_gb: null }),
    [['notice', 'storage[1].free_gb', 'Free space on D:\\ was not measured']],
  ],
  [
    'a hard-disk system volume',
    setVolume(0, { type: 'HDD' }),
    [['warning', 'storage[0].type', 'C:\\ is on a hard disk (HDD)']],
  ],
  [
    'a system volume of unknown type',
    setVolume(0, { type: 'UNKNOWN' }),
    [['notice', 'storage[0].type', 'was not measured']],
  ],
  [
    'the root file system is the Linux system volume',
    (r) => {
      r.storage = [{ ...r.storage[0], volume: '/', free_gb: 4 }];
    },
    [['warning', 'storage[0].free_gb', 'The system volume / has 4.00 GB free']],
  ],
  [
    'without the system volume in the list, the probe figure is judged',
    (r) => {
      r.storage = [];
      r.resource_probe.system_free_mb = 500;
    },
    [['critical', 'resource_probe.system_free_mb', 'The system drive has 0.49 GB free']],
  ],
  [
    'memory pressure HIGH',
    (r) => {
      r.memory.pressure = 'HIGH';
    },
    [['warning', 'memory.pressure', 'Memory pressure was high']],
  ],
  [
    'memory pressure not measured',
    (r) => {
      r.memory.pressure = null;
    },
    [['notice', 'memory.pressure', 'Memory pressure was not measured']],
  ],
  [
    'a problem device with its meaning',
    (r) => {
      r.devices.push({ name: 'PCI Device', class: null, problem_code: 28 });
      r.drivers.error_count = 1;
    },
    [
      [
        'warning',
        'devices[3].problem_code',
        'Device "PCI Device" has problem code 28: the drivers for the device are not installed',
      ],
    ],
  ],
  [
    'a code outside the published list',
    (r) => {
      r.devices[0].problem_code = 99;
      r.drivers.error_count = 1;
    },
    [
      [
        'warning',
        'devices[0].problem_code',
        '(Net) has problem code 99: a code that is not in the published list',
      ],
    ],
  ],
  [
    'problem devices beyond the list',
    (r) => {
      r.devices[1].problem_code = 43;
      r.drivers.error_count = 5;
    },
    [
      [
        'warning',
        'devices[1].problem_code',
        'Windows stopped the device because it reported problems',
      ],
      ['warning', 'drivers.error_count', '4 more devices have a problem'],
    ],
  ],
  [
    'a device whose status could not be read',
    (r) => {
      r.devices[2].problem_code = null;
      r.drivers = { error_count: null, observed_errors: 0, device_count: 143, complete: false };
    },
    [
      ['notice', 'devices[2].problem_code', 'could not be read'],
      ['notice', 'drivers.complete', 'not fully measured'],
    ],
  ],
  [
    'a device list that could not be opened',
    (r) => {
      r.devices = [];
      r.drivers = { error_count: null };
    },
    [['notice', 'drivers.error_count', 'could not be opened']],
  ],
  [
    'many system error events',
    (r) => {
      r.events.system_errors_7d = 12;
    },
    [['warning', 'events.system_errors_7d', '12 system error events in the last 7 days']],
  ],
  [
    'the count cut at its limit',
    (r) => {
      Object.assign(r.events, { system_errors_7d: 64, complete: false });
    },
    [['warning', 'events.system_errors_7d', 'At least 64 system error events']],
  ],
  [
    'a few system error events',
    (r) => {
      r.events.system_errors_7d = 1;
    },
    [['notice', 'events.system_errors_7d', '1 system error event in the last 7 days']],
  ],
  [
    'events not measured',
    (r) => {
      Object.assign(r.events, { system_errors_7d: null, complete: false });
    },
    [['notice', 'events.system_errors_7d', 'were not measured']],
  ],
  [
    'antivirus stopped, firewall unknown',
    (r) => {
      r.security.defender_service_running = false;
      r.security.firewall_service_running = null;
    },
    [
      ['critical', 'security.defender_service_running', 'The antivirus service was not running'],
      [
        'notice',
        'security.firewall_service_running',
        'Whether the firewall service runs was not measured',
      ],
    ],
  ],
  [
    'Windows 10 22H2 the day after its end',
    (r) => {
      r.os = { ...r.os, name: 'Windows 10 Pro', build: '19045' };
      r.timestamp = '2025-10-15T00:00:00Z';
    },
    [
      [
        'critical',
        'os.build',
        'Windows 10 version 22H2 (build 19045) is out of support since October 14, 2025 (Home and Pro editions): it gets no security updates; the report is of October 15, 2025.',
      ],
    ],
  ],
  [
    'Windows 10 22H2 on its last day',
    (r) => {
      r.os = { ...r.os, name: 'Windows 10 Home', build: '19045' };
      r.timestamp = '2025-10-14T23:59:59Z';
    },
    [],
  ],
  [
    'Windows 11 21H2 after its end',
    (r) => {
      r.os.build = '22000';
      r.timestamp = '2023-10-11T08:00:00Z';
    },
    [['critical', 'os.build', 'Windows 11 version 21H2 (build 22000)']],
  ],
  [
    'an Enterprise edition has its own dates',
    (r) => {
      r.os = { ...r.os, name: 'Windows 10 Enterprise', build: '19044' };
    },
    [
      [
        'critical',
        'os.build',
        'Windows 10 version 21H2 (build 19044) is out of support since June 11, 2024 (Enterprise and Education editions)',
      ],
    ],
  ],
  [
    'an Enterprise edition within its longer support',
    (r) => {
      r.os = { ...r.os, name: 'Windows 10 Education', build: '19044' };
      r.timestamp = '2024-01-02T00:00:00Z';
    },
    [],
  ],
  [
    'a Surface Hub edition is not judged',
    (r) => {
      r.os = { ...r.os, name: 'Windows 10 Team', build: '19045' };
    },
    [
      [
        'notice',
        'os.name',
        'Support status not judged: Windows 10 Team is an edition whose dates the viewer does not know',
      ],
    ],
  ],
  [
    'a long-term servicing edition by the year in its name',
    (r) => {
      r.os = { ...r.os, name: 'Windows 10 Enterprise LTSC 2019', build: '17763' };
    },
    [],
  ],
  [
    'the IoT long-term servicing edition lasts longer',
    (r) => {
      r.os = { ...r.os, name: 'Windows 10 IoT Enterprise LTSC 2021', build: '19044' };
      r.timestamp = '2028-01-04T00:00:00Z';
    },
    [],
  ],
  [
    'the long-term servicing edition of 2021 after its end',
    (r) => {
      r.os = { ...r.os, name: 'Windows 10 Enterprise LTSC 2021', build: '19044' };
      r.timestamp = '2028-01-04T00:00:00Z';
    },
    [
      [
        'critical',
        'os.build',
        'Windows 10 Enterprise LTSC 2021 (build 19044) is out of support since January 12, 2027 (long-term servicing edition)',
      ],
    ],
  ],
  [
    'Windows 7 with Service Pack 1',
    (r) => {
      r.os = {
        ...r.os,
        name: 'Windows 7 Professional',
        version: '6.1',
        build: '7601',
        boot_mode: 'UNKNOWN',
      };
    },
    [
      [
        'critical',
        'os.build',
        'Windows 7 Service Pack 1 (build 7601) is out of support since January 14, 2020 (all editions)',
      ],
    ],
  ],
  [
    'Windows 7 without a service pack ended earlier',
    (r) => {
      r.os = { ...r.os, name: 'Windows 7 Ultimate', version: '6.1', build: '7600' };
    },
    [['critical', 'os.build', 'since April 9, 2013']],
  ],
  [
    'Windows 8',
    (r) => {
      r.os = { ...r.os, name: 'Windows 8 Pro', version: '6.2', build: '9200' };
    },
    [['critical', 'os.build', 'Windows 8 (build 9200) is out of support since January 12, 2016']],
  ],
  [
    'Windows 8.1',
    (r) => {
      r.os = { ...r.os, name: 'Windows 8.1 Pro', version: '6.3', build: '9600' };
    },
    [['critical', 'os.build', 'Windows 8.1 (build 9600) is out of support since January 10, 2023']],
  ],
  [
    'a Windows 7 build that is no Windows 7',
    (r) => {
      r.os = { ...r.os, name: 'Windows 7 Professional', build: '9600' };
    },
    [['notice', 'os.name', "Windows 7 Professional build 9600 is not in the viewer's table"]],
  ],
  [
    'Windows Server 2008 R2',
    (r) => {
      r.os = { ...r.os, name: 'Windows Server 2008 R2 Standard', version: '6.1', build: '7601' };
    },
    [
      [
        'critical',
        'os.build',
        'Windows Server 2008 R2 Service Pack 1 (build 7601) is out of support since January 14, 2020',
      ],
    ],
  ],
  [
    'Windows Server 2012',
    (r) => {
      r.os = { ...r.os, name: 'Windows Server 2012 Datacenter', version: '6.2', build: '9200' };
    },
    [
      [
        'critical',
        'os.build',
        'Windows Server 2012 (build 9200) is out of support since October 10, 2023',
      ],
    ],
  ],
  [
    'Windows Server 2012 R2',
    (r) => {
      r.os = { ...r.os, name: 'Windows Server 2012 R2 Standard', version: '6.3', build: '9600' };
    },
    [['critical', 'os.build', 'Windows Server 2012 R2 (build 9600)']],
  ],
  [
    'Windows Server 2016, 2019 and 2022 in support',
    (r) => {
      r.os = { ...r.os, name: 'Windows Server 2016 Standard', build: '14393' };
    },
    [],
  ],
  [
    'Windows Server 2022 after its end',
    (r) => {
      r.os = { ...r.os, name: 'Windows Server 2022 Datacenter', build: '20348' };
      r.timestamp = '2031-10-15T00:00:00Z';
    },
    [
      [
        'critical',
        'os.build',
        'Windows Server 2022 (build 20348) is out of support since October 14, 2031',
      ],
    ],
  ],
  [
    'a semi-annual server release is not judged',
    (r) => {
      r.os = { ...r.os, name: 'Windows Server Datacenter', build: '19042' };
    },
    [
      [
        'notice',
        'os.name',
        'Windows Server Datacenter build 19042 is a server release the viewer does not know',
      ],
    ],
  ],
  [
    'Windows 11 24H2 shares its build with longer-supported releases',
    (r) => {
      r.os.build = '26100';
      r.timestamp = '2026-12-01T00:00:00Z';
    },
    [
      [
        'critical',
        'os.build',
        'Enterprise and Education editions of the same version get updates until October 12, 2027; the report does not name the edition. Build 26100 is also Windows 11 Enterprise LTSC 2024 (supported until October 9, 2029); Windows 11 IoT Enterprise LTSC 2024 (supported until October 10, 2034); Windows Server 2025 (supported until November 14, 2034)',
      ],
    ],
  ],
  [
    'Windows 11 24H2 in support',
    (r) => {
      r.os.build = '26100';
    },
    [],
  ],
  [
    'Pro Education follows Pro',
    (r) => {
      r.os = { ...r.os, name: 'Windows 10 Pro Education', build: '19044' };
    },
    [['critical', 'os.build', 'version 21H2']],
  ],
  [
    'a build the table does not know',
    (r) => {
      r.os.build = '27000';
    },
    [
      [
        'notice',
        'os.name',
        'Windows 11 build 27000 is not in the viewer\'s table of Windows 11 releases (a server of build 22000 or later, such as Windows Server 23H2, is also named "Windows 11" in the report)',
      ],
    ],
  ],
  [
    'a Linux system is not judged',
    (r) => {
      r.os = { ...r.os, name: 'Debian GNU/Linux 12 (bookworm)', version: '6.1', build: '0' };
    },
    [
      [
        'notice',
        'os.name',
        'Support status not judged: Debian GNU/Linux 12 (bookworm) is not a Windows release',
      ],
    ],
  ],
  [
    'LOW_RESOURCE',
    (r) => {
      r.execution.resource_mode = 'LOW_RESOURCE';
    },
    [['warning', 'execution.resource_mode', 'short of memory']],
  ],
  [
    'modules that timed out, failed or were skipped',
    (r) => {
      setModule('15-processes', { status: 'TIMEOUT', duration_ms: 3001, error_code: 1460 })(r);
      setModule('16-startup', { status: 'ERROR', error_code: 5 })(r);
      setModule('14-network', { status: 'ERROR', error_code: 87 })(r);
      setModule('19-security-services', { status: 'SKIPPED' })(r);
      delete r.processes;
      delete r.startup;
      delete r.network;
      delete r.security;
      delete r.coverage;
    },
    [
      [
        'warning',
        'modules[6].status',
        'Module "Network" failed with error 87 (ERROR_INVALID_PARAMETER: the module is unknown to the program), so the report lacks the network adapters',
      ],
      [
        'warning',
        'modules[7].status',
        'Module "Processes" was stopped at its time limit after 3,001 ms, so the report lacks the process list',
      ],
      [
        'warning',
        'modules[8].status',
        'Module "Startup entries" failed with error 5 (ERROR_ACCESS_DENIED: access is denied)',
      ],
      ['notice', 'modules[11].status', 'Module "Security services" was skipped'],
    ],
  ],
];

test('findings of single changes, with severity, member and text', async (t) => {
  for (const [name, change, expected] of cases) {
    await t.test(name, () => {
      const changed = report(change);
      assert.ok(
        validateScan(changed),
        `the case is a valid report: ${JSON.stringify(validateScan.errors)}`,
      );
      const got = findings(changed);
      assert.deepEqual(
        got.map((f) => [f.severity, f.member]),
        expected.map(([severity, member]) => [severity, member]),
      );
      expected.forEach(([, , text], i) =>
        assert.ok(got[i].text.includes(text), `"${got[i].text}" holds "${text}"`),
      );
    });
  }
});

test('an EMERGENCY run ranks critical findings first and says what is missing', () => {
  const emergency = report((r) => {
    r.execution.resource_mode = 'EMERGENCY';
    r.execution.profile = 'EMERGENCY';
    r.resource_probe.mode = 'EMERGENCY';
    r.resource_probe.system_free_mb = 200;
    r.memory.pressure = 'HIGH';
    r.storage = [];
    for (const member of [
      'drivers',
      'devices',
      'network',
      'processes',
      'startup',
      'performance',
      'memory_observation',
      'events',
      'security',
      'coverage',
    ])
      delete r[member];
    for (const m of r.modules.slice(4))
      Object.assign(m, { status: 'SKIPPED', duration_ms: 0, worker_peak_working_set_bytes: 0 });
  });
  assert.ok(validateScan(emergency));
  const got = findings(emergency);
  assert.deepEqual(
    got.slice(0, 2).map((f) => f.key),
    ['volume-free:system', 'resource-mode'],
  );
  assert.equal(got[2].key, 'memory-pressure');
  assert.equal(
    got.filter((f) => f.key.startsWith('module:') && f.text.includes('was skipped')).length,
    8,
  );
  assert.deepEqual([...new Set(got.map((f) => f.severity))], ['critical', 'warning', 'notice']);
});

test('unknown values are never called OK', () => {
  const unknown = report((r) => {
    r.memory.pressure = null;
    r.storage[0] = { ...r.storage[0], type: 'UNKNOWN', free_gb: null, capacity_gb: null };
    r.events = { system_errors_7d: null, window_days: 7, complete: false, limit: 64 };
    r.security = { ...r.security, defender_service_running: null, firewall_service_running: null };
    r.os.build = null;
  });
  const got = findings(unknown);
  assert.equal(got.length, 7);
  for (const finding of got) {
    assert.equal(finding.severity, 'notice');
    assert.match(finding.text, /not (measured|judged|fully)/);
    assert.doesNotMatch(finding.text, /\bOK\b/);
  }
});
