# Its replacement, loaded while it runs: /etc/shadow becomes readable.
profile /confined/sh {
  /fifo r,
  /etc/shadow r,
  /confined/cat px,
  rlimit nofile <= 64,
  signal send receive peer=/confined/**,
}
