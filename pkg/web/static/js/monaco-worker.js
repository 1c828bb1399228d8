// The editor library's workers start here. The library's worker file looks
// for its modules under "../../../vs/", which is not where the served tree
// keeps them (vendor/monaco-vs/); this gives the worker's module loader the
// right folder for "vs" and then runs that same worker file. Everything it
// loads comes from this origin, as the page's policy requires.
self.require = { paths: { vs: new URL('../vendor/monaco-vs', self.location.href).href } };
self.MonacoEnvironment = { baseUrl: new URL('../vendor/', self.location.href).href };
importScripts(new URL('../vendor/monaco-vs/base/worker/workerMain.js', self.location.href).href);
