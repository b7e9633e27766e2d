import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FIXED_RELEASES,
  SAME_BUILD_AS_WINDOWS_11,
  WINDOWS_10_LTSC,
  WINDOWS_10_RELEASES,
  WINDOWS_11_RELEASES,
  productName,
  windowsRelease,
} from '../src/windows_support.js';

function allDates() {
  const dates = [];
  for (const release of [...WINDOWS_10_RELEASES, ...WINDOWS_11_RELEASES])
    dates.push(release.homePro, release.enterprise);
  for (const release of WINDOWS_10_LTSC)
    dates.push(release.endOfSupport, ...(release.iot ? [release.iot] : []));
  for (const product of FIXED_RELEASES)
    for (const [, date] of Object.values(product.builds)) dates.push(date);
  for (const others of Object.values(SAME_BUILD_AS_WINDOWS_11))
    for (const other of others) dates.push(other.endOfSupport);
  return dates;
}

test('every end of support falls on a Tuesday, the day updates are released', () => {
  for (const date of allDates()) assert.equal(new Date(`${date}T00:00:00Z`).getUTCDay(), 2, date);
});

test('feature updates are in build order and Enterprise never ends before Home and Pro', () => {
  for (const table of [WINDOWS_10_RELEASES, WINDOWS_11_RELEASES]) {
    table.forEach((release, i) => {
      if (i > 0) assert.ok(release.build > table[i - 1].build);
      assert.ok(release.enterprise >= release.homePro, release.version);
    });
  }
});

test('what each name and build is judged as', () => {
  const cases = [
    [{ name: 'Windows 7 Home Premium', build: '7601' }, 'Windows 7 Service Pack 1', '2020-01-14'],
    [
      { name: 'Windows Vista Business', build: '6002' },
      'Windows Vista Service Pack 2',
      '2017-04-11',
    ],
    [{ name: 'Windows 8.1 Pro with Media Center', build: '9600' }, 'Windows 8.1', '2023-01-10'],
    [
      { name: 'Windows Server 2008 Enterprise', build: '6002' },
      'Windows Server 2008 Service Pack 2',
      '2020-01-14',
    ],
    [{ name: 'Windows Server 2019 Standard', build: '17763' }, 'Windows Server 2019', '2029-01-09'],
    [{ name: 'Windows Server 2025 Standard', build: '26100' }, 'Windows Server 2025', '2034-11-14'],
    [
      { name: 'Windows 10 Enterprise 2016 LTSB', build: '14393' },
      'Windows 10 Enterprise 2016 LTSB',
      '2026-10-13',
    ],
    [
      { name: 'Windows 10 Enterprise LTSC', build: '17763' },
      'Windows 10 Enterprise LTSC 2019',
      '2029-01-09',
    ],
    [{ name: 'Windows 10 Pro for Workstations', build: '19045' }, 'Windows 10', '2025-10-14'],
    [{ name: 'Windows 10 Home Single Language', build: '19044' }, 'Windows 10', '2023-06-13'],
    [{ name: 'Windows 11', build: '22631' }, 'Windows 11', '2025-11-11'],
    // Without the kernel's version the registry's name stays, edition and all.
    [{ name: 'Windows 10 Pro', version: null, build: '22631' }, 'Windows 11', '2025-11-11'],
    [{ name: 'Windows 10 Enterprise', version: null, build: '22631' }, 'Windows 11', '2026-11-10'],
    [
      { name: 'Windows 10 Enterprise LTSC', version: null, build: '26100' },
      'Windows 11 Enterprise LTSC 2024',
      '2029-10-09',
    ],
    [
      { name: 'Windows 10 IoT Enterprise LTSC', version: null, build: '26100' },
      'Windows 11 IoT Enterprise LTSC 2024',
      '2034-10-10',
    ],
  ];
  for (const [os, product, end] of cases) {
    const judged = windowsRelease(os);
    assert.ok(judged.release, `${os.name} ${os.build}: ${JSON.stringify(judged)}`);
    assert.equal(judged.release.product, product);
    assert.equal(judged.release.endOfSupport, end);
  }
  const notJudged = [
    [{ name: 'Windows 10 Pro', build: null }, 'noBuild'],
    [{ name: 'Windows 10 Pro', build: '1904x' }, 'noBuild'],
    [{ name: 'Windows', build: '9999' }, 'unknownBuild'],
    [{ name: 'Windows 11', build: '25398' }, 'unknownWindows11'],
    [{ name: 'Windows Server Standard', build: '17134' }, 'unknownServer'],
    [{ name: 'Windows 10 Enterprise LTSC 2019', build: '19044' }, 'unknownBuild'],
    [{ name: 'Ubuntu 24.04 LTS', build: '0' }, 'notWindows'],
    [{}, 'notWindows'],
  ];
  for (const [os, reason] of notJudged)
    assert.equal(windowsRelease(os).notJudged.reason, reason, JSON.stringify(os));
});

