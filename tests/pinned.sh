# pinned_install DIR CACHE MODULE installs the packages pinned exactly in
# DIR's package.json and package-lock.json into CACHE (a folder of the build)
# with `npm ci --ignore-scripts`, when the lock file changed or MODULE is not
# there yet. Sourced by the peers' run scripts; a test never installs.
pinned_install() {
  local dir="$1" cache="$2" module="$3"
  mkdir -p "$cache"
  if ! cmp -s "$dir/package-lock.json" "$cache/package-lock.json" || [ ! -d "$cache/node_modules/$module" ]; then
    cp "$dir/package.json" "$dir/package-lock.json" "$cache/"
    (cd "$cache" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
}
