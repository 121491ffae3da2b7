# A shell in complain mode that may exec nothing: each program it runs
# moves it into a learning profile named after the program.
profile /confined/ash flags=(complain) {
  /proc/** r,
}
