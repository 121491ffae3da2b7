/* The tools that report a kernel error, as the error-report event names
 * them. */
#pragma once

enum error_detector {
	ERROR_DETECTOR_ZEZORE,
	ERROR_DETECTOR_KASAN,
	ERROR_DETECTOR_WARN,
};
