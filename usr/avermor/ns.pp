# A profile for /confined/cat inside the namespace "inner": it confines
# only tasks of that namespace, so the root's tasks stay unconfined.
namespace inner,
profile /confined/cat {
  /usr/** r,
}
