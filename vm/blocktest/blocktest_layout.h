/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The VM block test's disk and devices, shared by the image maker (host),
 * the test module snvblocktest.ko (kernel) and the guest program. The
 * includer provides snprintf (stdio.h or linux/kernel.h).
 *
 * The disk: 4 MiB of 512-byte sectors, physical blocks of 4096 bytes, an
 * MBR with two partitions. Partition 1 holds a small ext2 file system made
 * in the guest; partition 2 is raw, its first sectors stamped with their own
 * disk sector number, so that a read shows where it landed.
 */
#ifndef SNV_BLOCKTEST_LAYOUT_H
#define SNV_BLOCKTEST_LAYOUT_H

#define SNVBT_SECTOR 512
#define SNVBT_DISK_SECTORS 8192
#define SNVBT_PHYSICAL_BLOCK 4096
#define SNVBT_DISK_MINORS 16 /* virtio_blk's minors per disk */

#define SNVBT_P1_START 2048
#define SNVBT_P1_SECTORS 2048
#define SNVBT_P1_BLOCKSIZE 1024 /* of the file system the guest makes there */
#define SNVBT_P2_START 4096
#define SNVBT_P2_SECTORS 4096

/* Partition 2 sectors [0, SNVBT_STAMPED) carry "STAMP" stamps; the module
 * overwrites one page at SNVBT_WRITE_SECTOR with "WRITE" stamps. */
#define SNVBT_STAMPED 64
#define SNVBT_WRITE_SECTOR 32

/* The snapshot-style disk the module creates: snv1, block major 121. */
#define SNVBT_CLONE_MAJOR 121
#define SNVBT_CLONE_MINOR 1
#define SNVBT_CLONE_NAME "snv1"
/* An ioctl no block layer code handles, so it reaches the disk's own entry. */
#define SNVBT_CLONE_IOCTL 0x2a7f

/* Reads the guest makes while the disk's table is replaced. */
#define SNVBT_USER_READS 32

#define SNVBT_STAMP_LEN 40

/* The stamp at the start of a stamped sector; the rest of it is zero. */
static inline void snvbt_stamp(char *sector, const char *kind, unsigned int disk_sector)
{
	snprintf(sector, SNVBT_STAMP_LEN, "SNV-%s disk sector %08u", kind, disk_sector);
}

/* Whether a sector holds exactly that stamp, zeros after it. */
static inline int snvbt_stamped(const char *sector, const char *kind, unsigned int disk_sector)
{
	char want[SNVBT_STAMP_LEN] = {0};
	int i;

	snvbt_stamp(want, kind, disk_sector);
	for (i = 0; i < SNVBT_SECTOR; i++)
		if (sector[i] != (i < SNVBT_STAMP_LEN ? want[i] : 0))
			return 0;
	return 1;
}

#endif /* SNV_BLOCKTEST_LAYOUT_H */
