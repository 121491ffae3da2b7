#include <korvu/ktest.h>
