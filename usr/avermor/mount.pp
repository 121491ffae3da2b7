# A copy of busybox as /confined/mount: tmpfs on /mnt/ok only, and its
# unmount.
profile /confined/mount {
  /proc/** r,
  capability sys_admin,
  mount fstype=tmpfs tmpfs -> /mnt/ok/,
  umount /mnt/ok/,
}
