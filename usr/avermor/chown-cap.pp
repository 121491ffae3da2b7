# Its replacement, with the capability.
profile /confined/chown {
  /tmp/** rw,
  capability chown,
}
