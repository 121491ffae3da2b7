// SPDX-License-Identifier: GPL-2.0
/*
 * The life of an NVMe controller as the core sees it, whatever the
 * transport: creation, registration as "nvme%d" with its character
 * device, reset and delete scheduling, start and stop, and release when
 * the last reference on the controller device goes. Also the core's
 * start-up (work queues, device number regions, classes) and parameters.
 *
 * Lifetime: the transport's record embeds nvme_ctrl; ctrl_device's
 * reference count is the controller's. nvme_add_ctrl takes one reference
 * that nvme_uninit_ctrl drops; the last put runs nvme_free_ctrl, which
 * ends with the transport's free_ctrl.
 */
#include <korvu/blk-mq.h>
#include <korvu/cdev.h>
#include <korvu/dev_printk.h>
#include <korvu/device/class.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/gfp.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kdev_t.h>
#include <korvu/kobject.h>
#include <korvu/mm.h>
#include <korvu/module.h>
#include <korvu/nvme.h>
#include <korvu/sed-opal.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "nvme_core."
#include <korvu/moduleparam.h>

namespace {

constexpr unsigned int NVME_MINORS = 1u << 20;

unsigned int admin_timeout = 60;
module_param(admin_timeout, uint, 0644);
unsigned int io_timeout = 30;
module_param(io_timeout, uint, 0644);
unsigned char shutdown_timeout = 5;
module_param(shutdown_timeout, byte, 0644);
unsigned long default_ps_max_latency_us = 100000;
module_param(default_ps_max_latency_us, ulong, 0644);
bool force_apst;
module_param(force_apst, bool, 0644);
unsigned long apst_primary_timeout_ms = 100;
module_param(apst_primary_timeout_ms, ulong, 0644);
unsigned long apst_secondary_timeout_ms = 2000;
module_param(apst_secondary_timeout_ms, ulong, 0644);
unsigned long apst_primary_latency_tol_us = 15000;
module_param(apst_primary_latency_tol_us, ulong, 0644);
unsigned long apst_secondary_latency_tol_us = 100000;
module_param(apst_secondary_latency_tol_us, ulong, 0644);
bool disable_pi_offsets;
module_param(disable_pi_offsets, bool, 0444);

DEFINE_IDA(nvme_instance_ida);
DEFINE_IDA(nvme_ns_chr_minor_ida);

void nvme_cdev_rel(struct device *dev)
{
	ida_free(&nvme_ns_chr_minor_ida, MINOR(dev->devt));
}

/* Controllers are found by their character device's inode. */
struct nvme_ctrl *ctrl_of_inode(struct inode *inode)
{
	return container_of(inode->i_cdev, struct nvme_ctrl, cdev);
}

const struct file_operations nvme_dev_fops = {
	.unlocked_ioctl = nvme_dev_ioctl,
	.compat_ioctl = nvme_dev_ioctl,
	.open = nvme_dev_open,
	.release = nvme_dev_release,
};

struct class_ nvme_class_obj = {
	.name = "nvme",
	.dev_uevent = nvme_class_uevent,
};
struct class_ nvme_subsys_class_obj = {.name = "nvme-subsystem"};
struct class_ nvme_ns_chr_class_obj = {.name = "nvme-generic"};



} // namespace

