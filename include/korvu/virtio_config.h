/* A virtio device and its transport's configuration operations. */
#pragma once

struct cpumask;
struct virtio_device;

/* Until virtio: only what block drivers ask of the transport. */
struct virtio_config_ops {
	/* The CPUs the virtqueue's interrupt goes to, or NULL; may be
	 * absent. */
	const struct cpumask *(*get_vq_affinity)(struct virtio_device *vdev, int index);
};

struct virtio_device {
	const struct virtio_config_ops *config;
};
