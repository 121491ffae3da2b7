/* Readahead: reading file data into the page cache before it is asked for. */
#pragma once

#include <korvu/types.h>

struct file_ra_state;
struct readahead_control;
