/* vmalloc in the FPU test program (vmalloc_wrap.cpp). */
#pragma once

/* This many of the next allocations fail. */
extern int vmalloc_wrap_fail_next;
/* Allocations not yet freed. */
extern int vmalloc_wrap_live;
