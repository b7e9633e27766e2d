// Which Windows release a report comes from, and the last day it received security updates.
//
// The agent writes the registry's product name (edition words included) with the kernel's
// build, except that every system of kernel 10.0 and build 22000 or later is named
// "Windows 11" without its edition: a server of such a build reads the same. Names may carry
// the maker's name and trademark marks ("Microsoft Windows 7" under Wine, "Windows Vista (TM)
// Business"), which are read past. So a release is told by the product family in the name
// (client or server, and which one), then by the build, and the edition only where the name
// still has it.
//
// Sources (the dates are the end of security updates; Microsoft always ends them on a
// Patch Tuesday):
// - Windows 10 and 11 feature updates: Microsoft Lifecycle, "Windows 10 Home and Pro",
//   "Windows 10 Enterprise and Education", "Windows 11 Home and Pro" and "Windows 11
//   Enterprise and Education" (Modern Lifecycle Policy); builds from the Windows 10 and
//   Windows 11 release information pages.
// - Long-term servicing editions: the same release information pages ("Enterprise LTSC"
//   rows) and Microsoft Lifecycle, "Windows 10 Enterprise LTSC 2021", "Windows 10 IoT
//   Enterprise LTSC 2021", "Windows 11 Enterprise LTSC 2024".
// - Older releases and servers (Fixed Lifecycle Policy, end of extended support):
//   Microsoft Lifecycle, "Windows Vista", "Windows 7", "Windows 8", "Windows 8.1",
//   "Windows Server 2008", "Windows Server 2008 R2", "Windows Server 2012",
//   "Windows Server 2012 R2", "Windows Server 2016", "Windows Server 2019",
//   "Windows Server 2022", "Windows Server 2025"; a service pack's own end from the same
//   pages. Paid extended security updates (ESU) are not counted.

// Windows 10 feature updates: build, version, Home and Pro end, Enterprise and Education end
// (Pro Education and Pro for Workstations follow Home and Pro).
export const WINDOWS_10_RELEASES = [
  { build: 10240, version: '1507', homePro: '2017-05-09', enterprise: '2017-05-09' },
  { build: 10586, version: '1511', homePro: '2017-10-10', enterprise: '2018-04-10' },
  { build: 14393, version: '1607', homePro: '2018-04-10', enterprise: '2019-04-09' },
  { build: 15063, version: '1703', homePro: '2018-10-09', enterprise: '2019-10-08' },
  { build: 16299, version: '1709', homePro: '2019-04-09', enterprise: '2020-10-13' },
  { build: 17134, version: '1803', homePro: '2019-11-12', enterprise: '2021-05-11' },
  { build: 17763, version: '1809', homePro: '2020-11-10', enterprise: '2021-05-11' },
  { build: 18362, version: '1903', homePro: '2020-12-08', enterprise: '2020-12-08' },
  { build: 18363, version: '1909', homePro: '2021-05-11', enterprise: '2022-05-10' },
  { build: 19041, version: '2004', homePro: '2021-12-14', enterprise: '2021-12-14' },
  { build: 19042, version: '20H2', homePro: '2022-05-10', enterprise: '2023-05-09' },
  { build: 19043, version: '21H1', homePro: '2022-12-13', enterprise: '2022-12-13' },
  { build: 19044, version: '21H2', homePro: '2023-06-13', enterprise: '2024-06-11' },
  { build: 19045, version: '22H2', homePro: '2025-10-14', enterprise: '2025-10-14' },
];

// Windows 11 feature updates. The agent drops the edition, so Home and Pro dates are judged
// (the earliest); Enterprise and Education get a year more, which the finding mentions.
export const WINDOWS_11_RELEASES = [
  { build: 22000, version: '21H2', homePro: '2023-10-10', enterprise: '2024-10-08' },
  { build: 22621, version: '22H2', homePro: '2024-10-08', enterprise: '2025-10-14' },
  { build: 22631, version: '23H2', homePro: '2025-11-11', enterprise: '2026-11-10' },
  { build: 26100, version: '24H2', homePro: '2026-10-13', enterprise: '2027-10-12' },
  { build: 26200, version: '25H2', homePro: '2027-10-12', enterprise: '2028-10-10' },
  { build: 28000, version: '26H1', homePro: '2028-03-14', enterprise: '2029-03-13' },
];

// Releases that share a Windows 11 build but are supported longer; the report cannot tell
// them apart from Windows 11, since the agent names all of them "Windows 11".
export const SAME_BUILD_AS_WINDOWS_11 = {
  26100: [
    { product: 'Windows 11 Enterprise LTSC 2024', endOfSupport: '2029-10-09' },
    { product: 'Windows 11 IoT Enterprise LTSC 2024', endOfSupport: '2034-10-10' },
    { product: 'Windows Server 2025', endOfSupport: '2034-11-14' },
  ],
};