extern "C" {

struct workqueue_struct *nvme_wq;
struct workqueue_struct *nvme_reset_wq;
struct workqueue_struct *nvme_delete_wq;
struct class_ *nvme_class = &nvme_class_obj;
struct class_ *nvme_subsys_class = &nvme_subsys_class_obj;
struct class_ *nvme_ns_chr_class = &nvme_ns_chr_class_obj;
dev_t nvme_ctrl_base_chr_devt;
dev_t nvme_ns_chr_devt;

int __init nvme_core_init(void)
{
	/* Once: the host tests start the core for each case. */
	if (nvme_wq)
		return 0;
	int err = -ENOMEM;
	unsigned int wq_flags = WQ_UNBOUND | WQ_MEM_RECLAIM | WQ_SYSFS;
	nvme_wq = alloc_workqueue("nvme-wq", wq_flags, 0);
	if (!nvme_wq)
		goto out;
	nvme_reset_wq = alloc_workqueue("nvme-reset-wq", wq_flags, 0);
	if (!nvme_reset_wq)
		goto destroy_wq;
	nvme_delete_wq = alloc_workqueue("nvme-delete-wq", wq_flags, 0);
	if (!nvme_delete_wq)
		goto destroy_reset_wq;
	err = alloc_chrdev_region(&nvme_ctrl_base_chr_devt, 0, NVME_MINORS, "nvme");
	if (err < 0)
		goto destroy_delete_wq;
	err = class_register(nvme_class);
	if (err)
		goto unregister_chrdev;
	err = class_register(nvme_subsys_class);
	if (err)
		goto destroy_class;
	err = alloc_chrdev_region(&nvme_ns_chr_devt, 0, NVME_MINORS, "nvme-generic");
	if (err < 0)
		goto destroy_subsys_class;
	err = class_register(nvme_ns_chr_class);
	if (err)
		goto unregister_generic_ns;
	return 0;
unregister_generic_ns:
	unregister_chrdev_region(nvme_ns_chr_devt, NVME_MINORS);
destroy_subsys_class:
	class_unregister(nvme_subsys_class);
destroy_class:
	class_unregister(nvme_class);
unregister_chrdev:
	unregister_chrdev_region(nvme_ctrl_base_chr_devt, NVME_MINORS);
destroy_delete_wq:
	destroy_workqueue(nvme_delete_wq);
destroy_reset_wq:
	destroy_workqueue(nvme_reset_wq);
destroy_wq:
	destroy_workqueue(nvme_wq);
out:
	nvme_wq = nvme_reset_wq = nvme_delete_wq = nullptr;
	return err;
}

} // extern "C"

void nvme_release_instance(int instance) { ida_free(&nvme_instance_ida, (unsigned int)instance); }
unsigned int nvme_core_shutdown_timeout(void) { return shutdown_timeout; }
unsigned int nvme_core_io_timeout(void) { return io_timeout; }
unsigned int nvme_core_admin_timeout(void) { return admin_timeout; }

bool nvme_core_force_apst(void) { return READ_ONCE(force_apst); }
bool nvme_core_disable_pi_offsets(void) { return disable_pi_offsets; }

void nvme_apst_params_get(struct nvme_apst_params *p)
{
	p->primary_timeout_ms = READ_ONCE(apst_primary_timeout_ms);
	p->secondary_timeout_ms = READ_ONCE(apst_secondary_timeout_ms);
	p->primary_latency_tol_us = READ_ONCE(apst_primary_latency_tol_us);
	p->secondary_latency_tol_us = READ_ONCE(apst_secondary_latency_tol_us);
}

extern "C" {

void nvme_get_ctrl(struct nvme_ctrl *ctrl) { get_device(ctrl->device); }
void nvme_put_ctrl(struct nvme_ctrl *ctrl) { put_device(ctrl->device); }

int nvme_init_ctrl(struct nvme_ctrl *ctrl, struct device *dev, const struct nvme_ctrl_ops *ops, unsigned long quirks)
{
	int ret;
	nvme_init_ctrl_state(ctrl);
	ctrl->passthru_err_log_enabled = false;
	clear_bit(NVME_CTRL_FAILFAST_EXPIRED, &ctrl->flags);
	mutex_init(&ctrl->namespaces_lock);
	ret = init_srcu_struct(&ctrl->srcu);
	if (ret)
		return ret;
	mutex_init(&ctrl->scan_lock);
	INIT_LIST_HEAD(&ctrl->namespaces);
	xa_init(&ctrl->cels);
	ctrl->dev = dev;
	ctrl->ops = ops;
	ctrl->quirks = quirks;
	ctrl->numa_node = NUMA_NO_NODE;
	INIT_WORK(&ctrl->scan_work, nvme_scan_work);
	INIT_WORK(&ctrl->async_event_work, nvme_async_event_work);
	INIT_WORK(&ctrl->fw_act_work, nvme_fw_act_work);
	INIT_WORK(&ctrl->delete_work, nvme_delete_ctrl_work);
	INIT_DELAYED_WORK(&ctrl->ka_work, nvme_keep_alive_work);
	INIT_DELAYED_WORK(&ctrl->failfast_work, nvme_failfast_work);
	memset(&ctrl->ka_cmd, 0, sizeof(ctrl->ka_cmd));
	ctrl->ka_cmd.opcode = nvme_admin_keep_alive;
	ctrl->ka_last_check_time = jiffies;

	ctrl->discard_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!ctrl->discard_page) {
		ret = -ENOMEM;
		goto out_srcu;
	}
	ret = ida_alloc(&nvme_instance_ida, GFP_KERNEL);
	if (ret < 0)
		goto out_page;
	ctrl->instance = ret;
	nvme_mpath_init_ctrl(ctrl);

	device_initialize(&ctrl->ctrl_device);
	ctrl->device = &ctrl->ctrl_device;
	ctrl->device->devt = MKDEV(MAJOR(nvme_ctrl_base_chr_devt), (unsigned int)ctrl->instance);
	ctrl->device->class_ = nvme_class;
	ctrl->device->parent = ctrl->dev;
	ctrl->device->groups = ops->dev_attr_groups ? ops->dev_attr_groups : nvme_dev_attr_groups;
	ctrl->device->release = nvme_free_ctrl;
	dev_set_drvdata(ctrl->device, ctrl);
	return 0;
out_page:
	__free_page(ctrl->discard_page);
	ctrl->discard_page = nullptr;
out_srcu:
	cleanup_srcu_struct(&ctrl->srcu);
	return ret;
}

