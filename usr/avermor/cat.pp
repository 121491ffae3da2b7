# A copy of busybox as /confined/cat: reads under /usr and /proc, never
# /etc/shadow.
profile /confined/cat {
  /usr/** r,
  /proc/** r,
  deny /etc/shadow r,
}