// Windows 10 long-term servicing editions, by the year in their name or else by build.
export const WINDOWS_10_LTSC = [
  {
    year: '2015',
    build: 10240,
    product: 'Windows 10 Enterprise 2015 LTSB',
    endOfSupport: '2025-10-14',
  },
  {
    year: '2016',
    build: 14393,
    product: 'Windows 10 Enterprise 2016 LTSB',
    endOfSupport: '2026-10-13',
  },
  {
    year: '2019',
    build: 17763,
    product: 'Windows 10 Enterprise LTSC 2019',
    endOfSupport: '2029-01-09',
  },
  {
    year: '2021',
    build: 19044,
    product: 'Windows 10 Enterprise LTSC 2021',
    endOfSupport: '2027-01-12',
    iot: '2032-01-13',
  },
];

// Releases under the fixed lifecycle: a product, named in the system's name, and its builds;
// a release before its last service pack ended earlier than the product. Clients and servers
// of one kernel share their builds (6.2, build 9200, is Windows 8 and Windows Server 2012), so
// the name's family picks the table and the build the release.
export const FIXED_RELEASES = [
  {
    family: 'client',
    product: /^Windows Vista\b/,
    builds: {
      6000: ['Windows Vista', '2010-04-13'],
      6001: ['Windows Vista Service Pack 1', '2011-07-12'],
      6002: ['Windows Vista Service Pack 2', '2017-04-11'],
      6003: ['Windows Vista Service Pack 2', '2017-04-11'],
    },
  },
  {
    family: 'client',
    product: /^Windows 7\b/,
    builds: { 7600: ['Windows 7', '2013-04-09'], 7601: ['Windows 7 Service Pack 1', '2020-01-14'] },
  },
  {
    family: 'client',
    product: /^Windows 8(?!\.)\b/,
    builds: { 9200: ['Windows 8', '2016-01-12'] },
  },
  { family: 'client', product: /^Windows 8\.1\b/, builds: { 9600: ['Windows 8.1', '2023-01-10'] } },
  {
    family: 'server',
    product: /\bServer 2008 R2\b/,
    builds: {
      7600: ['Windows Server 2008 R2', '2013-04-09'],
      7601: ['Windows Server 2008 R2 Service Pack 1', '2020-01-14'],
    },
  },
  {
    family: 'server',
    product: /\bServer 2008(?! R2)\b/,
    builds: {
      6001: ['Windows Server 2008', '2011-07-12'],
      6002: ['Windows Server 2008 Service Pack 2', '2020-01-14'],
      6003: ['Windows Server 2008 Service Pack 2', '2020-01-14'],
    },
  },
  {
    family: 'server',
    product: /\bServer 2012 R2\b/,
    builds: { 9600: ['Windows Server 2012 R2', '2023-10-10'] },
  },
  {
    family: 'server',
    product: /\bServer 2012(?! R2)\b/,
    builds: { 9200: ['Windows Server 2012', '2023-10-10'] },
  },
  {
    family: 'server',
    product: /\bServer 2016\b/,
    builds: { 14393: ['Windows Server 2016', '2027-01-12'] },
  },
  {
    family: 'server',
    product: /\bServer 2019\b/,
    builds: { 17763: ['Windows Server 2019', '2029-01-09'] },
  },
  {
    family: 'server',
    product: /\bServer 2022\b/,
    builds: { 20348: ['Windows Server 2022', '2031-10-14'] },
  },
  {
    family: 'server',
    product: /\bServer 2025\b/,
    builds: { 26100: ['Windows Server 2025', '2034-11-14'] },
  },
];

// The name as the registry or WMI write it, read without what does not name the product:
// the maker's name in front ("Microsoft Windows 7") and the trademark marks of older
// systems ("Windows Vista (TM) Business", "Windows Server (R) 2008 Standard",
// "Microsoft® Windows Vista™ Business").
export function productName(name) {
  return String(name)
    .replace(/\((?:TM|R)\)|[™®]/gi, ' ')
    .replace(/\s+/g, ' ')
    .trim()
    .replace(/^Microsoft\s+/i, '');
}

// The product family a name says: a server (any edition with "Server" in its name, Hyper-V
// Server included), a client, or null for a name that is not a Windows system.
export function productFamily(product) {
  if (/^(Windows\b.*\bServer\b|Hyper-V Server\b)/.test(product)) return 'server';
  if (/^Windows\b/.test(product)) return 'client';
  return null;
}

// Edition words of Windows 10 names.
function windows10Edition(name) {
  if (/\bLTS[BC]\b/i.test(name)) return 'ltsc';
  if (/\bTeam\b/i.test(name)) return 'other';
  if (/\bPro Education\b/i.test(name)) return 'homePro';
  if (/\b(Enterprise|Education)\b/i.test(name)) return 'enterprise';
  if (/\bIoT\b/i.test(name)) return 'other';
  return 'homePro';
}

