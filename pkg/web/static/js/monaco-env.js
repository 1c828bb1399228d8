// Tells the editor library where its workers live, before its loader runs:
// every worker starts from js/monaco-worker.js, a file of this origin (the
// page's policy allows no inline script), which points the worker's module
// loader at vendor/monaco-vs/ and runs the library's own worker file.
(function () {
  // With a sign-in under way (a launch code or token in the address, or a
  // session token kept) the library's main file is fetched now, while the
  // page's modules load; the sign-in screen alone never fetches it, so the
  // browser has no unused preload to warn about.
  try {
    if (/[#&][ct]=/.test(location.hash) || sessionStorage.getItem('tqx_token')) {
      var link = document.createElement('link');
      link.rel = 'preload';
      link.as = 'script';
      link.href = '/vendor/monaco-vs/editor/editor.main.js';
      link.setAttribute('data-preload', 'editor');
      document.head.appendChild(link);
    }
  } catch (err) {
    // Storage refused: the start fetches it once it holds a token.
  }
  var url = new URL('js/monaco-worker.js', document.baseURI).href;
  self.MonacoEnvironment = {
    getWorkerUrl: function () {
      return url;
    },
  };
})();
