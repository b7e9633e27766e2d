// The console's pages, one file each under pages/, and the route table that main.js draws
// from. Each page is a function (context, route) that returns the nodes of the page's main
// element; a page that waits for the service checks `context.current()` afterwards, so an
// answer that comes after the person has moved on is dropped.

import { auditPage } from './pages/audit.js';
import { casePage } from './pages/case.js';
import { casesPage } from './pages/cases.js';
import { comparePage } from './pages/compare.js';
import { newCasePage } from './pages/new_case.js';
import { passwordPage } from './pages/password.js';
import { reportPage } from './pages/report.js';
import { usersPage } from './pages/users.js';
import { webhooksPage } from './pages/webhooks.js';

export { signInPage } from './pages/sign_in.js';

// The page of each route (state.js's parseRoute), and those only administrators see.
export const PAGES = {
  cases: casesPage,
  new: newCasePage,
  case: casePage,
  report: reportPage,
  compare: comparePage,
  password: passwordPage,
  audit: auditPage,
  users: usersPage,
  webhooks: webhooksPage,
};
export const ADMIN_PAGES = new Set(['audit', 'users', 'webhooks']);
