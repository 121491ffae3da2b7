// Module requests on the host: there is no helper program to start.
#include <korvu/errno.h>
#include <korvu/module.h>

extern "C" {

int __request_module(bool wait, const char *fmt, ...) { return -ENOENT; }

} // extern "C"
