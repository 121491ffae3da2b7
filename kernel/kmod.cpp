// Asking user space for a module.
//
// Provisional: there is neither a user-mode helper nor a module loader
// yet, so no request can be served.
#include <korvu/errno.h>
#include <korvu/module.h>

extern "C" int __request_module(bool wait, const char *fmt, ...) { return -ENOENT; }
