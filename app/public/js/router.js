// History-based routing: the server answers index.html for every path it has no file for, so
// addresses such as /album/123 can be opened, bookmarked and reloaded.

const routes = [];
let notFound = null;
let onChange = () => {};

/** Add a route; pattern is a path such as "/album/:id". */
export function route(pattern, view) {
  const names = [];
  const source = pattern.replace(/:([A-Za-z]+)/g, (_, name) => {
    names.push(name);
    return '([^/]+)';
  });
  routes.push({ re: new RegExp(`^${source}/?$`), names, view });
}

export function fallback(view) {
  notFound = view;
}

/** The view and its parameters for a path. */
export function resolve(path) {
  for (const r of routes) {
    const m = r.re.exec(path);
    if (m) {
      const params = {};
      r.names.forEach((name, i) => { params[name] = decodeURIComponent(m[i + 1]); });
      return { view: r.view, params };
    }
  }
  return { view: notFound, params: {} };
}

export function currentPath() {
  return location.pathname;
}

/** The query of the current address, e.g. currentQuery().get('q'). */
export function currentQuery() {
  return new URLSearchParams(location.search);
}

export function navigate(path, { replace = false } = {}) {
  if (path === location.pathname + location.search) return;
  if (replace) history.replaceState(null, '', path);
  else history.pushState(null, '', path);
  onChange();
}

/** Start listening: back/forward and clicks on same-origin links marked data-link. */
export function start(handler) {
  onChange = handler;
  addEventListener('popstate', () => onChange());
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    const a = e.target.closest('a[data-link]');
    if (!a || a.origin !== location.origin) return;
    e.preventDefault();
    navigate(a.pathname + a.search);
  });
}
