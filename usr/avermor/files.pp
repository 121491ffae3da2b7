# Copies of busybox as /confined/{ln,mkdir,rm,mv,chmod}: files below
# /tmp/files only; hard links only where a link rule names the pair, and
# one to /tmp/secret may grant no more than /tmp/secret itself.
profile files /confined/{ln,mkdir,rm,mv,chmod} {
  /tmp/files/ r,
  /tmp/files/** rw,
  /tmp/secret r,
  /tmp/files/l2 l,
  link /tmp/files/l1 -> /tmp/files/t1,
  link subset /tmp/files/l3 -> /tmp/secret,
}
