# The uring program as /confined/uring: it may take on other credentials
# in its rings but not start a polling thread.
profile /confined/uring {
  io_uring override_creds,
}
