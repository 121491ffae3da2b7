/* What the descriptor-table registers hold: a table's limit and address. */
#pragma once

#include <korvu/compiler.h>

struct desc_ptr {
	unsigned short size;
	unsigned long address;
} __packed;