// Names as real systems write them (the registry's ProductName, WMI's Caption, Wine's), with
// the build: the family in the name picks client or server, the build the release.
test('the names real systems write', () => {
  const cases = [
    ['Microsoft Windows 7', '7601', 'Windows 7 Service Pack 1', '2020-01-14'],
    ['Microsoft Windows 7 Professional', '7600', 'Windows 7', '2013-04-09'],
    ['Windows Vista (TM) Business', '6002', 'Windows Vista Service Pack 2', '2017-04-11'],
    [
      'Microsoft® Windows Vista™ Home Premium',
      '6001',
      'Windows Vista Service Pack 1',
      '2011-07-12',
    ],
    [
      'Windows Server (R) 2008 Standard',
      '6002',
      'Windows Server 2008 Service Pack 2',
      '2020-01-14',
    ],
    ['Microsoft® Windows Server® 2008 Enterprise', '6001', 'Windows Server 2008', '2011-07-12'],
    [
      'Windows Server 2008 R2 Datacenter',
      '7601',
      'Windows Server 2008 R2 Service Pack 1',
      '2020-01-14',
    ],
    [
      'Windows Storage Server 2008 R2 Essentials',
      '7601',
      'Windows Server 2008 R2 Service Pack 1',
      '2020-01-14',
    ],
    // 6.2, build 9200: the client is Windows 8, the server Windows Server 2012.
    ['Windows 8 Pro', '9200', 'Windows 8', '2016-01-12'],
    ['Microsoft Windows 8 Enterprise', '9200', 'Windows 8', '2016-01-12'],
    ['Windows Server 2012 Standard', '9200', 'Windows Server 2012', '2023-10-10'],
    ['Microsoft Windows Server 2012 R2 Datacenter', '9600', 'Windows Server 2012 R2', '2023-10-10'],
    ['Windows 8.1 Pro', '9600', 'Windows 8.1', '2023-01-10'],
    ['Windows 10 Pro', '19045', 'Windows 10', '2025-10-14'],
    ['Microsoft Windows 10 Enterprise', '19045', 'Windows 10', '2025-10-14'],
    ['Windows Server 2016 Standard', '14393', 'Windows Server 2016', '2027-01-12'],
    ['Windows Server 2019 Datacenter', '17763', 'Windows Server 2019', '2029-01-09'],
    ['Hyper-V Server 2019', '17763', 'Windows Server 2019', '2029-01-09'],
    ['Windows Server 2022 Standard', '20348', 'Windows Server 2022', '2031-10-14'],
    ['Windows 11', '26100', 'Windows 11', '2026-10-13'],
  ];
  for (const [name, build, product, end] of cases) {
    const judged = windowsRelease({ name, build });
    assert.ok(judged.release, `${name} ${build}: ${JSON.stringify(judged)}`);
    assert.deepEqual(
      [judged.release.product, judged.release.endOfSupport],
      [product, end],
      `${name} ${build}`,
    );
  }
  const notJudged = [
    // A server's build with a client's name, and the other way round.
    ['Windows 8 Pro', '9600', 'unknownBuild'],
    ['Windows Server 2012 Standard', '9600', 'unknownServer'],
    ['Windows Server (R) 2008 Standard', '7601', 'unknownServer'],
    // A semi-annual server names no year; a small-business server is not in the tables.
    ['Windows Server Datacenter', '17763', 'unknownServer'],
    ['Windows Small Business Server 2011 Standard', '7601', 'unknownServer'],
    ['Microsoft Windows', '7601', 'unknownBuild'],
    ['Microsoft Corporation Linux', '1', 'notWindows'],
  ];
  for (const [name, build, reason] of notJudged)
    assert.equal(windowsRelease({ name, build }).notJudged?.reason, reason, `${name} ${build}`);
});

test('the product name without the maker and the trademark marks', () => {
  const cases = [
    ['Microsoft Windows 7', 'Windows 7'],
    ['Windows Vista (TM) Business', 'Windows Vista Business'],
    ['Windows Server (R) 2008 Standard', 'Windows Server 2008 Standard'],
    ['Microsoft® Windows Server® 2008 Enterprise', 'Windows Server 2008 Enterprise'],
    ['Windows 7 Ultimate (tm)', 'Windows 7 Ultimate'],
    ['  Windows 10 Pro ', 'Windows 10 Pro'],
  ];
  for (const [written, product] of cases) assert.equal(productName(written), product, written);
});
