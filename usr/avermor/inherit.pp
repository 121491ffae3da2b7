# A copy of busybox as /inherit/sh writes /tmp/inherit and execs
# /inherit/cat, which may read /proc only: a descriptor to
# /tmp/inherit does not survive the exec, one to /proc/version does.
profile /inherit/sh {
  /tmp/inherit w,
  /proc/version r,
  /inherit/cat px,
}
profile /inherit/cat {
  /proc/** r,
  /inherit/cat rm,
}
