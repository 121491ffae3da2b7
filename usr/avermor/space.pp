# A profile whose name holds a blank and odd characters, for the name of
# its directory in the policy tree.
profile "/usr/bin/my prog+" {
  /usr/** r,
}
