/* Memory files: the seals fcntl adds and reads. */
#pragma once

#include <korvu/types.h>

struct file;

extern "C" {
long memfd_fcntl(struct file *file, unsigned int cmd, unsigned int arg);
}
