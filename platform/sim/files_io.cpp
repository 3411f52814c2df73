// SPDX-License-Identifier: GPL-2.0
/*
 * The data path of host files: their read, write, read_iter, write_iter
 * and fallocate operations, between the host file and the calling task's
 * user memory, with the file's injected faults and counts.
 */
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace sim
{
namespace
{

/* The top of user space, as access_ok checks it. */
constexpr unsigned long TASK_SIZE_MAX = 0x7ffffffff000UL;
constexpr int FALLOC_FL_KEEP_SIZE = 0x01;

const char *op_name(FileOp op)
{
	switch (op) {
	case FileOp::Read:
		return "read";
	case FileOp::Write:
		return "write";
	case FileOp::ReadIter:
		return "read_iter";
	case FileOp::WriteIter:
		return "write_iter";
	case FileOp::Fallocate:
		return "fallocate";
	}
	return "?";
}

/* Under h->lock. */
OpCount &count_of(HostFile *h, FileOp op)
{
	switch (op) {
	case FileOp::Read:
		return h->counts.read;
	case FileOp::Write:
		return h->counts.write;
	case FileOp::ReadIter:
		return h->counts.read_iter;
	case FileOp::WriteIter:
		return h->counts.write_iter;
	case FileOp::Fallocate:
		break;
	}
	return h->counts.fallocate;
}

/*
 * Copies between kbuf and [uaddr, uaddr+n) of p, from the start of the
 * range up to the first byte that is not mapped (or, into user memory, not
 * writable); nothing when the range reaches above user space. The bytes
 * copied.
 */
size_t user_copy(Process *p, unsigned long uaddr, unsigned char *kbuf, size_t n, bool to_user)
{
	if (!p || uaddr + n < uaddr || uaddr + n > TASK_SIZE_MAX)
		return 0;
	std::shared_lock<std::shared_mutex> g(p->mm_lock);
	size_t done = 0;
	while (done < n) {
		unsigned long a = uaddr + done;
		auto it = p->maps.upper_bound(a);
		if (it == p->maps.begin())
			break;
		--it;
		Mapping &m = it->second;
		if (a - m.start >= m.len || (to_user && !m.writable))
			break;
		size_t off = a - m.start;
		size_t chunk = std::min(n - done, (size_t)(m.len - off));
		if (to_user)
			std::memcpy(m.mem.get() + off, kbuf + done, chunk);
		else
			std::memcpy(kbuf + done, m.mem.get() + off, chunk);
		done += chunk;
	}
	return done;
}

/* access_ok: the whole range lies below the top of user space. */
bool access_ok(const void *uaddr, size_t n)
{
	unsigned long a = reinterpret_cast<unsigned long>(uaddr);
	return a + n >= a && a + n <= TASK_SIZE_MAX;
}

/* Whether [pos, pos+len) meets the injected EIO range. */
bool eio_range(const FileFaults &f, kapi_loff_t pos, size_t len)
{
	long long end = pos + (long long)len;
	return end > f.eio_from && (f.eio_to < 0 || pos < f.eio_to);
}

long long host_size(int fd)
{
	struct stat st;
	return ::fstat(fd, &st) ? -1 : (long long)st.st_size;
}

/* Whole transfers, or -errno. */
long full_pread(int fd, unsigned char *buf, size_t n, long long off)
{
	size_t done = 0;
	while (done < n) {
		ssize_t r = ::pread(fd, buf + done, n - done, off + (long long)done);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return -errno;
		if (r == 0)
			break;
		done += (size_t)r;
	}
	return (long)done;
}

long full_pwrite(int fd, const unsigned char *buf, size_t n, long long off)
{
	size_t done = 0;
	while (done < n) {
		ssize_t r = ::pwrite(fd, buf + done, n - done, off + (long long)done);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return r < 0 ? -errno : -EIO;
		done += (size_t)r;
	}
	return (long)done;
}

long write_zeros(int fd, long long off, long long len)
{
	static const unsigned char zeros[65536] = {};
	while (len > 0) {
		size_t n = (size_t)std::min<long long>(len, sizeof(zeros));
		long r = full_pwrite(fd, zeros, n, off);
		if (r < 0)
			return r;
		off += (long long)n;
		len -= (long long)n;
	}
	return 0;
}

/*
 * A read or write of len bytes at *pos with the file's checks, faults and
 * counts; deliver or fetch move the bytes to or from the caller's memory
 * and answer how many they moved (0: the memory is not there).
 */
template <typename Deliver>
kapi_ssize_t read_with(HostFile *h, FileOp op, bool user, const void *addr, kapi_size_t len, kapi_loff_t *pos,
		       Deliver deliver)
{
	std::lock_guard<std::mutex> g(h->lock);
	OpCount &c = count_of(h, op);
	c.calls++;
	if (h->host_fd < 0)
		return -EBADF;
	if (fault_hit(Fault::FileIo, op_name(op)))
		return -EIO;
	kapi_loff_t off = *pos;
	if (off < 0)
		return -EINVAL;
	if (len == 0)
		return 0;
	if (user && !access_ok(addr, len))
		return -EFAULT;
	if (h->faults.eio_reads && eio_range(h->faults, off, len))
		return -EIO;
	long long size = host_size(h->host_fd);
	if (size < 0)
		return -EIO;
	if (off >= size)
		return 0;
	size_t want = std::min<size_t>(len, (size_t)(size - off));
	if (h->faults.short_read_max > 0)
		want = std::min<size_t>(want, (size_t)h->faults.short_read_max);
	std::vector<unsigned char> buf(want);
	long got = full_pread(h->host_fd, buf.data(), want, off);
	if (got <= 0)
		return got;
	size_t copied = deliver(buf.data(), (size_t)got);
	if (!copied)
		return -EFAULT;
	*pos = off + (kapi_loff_t)copied;
	c.bytes += (long long)copied;
	return (kapi_ssize_t)copied;
}

template <typename Fetch>
kapi_ssize_t write_with(HostFile *h, FileOp op, bool user, const void *addr, kapi_size_t len,
			kapi_loff_t *pos, Fetch fetch)
{
	std::lock_guard<std::mutex> g(h->lock);
	OpCount &c = count_of(h, op);
	c.calls++;
	if (h->host_fd < 0)
		return -EBADF;
	if (fault_hit(Fault::FileIo, op_name(op)))
		return -EIO;
	kapi_loff_t off = *pos;
	if (off < 0)
		return -EINVAL;
	if (len == 0)
		return 0;
	if (user && !access_ok(addr, len))
		return -EFAULT;
	if (h->faults.eio_writes && eio_range(h->faults, off, len))
		return -EIO;
	size_t n = len;
	if (h->faults.enospc_after >= 0) {
		long long left = h->faults.enospc_after - h->written_since_faults;
		if (left <= 0)
			return -ENOSPC;
		n = std::min<size_t>(n, (size_t)left);
	}
	std::vector<unsigned char> buf(n);
	size_t copied = fetch(buf.data(), n);
	if (!copied)
		return -EFAULT;
	long r = full_pwrite(h->host_fd, buf.data(), copied, off);
	if (r < 0)
		return r;
	h->written_since_faults += (long long)copied;
	*pos = off + (kapi_loff_t)copied;
	c.bytes += (long long)copied;
	return (kapi_ssize_t)copied;
}

/* Copies between kbuf and the pages of vec, in order, n bytes at most. */
size_t pages_copy(const kapi_bio_vec *vec, unsigned int nr, unsigned char *kbuf, size_t n, bool to_pages)
{
	size_t done = 0;
	for (unsigned int i = 0; i < nr && done < n; i++) {
		size_t len = std::min<size_t>(vec[i].bv_len, n - done);
		auto *mem =
			static_cast<unsigned char *>(kapi_page_address(vec[i].bv_page)) + vec[i].bv_offset;
		if (to_pages)
			std::memcpy(mem, kbuf + done, len);
		else
			std::memcpy(kbuf + done, mem, len);
		done += len;
	}
	return done;
}

} // namespace

kapi_ssize_t host_file_read(HostFile *h, FileOp op, char *ubuf, kapi_size_t len, kapi_loff_t *pos)
{
	Process *p = cur()->proc;
	return read_with(h, op, true, ubuf, len, pos, [&](unsigned char *buf, size_t n) {
		return user_copy(p, reinterpret_cast<unsigned long>(ubuf), buf, n, true);
	});
}

kapi_ssize_t host_file_write(HostFile *h, FileOp op, const char *ubuf, kapi_size_t len, kapi_loff_t *pos)
{
	Process *p = cur()->proc;
	return write_with(h, op, true, ubuf, len, pos, [&](unsigned char *buf, size_t n) {
		return user_copy(p, reinterpret_cast<unsigned long>(const_cast<char *>(ubuf)), buf, n, false);
	});
}

kapi_ssize_t host_file_read_pages(HostFile *h, const kapi_bio_vec *vec, unsigned int nr, kapi_size_t len,
				  kapi_loff_t *pos)
{
	kapi_ssize_t r =
		read_with(h, FileOp::ReadIter, false, nullptr, len, pos,
			  [&](unsigned char *buf, size_t n) { return pages_copy(vec, nr, buf, n, true); });
	std::lock_guard<std::mutex> g(h->lock);
	h->counts.read_pages.calls++;
	if (r > 0)
		h->counts.read_pages.bytes += r;
	return r;
}

kapi_ssize_t host_file_write_pages(HostFile *h, const kapi_bio_vec *vec, unsigned int nr, kapi_size_t len,
				   kapi_loff_t *pos)
{
	kapi_ssize_t r =
		write_with(h, FileOp::WriteIter, false, nullptr, len, pos,
			   [&](unsigned char *buf, size_t n) { return pages_copy(vec, nr, buf, n, false); });
	std::lock_guard<std::mutex> g(h->lock);
	h->counts.write_pages.calls++;
	if (r > 0)
		h->counts.write_pages.bytes += r;
	return r;
}

kapi_ssize_t host_file_direct(HostFile *h, bool write, const kapi_bio_vec *vec, unsigned int nr,
			      kapi_size_t len, kapi_loff_t pos)
{
	auto move = [&](unsigned char *buf, size_t n) { return pages_copy(vec, nr, buf, n, !write); };
	kapi_ssize_t r = write ? write_with(h, FileOp::WriteIter, false, nullptr, len, &pos, move)
			       : read_with(h, FileOp::ReadIter, false, nullptr, len, &pos, move);
	std::lock_guard<std::mutex> g(h->lock);
	OpCount &c = write ? h->counts.write_direct : h->counts.read_direct;
	c.calls++;
	if (r > 0)
		c.bytes += r;
	return r;
}

long host_file_fallocate(HostFile *h, int mode, kapi_loff_t offset, kapi_loff_t len)
{
	std::lock_guard<std::mutex> g(h->lock);
	OpCount &c = count_of(h, FileOp::Fallocate);
	c.calls++;
	if (h->host_fd < 0)
		return -EBADF;
	if (fault_hit(Fault::FileIo, op_name(FileOp::Fallocate)))
		return -EIO;
	switch (h->ops.fallocate) {
	case Fallocate::None:
	case Fallocate::NotSupported:
		return -EOPNOTSUPP;
	case Fallocate::Fails:
		return h->faults.fallocate_error;
	case Fallocate::ZeroRange:
		break;
	}
	if (mode & ~(FALLOC_FL_KEEP_SIZE | KAPI_FALLOC_FL_ZERO_RANGE))
		return -EOPNOTSUPP;
	if (offset < 0 || len <= 0)
		return -EINVAL;
	long long end;
	if (__builtin_add_overflow((long long)offset, (long long)len, &end))
		return -EFBIG;
	long long size = host_size(h->host_fd);
	if (size < 0)
		return -EIO;
	/* Zeroing reaches the old end of file; past it the file reads as
	 * zeros once it is extended. Plain allocation keeps the data. */
	if (mode & KAPI_FALLOC_FL_ZERO_RANGE) {
		long long zend = std::min(end, size);
		if (offset < zend) {
			long r = write_zeros(h->host_fd, offset, zend - offset);
			if (r < 0)
				return r;
		}
	}
	if (!(mode & FALLOC_FL_KEEP_SIZE) && end > size && ::ftruncate(h->host_fd, end))
		return -errno;
	c.bytes += len;
	return 0;
}

} // namespace sim
