// Tells the editor library where its workers live, before its loader runs:
// every worker starts from js/monaco-worker.js, a file of this origin (the
// page's policy allows no inline script), which points the worker's module
// loader at vendor/monaco-vs/ and runs the library's own worker file.
(function () {
  var url = new URL('js/monaco-worker.js', document.baseURI).href;
  self.MonacoEnvironment = {
    getWorkerUrl: function () {
      return url;
    },
  };
})();
