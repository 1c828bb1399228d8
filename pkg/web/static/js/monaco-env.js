// Tells the editor library where its workers live, before its loader runs.
// The worker is started from a same-origin script that sets its base first.
(function () {
  var base = new URL('vendor/monaco-vs/', document.baseURI).href;
  self.MonacoEnvironment = {
    getWorkerUrl: function () {
      return base + 'base/worker/workerMain.js';
    },
  };
})();
