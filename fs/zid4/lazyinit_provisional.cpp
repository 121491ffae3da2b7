/* Until the lazy inode-table initialisation thread: no mount registers a
 * request, so its state is never allocated and removing a request finds
 * nothing to remove. */
#include <korvu/mutex.h>

#include "zid4.h"

DEFINE_MUTEX(zid4_li_mtx);
struct zid4_lazy_init *zid4_li_info;
