#!/usr/bin/env bash
# Checks that the packages point down, before anything is built: CMake links
# a target defined later without complaint, so an upward edge would build.
#  - a library of pkg/<p> may link only torvex:: libraries of p itself or of
#    a package listed before p in TORVEX_PACKAGES (CMakeLists.txt);
#  - a file of pkg/<p> may include "pkg/<q>/..." only for such a q;
#  - a file may include only packages that the target compiling it links,
#    directly or through a public link (a header counts as part of the target that compiles the .cpp of the
#    same name, else of every library of its package); cmd/ and tests/ may
#    use every package, but only those they link.
# Prints each breach as file:line and exits 1; the tree's root is the first
# argument, or the working directory.
set -euo pipefail
cd "${1:-.}"

order=$(sed -n 's/^set(TORVEX_PACKAGES \(.*\))$/\1/p' CMakeLists.txt)
if [ -z "$order" ]; then
  echo "check-layers: no TORVEX_PACKAGES line in CMakeLists.txt" >&2
  exit 2
fi

# The targets, read from the CMakeLists of every package and of cmd/: one
# line per fact, tab-separated:
#   L lib package            a torvex_library
#   T target package dir     a target and where its sources are named from
#   S target source          a source of it
#   D target lib where pub   a torvex:: library it links, the line, and 1
#                            when the link is public (passed on to users)
targets() {
  awk '
    function flush(   i, n, kind, name, mode, tok) {
      if (block == "") return
      gsub(/[()]/, " ", block)
      n = split(block, tok, /[ \t\n]+/)
      kind = ""; name = ""; mode = ""; vis = 0
      for (i = 1; i <= n; i++) {
        if (tok[i] == "") continue
        if (kind == "") { kind = tok[i]; continue }
        if (kind == "add_executable" || kind == "target_link_libraries") {
          if (name == "") { name = tok[i]; mode = (kind == "add_executable") ? "SRCS" : "DEPS"; continue }
        }
        if (tok[i] ~ /^(NAME|SRCS|DEPS|PRIVATE_DEPS|PUBLIC|PRIVATE|INTERFACE|TESTONLY)$/) {
          mode = tok[i]; vis = (kind == "torvex_library" && mode == "DEPS") || mode == "PUBLIC" || mode == "INTERFACE"
          if (mode ~ /^(PUBLIC|PRIVATE|INTERFACE|PRIVATE_DEPS)$/) mode = "DEPS"
          continue
        }
        if (mode == "NAME") { name = tok[i]; mode = ""; continue }
        if (mode == "SRCS" && tok[i] !~ /\$/) print "S\t" name "\t" dir "/" tok[i]
        if (mode == "DEPS" && tok[i] ~ /^torvex::/) print "D\t" name "\t" substr(tok[i], 9) "\t" FILENAME ":" line "\t" vis
      }
      if (kind == "torvex_library") print "L\ttorvex_" name "\t" pkg
      if (kind == "torvex_library") print "T\t" name "\t" pkg "\t" dir
      else if (kind != "target_link_libraries") print "T\t" name "\t" pkg "\t" dir
      block = ""
    }
    FNR == 1 {
      dir = FILENAME; sub(/\/CMakeLists\.txt$/, "", dir)
      pkg = dir; sub(/^pkg\//, "", pkg); if (dir !~ /^pkg\//) pkg = "-"
    }
    block == "" && /^[ \t]*(torvex_library|torvex_test|torvex_benchmark|add_executable|target_link_libraries)\(/ {
      block = $0; line = FNR; depth = gsub(/\(/, "(") - gsub(/\)/, ")")
      if (depth <= 0) flush()
      next
    }
    block != "" {
      block = block " " $0; depth += gsub(/\(/, "(") - gsub(/\)/, ")")
      if (depth <= 0) flush()
    }
  ' pkg/*/CMakeLists.txt cmd/*/CMakeLists.txt
}

# Every include of a package's header, as file<TAB>line<TAB>package.
includes() {
  grep -rn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"pkg/[^/"]+/' pkg cmd |
    sed -E 's/^([^:]+):([0-9]+):.*"pkg\/([^/"]+)\/.*$/\1\t\2\t\3/'
}

awk -F'\t' -v order="$order" '
  BEGIN { n = split(order, o, " "); for (i = 1; i <= n; i++) rank[o[i]] = i }
  FNR == NR {
    if ($1 == "L") libpkg[$2] = $3
    else if ($1 == "T") { tpkg[$2] = $3; tdir[$2] = $4 }
    else if ($1 == "S") { src = $3; sub(/\.\//, "", src); owner[src] = owner[src] " " $2; stem = src; sub(/\.cpp$/, "", stem); stemowner[stem] = stemowner[stem] " " $2 }
    else if ($1 == "D") { ndeps[$2]++; dep[$2, ndeps[$2]] = $3; deploc[$2, ndeps[$2]] = $4; deppub[$2, ndeps[$2]] = $5 }
    next
  }
  { inc[++ninc] = $0 }
  function reach(t, lib,   k) {
    if ((t, lib) in seen) return
    seen[t, lib] = 1
    allowed[t, libpkg["torvex_" lib]] = 1
    for (k = 1; k <= ndeps[lib]; k++) if (deppub[lib, k]) reach(t, dep[lib, k])
  }
  END {
    bad = 0
    # Links: a package library or test links only packages at or before it.
    for (t in tpkg) {
      p = tpkg[t]
      if (p == "-") continue
      for (k = 1; k <= ndeps[t]; k++) {
        q = libpkg["torvex_" dep[t, k]]
        if (q == "" || !(q in rank) || !(p in rank)) continue
        if (rank[q] > rank[p]) {
          printf "%s: %s links torvex::%s: package %s uses %s, which comes after it in TORVEX_PACKAGES\n", deploc[t, k], t, dep[t, k], p, q
          bad = 1
        }
      }
    }
    # What each target may include: its own package, those it links, and
    # those their public links pass on, as CMake passes them.
    for (t in tpkg) {
      allowed[t, tpkg[t]] = 1
      for (k = 1; k <= ndeps[t]; k++) reach(t, dep[t, k])
    }
    for (i = 1; i <= ninc; i++) {
      split(inc[i], f, "\t"); file = f[1]; line = f[2]; q = f[3]
      p = ""
      if (file ~ /^pkg\//) { p = file; sub(/^pkg\//, "", p); sub(/\/.*/, "", p) }
      if (p != "" && (p in rank) && (q in rank) && rank[q] > rank[p]) {
        printf "%s:%s: package %s includes pkg/%s/...: %s comes after %s in TORVEX_PACKAGES\n", file, line, p, q, q, p
        bad = 1
        continue
      }
      if (p == q) continue
      ts = owner[file]
      if (ts == "" && file ~ /\.h$/) { stem = file; sub(/\.h$/, "", stem); ts = stemowner[stem] }
      if (ts == "" && file ~ /\.h$/) {
        for (t in tpkg) if (tpkg[t] == p && ("torvex_" t) in libpkg) ts = ts " " t
      }
      if (ts == "") continue  # compiled by no target: nothing links it
      m = split(ts, tl, " "); ok = 0
      for (j = 1; j <= m; j++) if (tl[j] != "" && ((tl[j], q) in allowed)) ok = 1
      if (!ok) {
        sub(/^ /, "", ts)
        printf "%s:%s: includes pkg/%s/... of package %s, which %s does not link\n", file, line, q, q, ts
        bad = 1
      }
    }
    exit bad
  }
' <(targets) <(includes)
