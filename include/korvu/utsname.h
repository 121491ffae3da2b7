/* UTS namespaces: the system's name as each group of processes sees it. */
#pragma once

#include <uapi/korvu/utsname.h>

struct uts_namespace {
	struct new_utsname name;
};

extern "C" {
extern struct uts_namespace init_uts_ns;
extern const char korvu_banner[];
extern const char korvu_proc_banner[];
}
