# What the recipes that make a root from Debian's unpacked packages share
# (usr/debian/gen-debian-initramfs.sh, usr/systemd/make-root.sh), sourced.

# debian_tree_merge_usr TREE: the top-level program and library
# directories become links into /usr, as on a system installed today.
debian_tree_merge_usr() {
  local tree=$1 d
  for d in bin sbin lib lib64; do
    if [ -d "$tree/$d" ] && [ ! -L "$tree/$d" ]; then
      mkdir -p "$tree/usr/$d"
      cp -a "$tree/$d/." "$tree/usr/$d/"
      rm -rf "${tree:?}/$d"
    fi
    mkdir -p "$tree/usr/$d"
    ln -s "usr/$d" "$tree/$d"
  done
}

# debian_tree_check_libraries TREE LIST: every library a program or
# library of TREE names is in TREE, or the call fails naming what is
# missing and the package list LIST to add its package to (readelf refuses
# the scripts among the executables, which name none).
debian_tree_check_libraries() {
  local tree=$1 list=$2 missing
  missing=$(
    find "$tree/usr" -type f \( -perm -u+x -o -name '*.so*' \) -print0 |
      { xargs -0 readelf -d 2>/dev/null || true; } | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u |
      while read -r soname; do
        [ -n "$(find "$tree/usr/lib" "$tree/usr/lib64" -name "$soname" -print -quit)" ] || echo "$soname"
      done
  )
  if [ -n "$missing" ]; then
    echo "$debian_who: libraries named but not packed (add their packages to $list):" $missing >&2
    return 1
  fi
}

# debian_tree_drop_docs TREE: the documentation, manuals and translations
# a test system never reads.
debian_tree_drop_docs() {
  rm -rf "$1"/usr/share/{doc,doc-base,man,info,locale,lintian,bash-completion,menu,pixmaps,applications,bug}
}
