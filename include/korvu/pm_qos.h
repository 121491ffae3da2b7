/* Quality-of-service requests on power management: what a request does
 * to its list and the kinds of per-device request. */
#pragma once

enum pm_qos_req_action {
	PM_QOS_ADD_REQ,
	PM_QOS_UPDATE_REQ,
	PM_QOS_REMOVE_REQ,
};

enum dev_pm_qos_req_type {
	DEV_PM_QOS_RESUME_LATENCY = 1,
	DEV_PM_QOS_FLAGS = 5,
};
