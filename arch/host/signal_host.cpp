// Host builds: the architecture's hook on installed actions. The host has
// no 32-bit callers, so no action is marked.
#include <korvu/signal.h>

extern "C" void sigaction_compat_abi(struct k_sigaction *, struct k_sigaction *) {}