int nvme_add_ctrl(struct nvme_ctrl *ctrl)
{
	int ret = dev_set_name(ctrl->device, "nvme%d", ctrl->instance);
	if (ret)
		return ret;
	cdev_init(&ctrl->cdev, &nvme_dev_fops);
	ctrl->cdev.owner = ctrl->ops->module;
	ret = cdev_device_add(&ctrl->cdev, ctrl->device);
	if (ret)
		return ret;
	u64 lat = default_ps_max_latency_us < 2147483647ul ? default_ps_max_latency_us : 2147483647ul;
	ctrl->ps_max_latency_us = lat;
	nvme_get_ctrl(ctrl);
	return 0;
}

void nvme_uninit_ctrl(struct nvme_ctrl *ctrl)
{
	if (ctrl->kato)
		cancel_delayed_work_sync(&ctrl->ka_work);
	cdev_device_del(&ctrl->cdev, ctrl->device);
	nvme_put_ctrl(ctrl);
}

void nvme_free_ctrl(struct device *dev)
{
	struct nvme_ctrl *ctrl = nvme_ctrl_from_device(dev);
	struct nvme_subsystem *subsys = ctrl->subsys;

	if (!subsys || ctrl->instance != subsys->instance)
		nvme_release_instance(ctrl->instance);
	unsigned long idx;
	void *log;
	xa_for_each(&ctrl->cels, idx, log)
		kfree(log);
	xa_destroy(&ctrl->cels);
	nvme_mpath_uninit(ctrl);
	free_opal_dev(ctrl->opal_dev);
	ctrl->opal_dev = nullptr;
	cleanup_srcu_struct(&ctrl->srcu);
	if (ctrl->discard_page)
		__free_page(ctrl->discard_page);
	if (subsys)
		nvme_subsys_unlink_ctrl(ctrl);
	ctrl->ops->free_ctrl(ctrl);
	if (subsys)
		nvme_put_subsystem(subsys);
}

void nvme_do_delete_ctrl(struct nvme_ctrl *ctrl)
{
	dev_info(ctrl->device, "Removing ctrl: NQN \"%s\"\n", ctrl->subsys ? ctrl->subsys->subnqn : "");
	flush_work(&ctrl->reset_work);
	nvme_stop_ctrl(ctrl);
	nvme_remove_namespaces(ctrl);
	if (ctrl->ops->delete_ctrl)
		ctrl->ops->delete_ctrl(ctrl);
	nvme_uninit_ctrl(ctrl);
}

void nvme_delete_ctrl_work(struct work_struct *work)
{
	nvme_do_delete_ctrl(container_of(work, struct nvme_ctrl, delete_work));
}

int nvme_delete_ctrl(struct nvme_ctrl *ctrl)
{
	if (!nvme_change_ctrl_state(ctrl, NVME_CTRL_DELETING))
		return -EBUSY;
	if (!queue_work(nvme_delete_wq, &ctrl->delete_work))
		return -EBUSY;
	return 0;
}

