// Asking user space for a module.
//
// Until the module loader: no request can be served, and user space is not
// asked.
#include <korvu/errno.h>
#include <korvu/module.h>

extern "C" int __request_module(bool wait, const char *fmt, ...) { return -ENOENT; }
