// The desktop app's side of the page: it reads the page's state (to enable menu items) and asks
// the page to carry out menu commands through groovanceDo and groovanceAdd.

const commands = new Map();
let adder = null;

function appHandler() {
  return globalThis.webkit?.messageHandlers?.app ?? null;
}

/** Tell the app what the page shows now; outside the app this does nothing. */
export function postState(state) {
  const handler = appHandler();
  if (!handler) return;
  try {
    handler.postMessage(state);
  } catch {
    // the app went away; nothing to tell
  }
}

/** Whether the page runs inside the desktop app, which can show files in their folder. */
export function canShowInFinder() {
  return Boolean(globalThis.webkit?.messageHandlers?.finder);
}

/** Ask the app to show a file or folder in the Finder; false outside the app. */
export function showInFinder(path) {
  const handler = globalThis.webkit?.messageHandlers?.finder;
  if (!handler || typeof path !== 'string' || !path) return false;
  try {
    handler.postMessage(path);
    return true;
  } catch {
    return false;
  }
}

/** Let a menu command string run fn. */
export function command(what, fn) {
  commands.set(what, fn);
}

/** What "Add Files…" / "Add Folder…" do; fn(folder: boolean). */
export function onAdd(fn) {
  adder = fn;
}

/** Carry out a command of the menus; the page's own buttons use the same table. */
export function run(what) {
  const fn = commands.get(what);
  return fn ? fn() : undefined;
}

// The command's promise is handed back, so a caller may wait for it; the app does not.
globalThis.groovanceDo = run;

globalThis.groovanceAdd = (folder) => {
  if (adder) adder(Boolean(folder));
};