void nvme_delete_ctrl_sync(struct nvme_ctrl *ctrl)
{
	/* Of two callers, only the one whose move succeeds deletes. */
	nvme_get_ctrl(ctrl);
	if (nvme_change_ctrl_state(ctrl, NVME_CTRL_DELETING))
		nvme_do_delete_ctrl(ctrl);
	nvme_put_ctrl(ctrl);
}

void nvme_stop_ctrl(struct nvme_ctrl *ctrl)
{
	nvme_mpath_stop(ctrl);
	flush_work(&ctrl->async_event_work);
	cancel_work_sync(&ctrl->fw_act_work);
	if (ctrl->ops->stop_ctrl)
		ctrl->ops->stop_ctrl(ctrl);
}

void nvme_start_ctrl(struct nvme_ctrl *ctrl)
{
	/* The notices this core acts on: namespace attributes, firmware
	 * activation, access state and discovery changes. */
	u32 aen = ctrl->oaes & 0x80000b00;
	if (aen) {
		if (nvme_set_features(ctrl, NVME_FEAT_ASYNC_EVENT, aen, nullptr, 0, nullptr))
			dev_warn(ctrl->device, "Failed to configure AEN (cfg %x)\n", aen);
	}
	queue_work(nvme_wq, &ctrl->async_event_work);
	if (ctrl->queue_count > 1) {
		nvme_queue_scan(ctrl);
		nvme_unquiesce_io_queues(ctrl);
		nvme_mpath_update(ctrl);
	}
	char *envp[] = {const_cast<char *>("NVME_EVENT=connected"), nullptr};
	kobject_uevent_env(&ctrl->device->kobj, KOBJ_CHANGE, envp);
	set_bit(NVME_CTRL_STARTED_ONCE, &ctrl->flags);
}

int nvme_class_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	const struct nvme_ctrl *ctrl = container_of(dev, struct nvme_ctrl, ctrl_device);
	return add_uevent_var(env, "NVME_TRTYPE=%s", ctrl->ops->name);
}

int nvme_dev_open(struct inode *inode, struct file *file)
{
	struct nvme_ctrl *ctrl = ctrl_of_inode(inode);
	if (READ_ONCE(ctrl->state) != NVME_CTRL_LIVE)
		return -EWOULDBLOCK;
	nvme_get_ctrl(ctrl);
	if (!try_module_get(ctrl->ops->module)) {
		nvme_put_ctrl(ctrl);
		return -EINVAL;
	}
	file->private_data = ctrl;
	return 0;
}

int nvme_dev_release(struct inode *inode, struct file *file)
{
	struct nvme_ctrl *ctrl = ctrl_of_inode(inode);
	module_put(ctrl->ops->module);
	nvme_put_ctrl(ctrl);
	return 0;
}

/* Self-encrypting drive requests (type 'p') go to the controller's Opal
 * context; until the passthrough ioctls no other command is known. */
long nvme_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct nvme_ctrl *ctrl = static_cast<struct nvme_ctrl *>(file->private_data);

	if (((cmd >> 8) & 0xff) == 0x70)
		return sed_ioctl(ctrl->opal_dev, cmd, (void __user *)arg);
	return -ENOTTY;
}

int nvme_cdev_add(struct cdev *cdev, struct device *cdev_device, const struct file_operations *fops, struct module *owner)
{
	int minor = ida_alloc(&nvme_ns_chr_minor_ida, GFP_KERNEL);
	if (minor < 0)
		return minor;
	cdev_device->devt = MKDEV(MAJOR(nvme_ns_chr_devt), (unsigned int)minor);
	cdev_device->class_ = nvme_ns_chr_class;
	cdev_device->release = nvme_cdev_rel;
	device_initialize(cdev_device);
	cdev_init(cdev, fops);
	cdev->owner = owner;
	int ret = cdev_device_add(cdev, cdev_device);
	if (ret)
		put_device(cdev_device);
	return ret;
}

void nvme_cdev_del(struct cdev *cdev, struct device *cdev_device)
{
	cdev_device_del(cdev, cdev_device);
	put_device(cdev_device);
}

struct nvme_ctrl *nvme_ctrl_from_file(struct file *file)
{
	if (file->f_op != &nvme_dev_fops)
		return nullptr;
	return static_cast<struct nvme_ctrl *>(file->private_data);
}

} // extern "C"

/* The core is set up before the PCIe driver registers at the same level:
 * this file links before pci.cpp. */
device_initcall(nvme_core_init);
