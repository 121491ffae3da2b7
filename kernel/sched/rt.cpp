// The real-time class.
//
// Provisional: FIFO and round-robin tasks come with a later change. The
// class table is present and in its place in the class order, empty: no
// task is ever given this class (sched_fork and the policy code keep every
// task fair until then), so the core never calls into it.
#include "sched.h"

extern "C" {
DEFINE_SCHED_CLASS(rt) = {};
}
