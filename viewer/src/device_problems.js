// Device Manager problem codes; what each means, in plain words, is in the language tables.
// Source: Microsoft's published list "Device Manager error messages" (Windows Hardware
// Developer documentation, install/device-manager-error-messages, one page per code with
// its display message); the names are the CM_PROB_* constants of cfg.h. Codes missing from
// the list (2, 4-8, 11, 13, 15, 17, 20, 23, 25-27, 30) are no longer reported by Windows.

export const DEVICE_PROBLEMS = new Map([
  [1, 'CM_PROB_NOT_CONFIGURED'],
  [3, 'CM_PROB_OUT_OF_MEMORY'],
  [9, 'CM_PROB_INVALID_DATA'],
  [10, 'CM_PROB_FAILED_START'],
  [12, 'CM_PROB_NORMAL_CONFLICT'],
  [14, 'CM_PROB_NEED_RESTART'],
  [16, 'CM_PROB_PARTIAL_LOG_CONF'],
  [18, 'CM_PROB_REINSTALL'],
  [19, 'CM_PROB_REGISTRY'],
  [21, 'CM_PROB_WILL_BE_REMOVED'],
  [22, 'CM_PROB_DISABLED'],
  [24, 'CM_PROB_DEVICE_NOT_THERE'],
  [28, 'CM_PROB_FAILED_INSTALL'],
  [29, 'CM_PROB_HARDWARE_DISABLED'],
  [31, 'CM_PROB_FAILED_ADD'],
  [32, 'CM_PROB_DISABLED_SERVICE'],
  [33, 'CM_PROB_TRANSLATION_FAILED'],
  [34, 'CM_PROB_NO_SOFTCONFIG'],
  [35, 'CM_PROB_BIOS_TABLE'],
  [36, 'CM_PROB_IRQ_TRANSLATION_FAILED'],
  [37, 'CM_PROB_FAILED_DRIVER_ENTRY'],
  [38, 'CM_PROB_DRIVER_FAILED_PRIOR_UNLOAD'],
  [39, 'CM_PROB_DRIVER_FAILED_LOAD'],
  [40, 'CM_PROB_DRIVER_SERVICE_KEY_INVALID'],
  [41, 'CM_PROB_LEGACY_SERVICE_NO_DEVICES'],
  [42, 'CM_PROB_DUPLICATE_DEVICE'],
  [43, 'CM_PROB_FAILED_POST_START'],
  [44, 'CM_PROB_HALTED'],
  [45, 'CM_PROB_PHANTOM'],
  [46, 'CM_PROB_SYSTEM_SHUTDOWN'],
  [47, 'CM_PROB_HELD_FOR_EJECT'],
  [48, 'CM_PROB_DRIVER_BLOCKED'],
  [49, 'CM_PROB_REGISTRY_TOO_LARGE'],
  [50, 'CM_PROB_SETPROPERTIES_FAILED'],
  [51, 'CM_PROB_WAITING_ON_DEPENDENCY'],
  [52, 'CM_PROB_UNSIGNED_DRIVER'],
  [53, 'CM_PROB_USED_BY_DEBUGGER'],
  [54, 'CM_PROB_DEVICE_RESET'],
  [55, 'CM_PROB_CONSOLE_LOCKED'],
  [56, 'CM_PROB_NEED_CLASS_CONFIG'],
  [57, 'CM_PROB_GUEST_ASSIGNMENT_FAILED'],
]);

// The problem's constant and the key of its meaning (`device.problem.<code>` in the language
// tables), or null for a code the published list does not have.
export function deviceProblem(code) {
  const name = DEVICE_PROBLEMS.get(code);
  return name ? { name, key: `device.problem.${code}` } : null;
}
