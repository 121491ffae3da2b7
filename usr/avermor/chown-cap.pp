# Its replacement, with the capability.
profile /confined/chown {
  /tmp/** r,
  capability chown,
}
