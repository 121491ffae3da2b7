# A copy of busybox as /confined/chown, without the capability to give
# files away.
profile /confined/chown {
  /tmp/** rw,
}
