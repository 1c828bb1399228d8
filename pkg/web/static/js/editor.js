// The code editor's library: loaded once through its AMD loader, with a
// bounded wait so that a library that never arrives cannot hold the window.

export const ED = { monaco: null, state: 'loading' };

// load resolves to true once the editor library is there, or false after ms
// or when the loader reports a failure; ED.state says which.
export function load(ms = 8000) {
  return new Promise((resolve) => {
    const done = (ok) => {
      clearTimeout(timer);
      if (ED.state === 'loading') ED.state = ok ? 'ready' : 'unavailable';
      resolve(ED.state === 'ready');
    };
    const timer = setTimeout(() => done(false), ms);
    const amd = window.require;
    if (typeof amd !== 'function' || typeof amd.config !== 'function') {
      done(false);
      return;
    }
    try {
      amd.config({ paths: { vs: 'vendor/monaco-vs' } });
      amd(['vs/editor/editor.main'], () => {
        ED.monaco = window.monaco || null;
        done(!!ED.monaco);
      }, () => done(false));
    } catch {
      done(false);
    }
  });
}
