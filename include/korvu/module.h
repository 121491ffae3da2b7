/* Loadable modules.
 *
 * Provisional: there is no module loader yet, so every piece of code is
 * built in: pinning a module always succeeds and asking user space for one
 * finds nothing. The loader replaces these. */
#pragma once

#include <korvu/compiler.h>

struct module;

#define THIS_MODULE ((struct module *)0)

static inline bool try_module_get(struct module *module) { return true; }
static inline void __module_get(struct module *module) {}
static inline void module_put(struct module *module) {}

extern "C" {
/* Asks user space to load the module the format names; 0 when it was
 * asked, a negative error otherwise. */
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
}

#define request_module(mod...) __request_module(true, mod)
