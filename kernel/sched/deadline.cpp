// The deadline class.
//
// Provisional: deadline tasks and servers come with a later change. The
// class table is present and in its place in the class order, empty: no
// task is ever given this class, so the core never calls into it.
#include "sched.h"

extern "C" {
DEFINE_SCHED_CLASS(dl) = {};
}
