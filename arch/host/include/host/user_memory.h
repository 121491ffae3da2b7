/* Host tests: make a range of "user" addresses fault while an instance
 * lives, as if its pages were not mapped. */
#pragma once

#include <cstddef>

#include <arch/uaccess.h>

class UserFaultWindow {
public:
	UserFaultWindow(const void *start, size_t len)
	{
		host_user_fault_start = (unsigned long)start;
		host_user_fault_end = (unsigned long)start + len;
	}
	~UserFaultWindow() { host_user_fault_start = host_user_fault_end = 0; }
	UserFaultWindow(const UserFaultWindow &) = delete;
	UserFaultWindow &operator=(const UserFaultWindow &) = delete;
};
