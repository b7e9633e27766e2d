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

let session = null; // {name, admin} while signed in
let generation = 0; // counts the pages drawn; an answer for an older page is dropped
let timers = [];
let notice = null;

const api = createApi((...args) => window.fetch(...args), {
  onUnauthorized: () => {
    if (session) {
      session = null;
      notice = t('console.signIn.expired');
      draw();
    }
  },
});

function drawNav() {
  const nav = document.getElementById('nav');
  if (!session) {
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
  if (session.admin)
    items.push(
      link(routeHash({ page: 'audit', q: '', kind: '' }), t('console.nav.audit')),
      link(routeHash({ page: 'users' }), t('console.nav.users')),
    );
  const list = el('ul', 'nav-links');
  for (const item of items) list.appendChild(append(el('li'), item));
  const signOut = button('console.nav.signOut');
  signOut.addEventListener('click', async () => {
    await api.signOut();
    session = null;
    notice = null;
    window.location.hash = '';
    draw();
  });
  nav.replaceChildren(
    list,
    append(
      el('div', 'who'),
      el('span', '', t('console.nav.signedInAs', { name: session.name })),
      signOut,
    ),
  );
}

function draw() {
  generation += 1;
  for (const timer of timers) clearTimeout(timer);
  timers = [];
  const mine = generation;
  const route = parseRoute(window.location.hash);
  const context = {
    api,
    session: () => session,
    current: () => mine === generation,
    navigate: (next) => {
      const hash = routeHash(next);
      if (window.location.hash === hash) draw();
      else window.location.hash = hash;
    },
    redraw: () => draw(),
    live,
    later: (work, ms) => timers.push(setTimeout(work, ms)),
    signedIn: (data) => {
      session = { name: data.name, admin: Boolean(data.admin) };
      notice = null;
      draw();
    },
  };
  drawNav();
  let nodes;
  if (!session) nodes = signInPage(context, route, notice);
  else if (ADMIN_PAGES.has(route.page) && !session.admin)
    nodes = [el('h2', 'page-title', t('console.error.adminOnly'))];
  else nodes = PAGES[route.page](context, route);
  const main = document.getElementById('content');
  main.replaceChildren(...nodes);
  document.body.dataset.page = session ? route.page : 'sign-in';
  const title = main.querySelector('.page-title');
  document.title = `${title ? title.textContent : ''} · ${t('console.title')}`;
  if (title && document.body.dataset.state === 'ready') title.focus();
}

async function start() {
  startLanguage(document.getElementById('language'), draw);
  const result = await api.session();
  if (result.ok) session = { name: result.data.name, admin: Boolean(result.data.admin) };
  else if (result.status !== 401) notice = t('console.signIn.unavailable');
  window.addEventListener('hashchange', draw);
  draw();
  document.body.dataset.state = 'ready';
}

start();
