// Findings: plain functions from a report object to a ranked list of
// {severity, key, text, member}. `member` is the report member a finding comes from (a path
// such as "storage[0].free_gb"); `key` names the finding's subject so that two reports can be
// compared. Only what the report contains is judged: a value the report has as null says
// "not measured", and a member that is missing because its module failed is told once, by
// the module's own finding.

import { deviceProblem } from './device_problems.js';
import { outOfSupportOn, windowsRelease } from './windows_support.js';
import { explainModuleError, reportPlatform } from './errors.js';
import { MODULE_TIME_LIMITS_MS } from './agent_modules.js';
import { t } from './i18n.js';
import { moduleName } from './words.js';
import { formatDay, formatGb, formatMs, formatPercent, isNumber } from './format.js';

// Most urgent first; the list is ranked by this order and keeps the report's order within a
// severity.
export const SEVERITIES = ['critical', 'warning', 'notice'];

// Under a tenth free, a volume has little room for updates, temporary files and restore
// points, and file systems fragment quickly.
export const LOW_FREE_SHARE = 0.1;
// A Windows feature update needs about 10 GB free on the system volume, which also holds
// the page file and the update cache.
export const SYSTEM_MIN_FREE_GB = 10;
// Under 1 GB free the page file cannot grow and saving, updating and temporary files fail.
export const NEARLY_FULL_GB = 1;
// The report does not say which volume holds the system: Windows is on C: unless its
// installer was told otherwise, and the Linux build's system is the root file system.
// Without such a volume in the list, the probe's free space of the system drive is judged.
export const SYSTEM_VOLUME_ROOTS = ['C:\\', '/'];
// A healthy PC logs a few system errors a week (a time sync, a service start); from ten on
// they point to a recurring fault.
export const EVENT_WARNING_COUNT = 10;
// The memory load from which the agent reports pressure "HIGH".
export const HIGH_PRESSURE_LOAD = 85;

// The modules whose failure leaves data out of the report: every one a worker runs. The text
// key of what each contributes is `module.data.<id>`.
export const MODULES_WITH_DATA = Object.keys(MODULE_TIME_LIMITS_MS);

export function findings(report) {
  const list = [];
  const add = (severity, key, text, member) => list.push({ severity, key, text, member });
  operatingSystemFindings(report, add);
  memoryFindings(report, add);
  storageFindings(report, add);
  resourceModeFindings(report, add);
  deviceFindings(report, add);
  eventFindings(report, add);
  securityFindings(report, add);
  moduleFindings(report, add);
  return rankFindings(list);
}