// The release of a report's OS, or why it is not judged:
//   {release: {product, version, build, editions, endOfSupport, enterpriseEnd?, sameBuild?}}
//   {notJudged: {reason, name, build}}, reason one of notWindows, noBuild, unknownEdition,
//   unknownBuild, unknownWindows11, unknownServer.
// `editions` names whose dates these are: homePro, enterprise, ltsc or all.
export function windowsRelease(os) {
  const written = typeof os.name === 'string' ? os.name : '';
  const name = productName(written);
  const buildText = typeof os.build === 'string' ? os.build : null;
  const notJudged = (reason) => ({ notJudged: { reason, name: written, build: buildText } });
  const family = productFamily(name);
  if (family === null) return notJudged('notWindows');
  if (buildText === null || !/^\d+$/.test(buildText)) return notJudged('noBuild');
  const build = Number(buildText);

  if (family === 'server') {
    const server = FIXED_RELEASES.find(
      (product) => product.family === 'server' && product.product.test(name),
    );
    // Servers without a year in their name are the semi-annual channel, whose releases are
    // not in these tables; a year the build does not belong to is not judged either.
    if (!server || !server.builds[build]) return notJudged('unknownServer');
    const [product, endOfSupport] = server.builds[build];
    return { release: { product, version: null, build, editions: 'all', endOfSupport } };
  }

  if (/^Windows 11\b/.test(name)) {
    const entry = WINDOWS_11_RELEASES.find((release) => release.build === build);
    if (!entry) return notJudged('unknownWindows11');
    return {
      release: {
        product: 'Windows 11',
        version: entry.version,
        build,
        editions: 'homePro',
        endOfSupport: entry.homePro,
        enterpriseEnd: entry.enterprise,
        sameBuild: SAME_BUILD_AS_WINDOWS_11[build] || [],
      },
    };
  }
  // The registry of Windows 11 still names Windows 10; a report has that name when the
  // kernel's version could not be read, and then the edition is known.
  if (/^Windows 10\b/.test(name) && build >= 22000) {
    const entry = WINDOWS_11_RELEASES.find((release) => release.build === build);
    const edition = windows10Edition(name);
    if (!entry) return notJudged('unknownBuild');
    if (edition === 'ltsc' && build === 26100) {
      const iot = /\bIoT\b/i.test(name);
      const product = SAME_BUILD_AS_WINDOWS_11[26100][iot ? 1 : 0];
      return {
        release: {
          product: product.product,
          version: null,
          build,
          editions: 'ltsc',
          endOfSupport: product.endOfSupport,
        },
      };
    }
    if (edition !== 'homePro' && edition !== 'enterprise') return notJudged('unknownEdition');
    return {
      release: {
        product: 'Windows 11',
        version: entry.version,
        build,
        editions: edition,
        endOfSupport: edition === 'enterprise' ? entry.enterprise : entry.homePro,
      },
    };
  }
  if (/^Windows 10\b/.test(name)) {
    const edition = windows10Edition(name);
    if (edition === 'other') return notJudged('unknownEdition');
    if (edition === 'ltsc') {
      const year = (name.match(/\b(20\d\d)\b/) || [])[1];
      const entry = WINDOWS_10_LTSC.find((release) =>
        year ? release.year === year : release.build === build,
      );
      if (!entry || entry.build !== build) return notJudged('unknownBuild');
      const iot = /\bIoT\b/i.test(name) && entry.iot;
      return {
        release: {
          product: iot ? entry.product.replace('Windows 10 ', 'Windows 10 IoT ') : entry.product,
          version: null,
          build,
          editions: 'ltsc',
          endOfSupport: iot ? entry.iot : entry.endOfSupport,
        },
      };
    }
    const entry = WINDOWS_10_RELEASES.find((release) => release.build === build);
    if (!entry) return notJudged('unknownBuild');
    return {
      release: {
        product: 'Windows 10',
        version: entry.version,
        build,
        editions: edition,
        endOfSupport: edition === 'enterprise' ? entry.enterprise : entry.homePro,
      },
    };
  }
  const fixed = FIXED_RELEASES.find(
    (product) => product.family === 'client' && product.product.test(name),
  );
  if (fixed) {
    const entry = fixed.builds[build];
    if (!entry) return notJudged('unknownBuild');
    return {
      release: { product: entry[0], version: null, build, editions: 'all', endOfSupport: entry[1] },
    };
  }
  return notJudged('unknownBuild');
}

// Whether the release was out of support on a day (YYYY-MM-DD): support lasts through its
// last day.
export function outOfSupportOn(release, day) {
  return day > release.endOfSupport;
}
