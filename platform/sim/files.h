/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Regular files of the simulated kernel, backed by host files. Internal to
 * the simulation (files.cpp keeps the records, files_io.cpp moves data).
 *
 * A host file is an open `struct file` of sim_vfs.h whose operations table
 * is one of four static tables (read and write present or not), each with a
 * release that closes the host descriptor; read_iter, write_iter and
 * fallocate are described by the record. The record outlives the file: it
 * keeps its counts for the test until reset.
 */
#ifndef SNV_SIM_FILES_H
#define SNV_SIM_FILES_H

#include "sim_internal.h"
#include "sim_vfs.h"

namespace sim
{

enum class FileOp { Read, Write, ReadIter, WriteIter, Fallocate };

struct HostFile {
	/* Fixed at install. */
	std::string path;
	bool temporary = false; /* made by the simulation, removed at reset */
	FileOps ops;
	struct inode ino;

	/* lock guards everything below; taken before a process's mm_lock. */
	std::mutex lock;
	int host_fd = -1;  /* -1 once the last reference is gone */
	file *f = nullptr; /* nullptr once released */
	FileFaults faults;
	long long written_since_faults = 0; /* for faults.enospc_after */
	FileCounts counts;
};

/* The record behind f, or nullptr when f is no host file (a character
 * device, or a file left over from before a reset). */
HostFile *host_file_of(file *f);

/* The file's own operations, as its table holds them. */
kapi_ssize_t host_file_read(HostFile *h, FileOp op, char *ubuf, kapi_size_t len, kapi_loff_t *pos);
kapi_ssize_t host_file_write(HostFile *h, FileOp op, const char *ubuf, kapi_size_t len, kapi_loff_t *pos);
/* read_iter and write_iter over kernel pages (a bvec iterator), counted as
 * those operations and as page transfers. */
kapi_ssize_t host_file_read_pages(HostFile *h, const kapi_bio_vec *vec, unsigned int nr, kapi_size_t len,
				  kapi_loff_t *pos);
kapi_ssize_t host_file_write_pages(HostFile *h, const kapi_bio_vec *vec, unsigned int nr, kapi_size_t len,
				   kapi_loff_t *pos);
long host_file_fallocate(HostFile *h, int mode, kapi_loff_t offset, kapi_loff_t len);
/* Queues a checked direct transfer of kapi_file_aio_start (files_aio.cpp). */
int aio_queue(kapi_file_aio *aio, HostFile *h, bool write, const kapi_bio_vec *vec, unsigned int nr,
	      kapi_size_t len, kapi_loff_t pos);
/* A direct transfer at pos, counted as read_iter or write_iter and as a
 * direct one. */
kapi_ssize_t host_file_direct(HostFile *h, bool write, const kapi_bio_vec *vec, unsigned int nr,
			      kapi_size_t len, kapi_loff_t pos);

} // namespace sim

#endif /* SNV_SIM_FILES_H */
