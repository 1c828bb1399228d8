// Tells the editor library where its workers live, before its loader runs.
//
// The worker file looks for the library's modules under "../../../vs/",
// which is not where the served tree keeps them (vendor/monaco-vs/). So each
// worker starts from a tiny bootstrap that gives the worker's module loader
// the right folder for "vs" and then imports that same worker file. The
// bootstrap is a blob (the page's policy allows workers from blob:) and
// holds no data, only the two fixed addresses; everything it imports comes
// from this origin.
(function () {
  var base = new URL('vendor/monaco-vs', document.baseURI).href;
  var main = base + '/base/worker/workerMain.js';
  var boot = null;
  self.MonacoEnvironment = {
    getWorkerUrl: function () {
      if (!boot) {
        var code = 'self.require = { paths: { vs: ' + JSON.stringify(base) + ' } };\n' +
          'self.MonacoEnvironment = { baseUrl: ' + JSON.stringify(new URL('vendor/', document.baseURI).href) + ' };\n' +
          'importScripts(' + JSON.stringify(main) + ');\n';
        boot = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
      }
      return boot;
    },
  };
})();
