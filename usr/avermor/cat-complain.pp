# The same copy in complain mode: what it may not do is logged, not
# refused.
profile /confined/cat flags=(complain) {
  /usr/** r,
  /proc/** r,
}
