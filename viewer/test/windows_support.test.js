import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FIXED_RELEASES, SAME_BUILD_AS_WINDOWS_11, WINDOWS_10_LTSC, WINDOWS_10_RELEASES, WINDOWS_11_RELEASES, windowsRelease } from '../src/windows_support.js';

function allDates() {
  const dates = [];
  for (const release of [...WINDOWS_10_RELEASES, ...WINDOWS_11_RELEASES]) dates.push(release.homePro, release.enterprise);
  for (const release of WINDOWS_10_LTSC) dates.push(release.endOfSupport, ...(release.iot ? [release.iot] : []));
  for (const product of FIXED_RELEASES) for (const [, date] of Object.values(product.builds)) dates.push(date);
  for (const others of Object.values(SAME_BUILD_AS_WINDOWS_11)) for (const other of others) dates.push(other.endOfSupport);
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
    [{ name: 'Windows Vista Business', build: '6002' }, 'Windows Vista Service Pack 2', '2017-04-11'],
    [{ name: 'Windows 8.1 Pro with Media Center', build: '9600' }, 'Windows 8.1', '2023-01-10'],
    [{ name: 'Windows Server 2008 Enterprise', build: '6002' }, 'Windows Server 2008 Service Pack 2', '2020-01-14'],
    [{ name: 'Windows Server 2019 Standard', build: '17763' }, 'Windows Server 2019', '2029-01-09'],
    [{ name: 'Windows Server 2025 Standard', build: '26100' }, 'Windows Server 2025', '2034-11-14'],
    [{ name: 'Windows 10 Enterprise 2016 LTSB', build: '14393' }, 'Windows 10 Enterprise 2016 LTSB', '2026-10-13'],
    [{ name: 'Windows 10 Enterprise LTSC', build: '17763' }, 'Windows 10 Enterprise LTSC 2019', '2029-01-09'],
    [{ name: 'Windows 10 Pro for Workstations', build: '19045' }, 'Windows 10', '2025-10-14'],
    [{ name: 'Windows 10 Home Single Language', build: '19044' }, 'Windows 10', '2023-06-13'],
    [{ name: 'Windows 11', build: '22631' }, 'Windows 11', '2025-11-11'],
    // Without the kernel's version the registry's name stays, edition and all.
    [{ name: 'Windows 10 Pro', version: null, build: '22631' }, 'Windows 11', '2025-11-11'],
    [{ name: 'Windows 10 Enterprise', version: null, build: '22631' }, 'Windows 11', '2026-11-10'],
    [{ name: 'Windows 10 Enterprise LTSC', version: null, build: '26100' }, 'Windows 11 Enterprise LTSC 2024', '2029-10-09'],
    [{ name: 'Windows 10 IoT Enterprise LTSC', version: null, build: '26100' }, 'Windows 11 IoT Enterprise LTSC 2024', '2034-10-10'],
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
  for (const [os, reason] of notJudged) assert.equal(windowsRelease(os).notJudged.reason, reason, JSON.stringify(os));
});
