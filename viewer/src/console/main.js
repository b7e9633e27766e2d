// The technicians' console: one page whose address fragment says what is shown (state.js),
// talking to the service's JSON API (api.js), with the viewer's findings, details and
// comparison for the reports.

import { t } from '../i18n.js';
import { startLanguage } from '../page.js';
import { createApi } from './api.js';
import { parseRoute, routeHash } from './state.js';
import { append, el, live } from '../dom.js';
import { button, link } from './ui.js';
import { ADMIN_PAGES, PAGES, signInPage } from './pages.js';

// The console's state, made once when the page starts.
function newConsole() {
  const app = {
    session: null, // {name, admin} while signed in
    generation: 0, // counts the pages drawn; an answer for an older page is dropped
    timers: [], // the drawn page's timers, cleared when another is drawn
    notice: null, // what the sign-in page says above its form: a function giving the text
    // What was being written when the session ended, until its account signs in again here:
    // {account, hash, fields: {name: value}}. Only in memory, like the new case's code.
    kept: null,
    // The last reports the case list has read (to show their most severe findings, worded in
    // the language of the moment), by case and scan id: a stored report never changes, so it
    // is read once while the page is open.
    worstByReport: new Map(),
    // The case just made, with its code, while its page is shown: kept here so that the page
    // can be drawn again (in another language) without losing the code. Only in memory: a
    // reload or another page loses it, as the page says.
    created: null,
    api: null,
  };
  app.api = createApi((...args) => window.fetch(...args), {
    onUnauthorized: () => {
      if (app.session) {
        const account = app.session.name;
        const fields = writtenFields();
        app.kept = Object.keys(fields).length
          ? { account, hash: window.location.hash, fields }
          : null;
        app.session = null;
        app.notice = app.kept
          ? () => t('console.signIn.expiredKept', { name: account })
          : () => t('console.signIn.expired');
        draw(app);
      }
    },
  });
  return app;
}

// The texts being written on the page (the result's draft, a new case's note and days), by
// the field's name; empty ones are not kept.
function writtenFields() {
  const fields = {};
  for (const input of document.querySelectorAll(
    '#content textarea[name], #content input[name][type=number]',
  ))
    if (input.value !== '' && !input.disabled) fields[input.name] = input.value;
  return fields;
}

function drawNav(app) {
  const nav = document.getElementById('nav');
  if (!app.session) {
    nav.replaceChildren();
    nav.hidden = true;
    return;
  }
  nav.hidden = false;
  const items = [
    link(routeHash({ page: 'cases', state: 'open', q: '' }), t('console.nav.cases')),
    link(routeHash({ page: 'new' }), t('console.nav.new')),
    link(routeHash({ page: 'password' }), t('console.nav.password')),
  ];
  if (app.session.admin)
    items.push(
      link(routeHash({ page: 'audit', q: '', kind: '' }), t('console.nav.audit')),
      link(routeHash({ page: 'users' }), t('console.nav.users')),
      link(routeHash({ page: 'webhooks' }), t('console.nav.webhooks')),
    );
  const list = el('ul', 'nav-links');
  for (const item of items) list.appendChild(append(el('li'), item));
  const signOut = button('console.nav.signOut');
  signOut.addEventListener('click', async () => {
    await app.api.signOut();
    app.session = null;
    app.notice = null;
    app.kept = null;
    window.location.hash = '';
    draw(app);
  });
  nav.replaceChildren(
    list,
    append(
      el('div', 'who'),
      el('span', '', t('console.nav.signedInAs', { name: app.session.name })),
      signOut,
    ),
  );
}

function draw(app) {
  app.generation += 1;
  for (const timer of app.timers) clearTimeout(timer);
  app.timers = [];
  const mine = app.generation;
  const route = parseRoute(window.location.hash);
  if (route.page !== 'new' || !app.session) app.created = null;
  const context = {
    api: app.api,
    session: () => app.session,
    worstByReport: app.worstByReport,
    created: () => app.created,
    keepCreated: (created) => {
      app.created = created;
    },
    current: () => mine === app.generation,
    navigate: (next) => {
      const hash = routeHash(next);
      if (window.location.hash === hash) draw(app);
      else window.location.hash = hash;
    },
    redraw: () => draw(app),
    live,
    later: (work, ms) => app.timers.push(setTimeout(work, ms)),
    signedIn: (data) => {
      app.session = { name: data.name, admin: Boolean(data.admin) };
      app.notice = null;
      // What was being written comes back only to its own account, on the same page.
      if (app.kept && (app.kept.account !== data.name || app.kept.hash !== window.location.hash))
        app.kept = null;
      draw(app);
    },
    // The kept text of a field, once: the page puts it back in place of what it would show.
    keptText: (name) => {
      if (!app.session || !app.kept || !(name in app.kept.fields)) return null;
      const value = app.kept.fields[name];
      delete app.kept.fields[name];
      return value;
    },
    keptAccount: () => (app.kept ? app.kept.account : ''),
  };
  drawNav(app);
  let nodes;
  if (!app.session) nodes = signInPage(context, route, app.notice && app.notice());
  else if (ADMIN_PAGES.has(route.page) && !app.session.admin)
    nodes = [el('h2', 'page-title', t('console.error.adminOnly'))];
  else nodes = PAGES[route.page](context, route);
  const main = document.getElementById('content');
  main.replaceChildren(...nodes);
  document.body.dataset.page = app.session ? route.page : 'sign-in';
  const title = main.querySelector('.page-title');
  document.title = `${title ? title.textContent : ''} · ${t('console.title')}`;
  if (title && document.body.dataset.state === 'ready') title.focus();
}

async function start() {
  const app = newConsole();
  startLanguage(document.getElementById('language'), () => draw(app));
  const result = await app.api.session();
  if (result.ok) app.session = { name: result.data.name, admin: Boolean(result.data.admin) };
  else if (result.status !== 401) app.notice = () => t('console.signIn.unavailable');
  window.addEventListener('hashchange', () => draw(app));
  draw(app);
  document.body.dataset.state = 'ready';
}

start();