export function rankFindings(list) {
  return list
    .map((finding, index) => ({ finding, index }))
    .sort(
      (a, b) =>
        SEVERITIES.indexOf(a.finding.severity) - SEVERITIES.indexOf(b.finding.severity) ||
        a.index - b.index,
    )
    .map(({ finding }) => finding);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function hasMembers(value) {
  return isObject(value) && Object.keys(value).length > 0;
}

export function operatingSystemFindings(report, add) {
  const os = report.os;
  if (!hasMembers(os)) return;
  const judged = windowsRelease(os);
  if (judged.notJudged) {
    add(
      'notice',
      'os-support',
      t('finding.os.notJudged', { why: notJudgedText(judged.notJudged) }),
      'os.name',
    );
    return;
  }
  const { release } = judged;
  const reportDay = String(report.timestamp).slice(0, 10);
  if (!outOfSupportOn(release, reportDay)) return;
  let text = t('finding.os.outOfSupport', {
    release: releaseName(release),
    since: formatDay(release.endOfSupport),
    day: formatDay(reportDay),
    editions: t(`os.editions.${release.editions}`),
  });
  if (
    release.enterpriseEnd &&
    !outOfSupportOn({ endOfSupport: release.enterpriseEnd }, reportDay)
  ) {
    text += ` ${t('finding.os.enterpriseLonger', { until: formatDay(release.enterpriseEnd) })}`;
  }
  const longer = (release.sameBuild || []).filter((other) => !outOfSupportOn(other, reportDay));
  if (longer.length) {
    const products = longer
      .map((other) =>
        t('os.productUntil', { product: other.product, until: formatDay(other.endOfSupport) }),
      )
      .join('; ');
    text += ` ${t('finding.os.sameBuild', { build: release.build, products })}`;
  }
  add('critical', 'os-support', text, 'os.build');
}

// "Windows 10 version 22H2 (build 19045)", in the current language.
export function releaseName(release) {
  return release.version
    ? t('os.releaseWithVersion', {
        product: release.product,
        version: release.version,
        build: release.build,
      })
    : t('os.release', { product: release.product, build: release.build });
}

export function notJudgedText({ reason, name, build }) {
  return t(`os.notJudged.${reason}`, { name: name || t('os.theSystem'), build: build ?? '' });
}

export function memoryFindings(report, add) {
  const memory = report.memory;
  if (!hasMembers(memory)) return;
  if (memory.pressure === 'HIGH') {
    add(
      'warning',
      'memory-pressure',
      t('finding.memory.high', { load: HIGH_PRESSURE_LOAD }),
      'memory.pressure',
    );
  } else if (memory.pressure !== 'NORMAL') {
    add('notice', 'memory-pressure', t('finding.memory.notMeasured'), 'memory.pressure');
  }
}

// The free-space judgement of one volume: {severity, share, why} or null when there is room.
export function judgeFreeSpace(freeGb, capacityGb, isSystem) {
  const share = isNumber(capacityGb) && capacityGb > 0 ? freeGb / capacityGb : null;
  const lowShare = share !== null && share < LOW_FREE_SHARE;
  const lowSystem = isSystem && freeGb < SYSTEM_MIN_FREE_GB;
  if (!lowShare && !lowSystem) return null;
  const why = lowSystem
    ? t('finding.volume.whySystem', { gb: SYSTEM_MIN_FREE_GB })
    : t('finding.volume.whyShare', { percent: LOW_FREE_SHARE * 100 });
  return { severity: freeGb < NEARLY_FULL_GB ? 'critical' : 'warning', share, why };
}

export function storageFindings(report, add) {
  const volumes = Array.isArray(report.storage) ? report.storage : [];
  let systemListed = false;
  volumes.forEach((volume, index) => {
    const member = `storage[${index}]`;
    const isSystem = SYSTEM_VOLUME_ROOTS.includes(volume.volume) && !systemListed;
    const label = t(isSystem ? 'finding.volume.system' : 'finding.volume.other', {
      volume: volume.volume,
    });
    if (isSystem) {
      systemListed = true;
      if (volume.type === 'HDD') {
        add('warning', 'system-hdd', t('finding.volume.hdd', { label }), `${member}.type`);
      } else if (volume.type === 'UNKNOWN') {
        add(
          'notice',
          'system-hdd',
          t('finding.volume.typeNotMeasured', { volume: volume.volume }),
          `${member}.type`,
        );
      }
    }
    if (!isNumber(volume.free_gb)) {
      add(
        'notice',
        `volume-free:${volume.volume}`,
        t('finding.volume.freeNotMeasured', { volume: volume.volume }),
        `${member}.free_gb`,
      );
      return;
    }
    const judged = judgeFreeSpace(volume.free_gb, volume.capacity_gb, isSystem);
    if (judged) {
      const text = isNumber(volume.capacity_gb)
        ? t('finding.volume.lowOf', {
            label,
            free: formatGb(volume.free_gb),
            capacity: formatGb(volume.capacity_gb),
            share: formatPercent(judged.share),
            why: judged.why,
          })
        : t('finding.volume.low', { label, free: formatGb(volume.free_gb), why: judged.why });
      add(judged.severity, `volume-free:${volume.volume}`, text, `${member}.free_gb`);
    }
  });
  const probe = report.resource_probe;
  if (!systemListed && isObject(probe) && isNumber(probe.system_free_mb)) {
    const freeGb = probe.system_free_mb / 1024;
    const judged = judgeFreeSpace(freeGb, null, true);
    if (judged) {
      add(
        judged.severity,
        'volume-free:system',
        t('finding.volume.systemDrive', { free: formatGb(freeGb), why: judged.why }),
        'resource_probe.system_free_mb',
      );
    }
  }
}

export function resourceModeFindings(report, add) {
  const mode = isObject(report.execution) ? report.execution.resource_mode : undefined;
  if (mode === 'LOW_RESOURCE') {
    add('warning', 'resource-mode', t('finding.mode.low'), 'execution.resource_mode');
  } else if (mode === 'EMERGENCY') {
    add('critical', 'resource-mode', t('finding.mode.emergency'), 'execution.resource_mode');
  }
}

export function deviceFindings(report, add) {
  const devices = Array.isArray(report.devices) ? report.devices : [];
  const keys = new Map();
  let listedProblems = 0;
  devices.forEach((device, index) => {
    if (device.problem_code === 0) return;
    const base = `device:${device.name}|${device.class}`;
    const seen = (keys.get(base) || 0) + 1;
    keys.set(base, seen);
    const key = seen === 1 ? base : `${base}#${seen}`;
    const name =
      device.name === null
        ? t('finding.device.unnamed')
        : t('finding.device.named', { name: device.name });
    const what =
      device.class === null
        ? name
        : t('finding.device.withClass', { device: name, class: device.class });
    const member = `devices[${index}].problem_code`;
    if (device.problem_code === null) {
      add('notice', key, t('finding.device.unreadable', { device: what }), member);
      return;
    }
    listedProblems += 1;
    const problem = deviceProblem(device.problem_code);
    const meaning = problem
      ? t(`device.problem.${device.problem_code}`)
      : t('finding.device.unknownCode');
    add(
      'warning',
      key,
      t('finding.device.problem', { device: what, code: device.problem_code, meaning }),
      member,
    );
  });
  const drivers = report.drivers;
  if (!isObject(drivers)) return;
  if (isNumber(drivers.error_count) && drivers.error_count > listedProblems) {
    const more = drivers.error_count - listedProblems;
    add(
      'warning',
      'devices-unlisted',
      t('finding.device.unlisted', { count: more, cap: 48 }),
      'drivers.error_count',
    );
  } else if (drivers.error_count === null) {
    if (isNumber(drivers.observed_errors)) {
      add(
        'notice',
        'devices-incomplete',
        t('finding.device.incomplete', {
          observed: drivers.observed_errors,
          walked: drivers.device_count,
        }),
        'drivers.complete',
      );
    } else {
      add('notice', 'devices-incomplete', t('finding.device.notOpened'), 'drivers.error_count');
    }
  }
}

export function eventFindings(report, add) {
  const events = report.events;
  if (!isObject(events)) return;
  const count = events.system_errors_7d;
  if (count === null) {
    add('notice', 'events', t('finding.events.notMeasured'), 'events.system_errors_7d');
  } else if (count > 0) {
    const key = events.complete ? 'finding.events.count' : 'finding.events.atLeast';
    add(
      count >= EVENT_WARNING_COUNT ? 'warning' : 'notice',
      'events',
      t(key, { count, days: events.window_days }),
      'events.system_errors_7d',
    );
  } else if (!events.complete) {
    add('notice', 'events', t('finding.events.incomplete'), 'events.complete');
  }
}

export function securityFindings(report, add) {
  const security = report.security;
  if (!isObject(security)) return;
  const services = [
    ['defender_service_running', 'antivirus'],
    ['firewall_service_running', 'firewall'],
  ];
  for (const [member, label] of services) {
    if (security[member] === false) {
      add('critical', label, t(`finding.security.${label}.stopped`), `security.${member}`);
    } else if (security[member] === null) {
      add('notice', label, t(`finding.security.${label}.notMeasured`), `security.${member}`);
    }
  }
}

// "5 (ERROR_ACCESS_DENIED: access was denied)": an error number with what it means.
export function errorText(code, platform) {
  const explained = explainModuleError(code, platform);
  if (explained.meanings.length === 0) return String(code);
  const names = explained.names.length ? `${explained.names.join(', ')}: ` : '';
  const meanings = explained.meanings
    .map((meaning) => t(meaning.key, meaning.params || {}))
    .join(t('err.or'));
  return t('err.withMeaning', { code, names, meanings });
}

export function moduleFindings(report, add) {
  const modules = Array.isArray(report.modules) ? report.modules : [];
  const platform = reportPlatform(report);
  modules.forEach((module, index) => {
    const data = MODULES_WITH_DATA.includes(module.id)
      ? t(`module.data.${module.id}`)
      : t('module.data.other');
    const member = `modules[${index}].status`;
    const key = `module:${module.id}`;
    const name = moduleName(module.id);
    if (module.status === 'TIMEOUT') {
      add(
        'warning',
        key,
        t('finding.module.timeout', { name, duration: formatMs(module.duration_ms), data }),
        member,
      );
    } else if (module.status === 'ERROR') {
      add(
        'warning',
        key,
        t('finding.module.error', { name, error: errorText(module.error_code, platform), data }),
        member,
      );
    } else if (module.status === 'SKIPPED') {
      add('notice', key, t('finding.module.skipped', { name, data }), member);
    }
  });
}
