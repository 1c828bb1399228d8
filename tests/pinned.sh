# pinned_install DIR CACHE MODULE... installs the packages pinned exactly in
# DIR's package.json and package-lock.json into CACHE (a folder of the build)
# with `npm ci --ignore-scripts`, when the lock file changed or any MODULE is
# not there yet. Sourced by the peers' run scripts; a test never installs.
pinned_install() {
  local dir="$1" cache="$2" missing=0 module
  shift 2
  for module in "$@"; do
    [ -d "$cache/node_modules/$module" ] || missing=1
  done
  mkdir -p "$cache"
  if ! cmp -s "$dir/package-lock.json" "$cache/package-lock.json" || [ "$missing" = 1 ]; then
    cp "$dir/package.json" "$dir/package-lock.json" "$cache/"
    (cd "$cache" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
}
