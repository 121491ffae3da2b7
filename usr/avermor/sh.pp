# A copy of busybox as /confined/sh: reads the test's pipe, runs
# /confined/cat in that program's own profile, with at most 64 open
# files, signalling only confined tasks and signalled only by them.
profile /confined/sh {
  /fifo r,
  /confined/cat px,
  rlimit nofile <= 64,
  signal send receive peer=/confined/**,
}
