/* Static-key test sites of the image built with code patching off
 * (vmkorvu-nopatch, whose include directory puts this file before the
 * x86 one): a site reads its key, as in the host build, which patches no
 * code either. Included by <korvu/jump_label.h> only. */
#pragma once

#include "../../../../host/include/arch/jump_label.h"
