#!/usr/bin/env bash
# Checks that the tree takes Debian's packages by name only, so that the
# build keeps working when the archive drops the versions it serves today:
#
#   - every package list (a file named packages.txt or *-packages.txt)
#     holds bare package names, as tools/debian-archive.sh reads them;
#   - only usr/fetch-debs.sh and tools/fetch-deb-src.sh, which take those
#     lists, download packages (apt-get download, apt-get source);
#   - no apt or dpkg command line names a package with "=VERSION".
#
#   tools/check-debian.sh [ROOT]
#
# ROOT is the source tree (default: the one holding this script); its
# files are those git tracks, or every file when it is not a checkout.
# Prints one line per fault (file:line: what) and exits 1 when there is any.
# Markdown files are prose and not read; neither is this check's own test,
# whose seeded faults are its fixtures.
set -euo pipefail
. "$(dirname "$0")/debian-archive.sh"
debian_who=check-debian

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list_files() { git ls-files -z; }
else
  list_files() { find . -path ./.git -prune -o -type f -print0 | sed -z 's,^\./,,'; }
fi

fault=0
# grep -n over every file: FILE:LINE:TEXT, comments left out.
matches() {
  list_files | grep -zvE '(\.md|^tools/tests/check_debian_test\.py)$' |
    xargs -0 -r grep -nIE "$1" -- 2>/dev/null | grep -vE '^[^:]*:[0-9]+:[[:space:]]*#' || true
}
report() {
  [ -n "$1" ] || return 0
  local line
  while IFS= read -r line; do
    [[ $line =~ ^([^:]*:[0-9]+): ]] && echo "${BASH_REMATCH[1]}: $2"
  done <<<"$1"
  fault=1
}

while IFS= read -r -d '' f; do
  debian_names "$f" >/dev/null || fault=1
done < <(list_files | grep -zE '(^|/|-)packages\.txt$')

report "$(matches '\bapt(-get)?\b.*\b(download|source)\b' |
  grep -vE '^(usr/fetch-debs\.sh|tools/fetch-deb-src\.sh|tools/debian-archive\.sh):')" \
  "downloads Debian packages itself; name them in a packages.txt that usr/fetch-debs.sh (or tools/fetch-deb-src.sh) takes"
report "$(matches '\b(apt(-get)?|dpkg)\b.*[[:space:]][a-z0-9][a-z0-9+.-]+=[0-9]')" \
  "names a package with a version; Debian's archive drops old versions: name the package alone"
exit $fault
