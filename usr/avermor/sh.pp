# A copy of busybox as /confined/sh: reads the test's pipe, runs
# /confined/cat in that program's own profile.
profile /confined/sh {
  /fifo r,
  /confined/cat px,
}
