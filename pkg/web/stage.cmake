# Lays out the served tree of the browser client in the build folder: the
# committed files of static/ plus the third-party files (editor, terminal,
# fonts) installed from npm with the pinned lock file.
#
#   cmake -DSRC=<pkg/web> -DCACHE=<npm cache dir> -DOUT=<site dir> -DNPM=<npm> -P stage.cmake
#
# npm runs only when the lock file differs from the one last installed, with
# --ignore-scripts, so no package code runs at build time and nothing is
# fetched at run time. The tree is laid anew each time, so a file removed
# from static/ does not linger in the program.
foreach(var SRC CACHE OUT NPM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stage.cmake: -D${var}=... is required")
  endif()
endforeach()

set(lock "${SRC}/vendor/package-lock.json")
set(mods "${CACHE}/node_modules")
file(MAKE_DIRECTORY "${CACHE}")
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${lock}" "${CACHE}/package-lock.json"
                RESULT_VARIABLE lockDiffers OUTPUT_QUIET ERROR_QUIET)
if(lockDiffers OR NOT EXISTS "${mods}/monaco-editor/min/vs/loader.js")
  file(COPY "${SRC}/vendor/package.json" "${lock}" DESTINATION "${CACHE}")
  execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${CACHE}" RESULT_VARIABLE npmResult)
  if(NOT npmResult EQUAL 0)
    file(REMOVE "${CACHE}/package-lock.json")
    message(FATAL_ERROR "npm ci of the browser client's vendor files failed (${npmResult})")
  endif()
endif()

set(site "${OUT}/static")
file(REMOVE_RECURSE "${OUT}")
file(COPY "${SRC}/static" DESTINATION "${OUT}")

# The editor: its whole minified AMD tree (loader, workers, language modes,
# message bundles), with its licence.
file(COPY "${mods}/monaco-editor/min/vs/" DESTINATION "${site}/vendor/monaco-vs")
file(COPY_FILE "${mods}/monaco-editor/LICENSE" "${site}/vendor/monaco-vs/LICENSE")

# The terminal: the UMD builds, which the page loads before the editor's
# loader so that they set window.Terminal and window.FitAddon.
file(MAKE_DIRECTORY "${site}/vendor/xterm")
file(COPY_FILE "${mods}/@xterm/xterm/lib/xterm.js" "${site}/vendor/xterm/xterm.js")
file(COPY_FILE "${mods}/@xterm/xterm/css/xterm.css" "${site}/vendor/xterm/xterm.css")
file(COPY_FILE "${mods}/@xterm/xterm/LICENSE" "${site}/vendor/xterm/LICENSE")
file(COPY_FILE "${mods}/@xterm/addon-fit/lib/addon-fit.js" "${site}/vendor/xterm/addon-fit.js")
file(COPY_FILE "${mods}/@xterm/addon-fit/LICENSE" "${site}/vendor/xterm/LICENSE-addon-fit")

# The fonts: variable woff2 files of the Latin subsets, each family with its
# licence.
file(MAKE_DIRECTORY "${site}/fonts")
foreach(face
    "atkinson-hyperlegible-next:normal"
    "atkinson-hyperlegible-mono:normal:italic"
    "jetbrains-mono:normal")
  string(REPLACE ":" ";" parts "${face}")
  list(POP_FRONT parts family)
  foreach(style IN LISTS parts)
    foreach(subset latin latin-ext)
      set(name "${family}-${subset}-wght-${style}.woff2")
      file(COPY_FILE "${mods}/@fontsource-variable/${family}/files/${name}" "${site}/fonts/${name}")
    endforeach()
  endforeach()
  file(COPY_FILE "${mods}/@fontsource-variable/${family}/LICENSE" "${site}/fonts/${family}-LICENSE.txt")
endforeach()
