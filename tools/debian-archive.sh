# Debian's archive as the build reads it, sourced by the scripts that
# download packages (usr/fetch-debs.sh for binary packages,
# tools/fetch-deb-src.sh for source packages). They are the only callers of
# apt-get download and apt-get source in the tree (tools/check-debian.sh
# holds them to it).
#
# Packages are always taken by name, in the version the archive serves at
# the time: Debian's security archive keeps only the newest version of a
# package, so a list that names versions stops building at the next
# security update. The lists of names are files, one name a line ("#"
# starts a comment).
#
# apt runs with a configuration of its own in APTDIR (its sources, lists
# and caches; the machine's sources, preferences and installed packages are
# not read), so the build neither depends on nor changes the machine's apt
# state, and every tree that shares APTDIR sees the same versions. The lists
# are refreshed when they are more than ten minutes old, and once more when
# a package is not where they say: the archive may have moved on since.
# KORVU_DEB_OFFLINE=1 leaves them as they are (no network is used; what the
# lists name must then be in the caches already).

debian_mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
debian_security_mirror=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
debian_suite=${DEBIAN_SUITE:-bookworm}

# The messages' prefix: the name of the script that sourced this file.
debian_who=${0##*/}
debian_who=${debian_who%.sh}

# debian_names LIST: prints the package names of LIST, one a line. A line
# that is not a bare package name (a version pinned with "=", "_" or "/",
# or anything else) is reported with what to write instead, and the call
# fails after reading the whole list.
debian_names() {
  local list=$1 line entry n=0 bad=0
  [ -r "$list" ] || { echo "$debian_who: cannot read the package list $list" >&2; return 1; }
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    entry=${line%%#*}
    entry=${entry#"${entry%%[![:space:]]*}"}
    entry=${entry%"${entry##*[![:space:]]}"}
    [ -n "$entry" ] || continue
    if [[ $entry =~ ^[a-z0-9][a-z0-9+.-]+$ ]]; then
      echo "$entry"
    elif [[ $entry =~ ^([a-z0-9][a-z0-9+.-]+)[=_/] ]]; then
      echo "$list:$n: '$entry' names a version or a suite; the list takes package names only (the archive drops old versions): write '${BASH_REMATCH[1]}'" >&2
      bad=1
    else
      echo "$list:$n: '$entry' is not a Debian package name (lower-case letters, digits, '+', '-' and '.')" >&2
      bad=1
    fi
  done <"$list"
  return $bad
}

# The lists cover i386 as well as amd64, for the 32-bit programs the user
# tests run (fetch-debs.sh --arch i386): apt reads the architecture from
# its options alone, so no foreign architecture is added to dpkg.
#
# debian_archive_open APTDIR: sets debian_apt (apt-get's options), takes
# APTDIR's lock for the rest of the calling script (descriptor 8), so that
# trees sharing it fetch one at a time, and refreshes the lists if stale.
debian_archive_open() {
  local dir=$1
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  debian_apt_dir=$(cd "$dir" && pwd)
  exec 8>"$debian_apt_dir/lock"
  flock 8
  local s suites=("$debian_suite" "$debian_suite-updates")
  {
    for s in "${suites[@]}"; do
      echo "deb $debian_mirror $s main"
      echo "deb-src $debian_mirror $s main"
    done
    # Source packages from the main archive only: the registry this build
    # reaches serves no sources of the security archive.
    echo "deb $debian_security_mirror $debian_suite-security main"
  } >"$debian_apt_dir/sources.list.new"
  if ! cmp -s "$debian_apt_dir/sources.list.new" "$debian_apt_dir/sources.list"; then
    mv "$debian_apt_dir/sources.list.new" "$debian_apt_dir/sources.list"
    rm -f "$debian_apt_dir/updated"
  else
    rm -f "$debian_apt_dir/sources.list.new"
  fi
  debian_apt=(-q
    -o "Dir::Etc::SourceList=$debian_apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::Etc::Preferences=/dev/null"
    -o "Dir::Etc::PreferencesParts=/dev/null"
    -o "Dir::State::Lists=$debian_apt_dir/lists"
    -o "Dir::State::status=/dev/null"
    -o "APT::Architecture=amd64"
    -o "APT::Architectures::=amd64"
    -o "APT::Architectures::=i386"
    -o "Dir::Cache=$debian_apt_dir/cache"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
    -o "APT::Update::Error-Mode=any"
    -o "Acquire::Retries=3")
  debian_refreshed=0
  if [ "${KORVU_DEB_OFFLINE:-0}" = 1 ]; then
    [ -f "$debian_apt_dir/updated" ] ||
      { echo "$debian_who: KORVU_DEB_OFFLINE=1, but $debian_apt_dir holds no lists of the archive" >&2; return 1; }
  elif [ -z "$(find "$debian_apt_dir/updated" -mmin -10 2>/dev/null)" ]; then
    debian_archive_refresh
  fi
}

# debian_archive_refresh: reads the archive's lists anew; a list that
# cannot be had fails the call.
debian_archive_refresh() {
  if [ "${KORVU_DEB_OFFLINE:-0}" = 1 ] || [ "$debian_refreshed" = 1 ]; then
    return 1
  fi
  local log began=$SECONDS
  echo "$debian_who: reading Debian's package lists" >&2
  if ! log=$(apt-get "${debian_apt[@]}" update 2>&1); then
    echo "$log" >&2
    echo "$debian_who: cannot read Debian's package lists ($debian_mirror, $debian_security_mirror): the build needs the network to learn the versions the archive serves (KORVU_DEB_OFFLINE=1 builds from the caches as they are)" >&2
    return 1
  fi
  touch "$debian_apt_dir/updated"
  echo "$debian_who: read the package lists in $((SECONDS - began)) s" >&2
  debian_refreshed=1
}

# debian_uris KIND NAME...: prints "NAME FILE SIZE SHA256" for the files of
# each package's current version (KIND "download": the .deb; "source": the
# source package's files). Names the archive does not have are left out.
debian_uris() {
  local kind=$1
  shift
  apt-get "${debian_apt[@]}" "$kind" --print-uris "$@" 2>/dev/null |
    sed -n "s/^'[^']*' \([a-z0-9][a-z0-9+.-]*\)_\([^ ]*\) \([0-9]*\) SHA256:\([0-9a-f]*\)\$/\1 \1_\2 \3 \4/p"
  return 0
}

# debian_missing LIST_NAME FOUND NAME...: reports every NAME without a line
# in FOUND (debian_uris' output) as gone from the archive, naming the list
# to mend; fails when there is one.
debian_missing() {
  local list=$1 found=$2 name bad=0
  shift 2
  for name in "$@"; do
    if ! grep -q "^$name " <<<"$found"; then
      echo "$debian_who: the archive has no package '$name' (named in $list): it was removed or renamed (or is only a name other packages provide); find what replaces it (apt-cache search, or the package's changelog) and name that in $list instead" >&2
      bad=1
    fi
  done
  return $bad
}

# debian_sha256_ok FILE SHA256: whether FILE exists with that digest.
debian_sha256_ok() {
  [ -f "$1" ] && [ "$(sha256sum <"$1" | cut -d' ' -f1)" = "$2" ]
}

# debian_closure NAME...: prints, one a line and sorted, the packages a
# system holding NAME... and Debian's essential packages is made of: what
# apt's own resolver would install on an empty system (Depends and
# Pre-Depends, virtual names and alternatives chosen as apt chooses them,
# no Recommends). The archive's lists are the whole input: the machine's
# installed packages are not (debian_apt reads no status file). Fails,
# with apt's reasons, when the names cannot be installed together.
debian_closure() {
  local essential out
  essential=$(apt-cache "${debian_apt[@]}" dumpavail | awk '/^Package:/ { p = $2 } /^Essential: yes/ { print p }' | sort -u)
  # shellcheck disable=SC2086
  if ! out=$(apt-get "${debian_apt[@]}" -s -o APT::Install-Recommends=false install "$@" $essential 2>&1); then
    echo "$out" >&2
    echo "$debian_who: apt cannot install $* together" >&2
    return 1
  fi
  sed -n 's/^Inst \([a-z0-9][a-z0-9+.-]*\) .*/\1/p' <<<"$out" | LC_ALL=C sort -u
}
