# A copy of busybox as /confined/sh: reads the test's pipe, runs
# /confined/cat in that program's own profile, with at most 64 open
# files.
profile /confined/sh {
  /fifo r,
  /confined/cat px,
  rlimit nofile <= 64,
}
