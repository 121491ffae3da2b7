# A copy of busybox as /confined/pivot_root: the root may move to
# /newroot with the old one under /newroot/old only.
profile /confined/pivot_root {
  capability sys_admin,
  pivot_root oldroot=/newroot/old/ /newroot/,
}
