// The registered block majors, as /proc/devices lists them.
//
// Provisional: there is no block layer yet, so no block major is ever
// registered and every major shows no line. The disk registry replaces
// this file with its own list.
#include <korvu/blkdev.h>

extern "C" void blkdev_show(struct seq_file *seqf, off_t offset) {}
