/* Error sequences: a counter and the latest error in one word, so that
 * each observer reports an error it has not seen yet exactly once. */
#pragma once

#include <korvu/types.h>

typedef u32 errseq_t;
