// SPDX-License-Identifier: GPL-2.0
/*
 * Direct transfers in flight (kapi_file_aio_start): each is carried out
 * later, on the interrupt thread, and completes there, as a direct I/O
 * completes from the disk's interrupt. Transfers in flight together are
 * carried out in an order of their own (a seeded random pick, after a
 * short wait that lets more of them gather), as a disk may reorder what it
 * holds: a caller that starts a transfer that depends on one still in
 * flight sees the wrong data.
 */
#include "files.h"

#include <chrono>
#include <random>
#include <thread>

struct kapi_file_aio {
	kapi_file_aio_done done;
	void *priv;
	std::atomic<bool> busy;
};

namespace sim
{
namespace
{

struct Transfer {
	kapi_file_aio *aio;
	HostFile *h;
	bool write;
	std::vector<kapi_bio_vec> vec;
	kapi_size_t len;
	kapi_loff_t pos;
};

struct InFlight {
	std::mutex lock;
	std::vector<Transfer> list;
	std::mt19937 rng{20261226};
};

InFlight &in_flight()
{
	static InFlight f;
	return f;
}

/* One interrupt per transfer started: it carries out one of those in flight. */
void carry_out_one()
{
	InFlight &f = in_flight();
	Transfer t;
	{
		std::unique_lock<std::mutex> g(f.lock);
		unsigned int wait_us = f.rng() % 64;
		g.unlock();
		std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
		g.lock();
		size_t i = f.rng() % f.list.size();
		t = std::move(f.list[i]);
		f.list.erase(f.list.begin() + (long)i);
	}
	kapi_ssize_t r =
		host_file_direct(t.h, t.write, t.vec.data(), (unsigned int)t.vec.size(), t.len, t.pos);
	t.aio->busy.store(false);
	t.aio->done(t.aio, t.aio->priv, r);
}

} // namespace

int aio_queue(kapi_file_aio *aio, HostFile *h, bool write, const kapi_bio_vec *vec, unsigned int nr,
	      kapi_size_t len, kapi_loff_t pos)
{
	if (aio->busy.exchange(true)) {
		violation("file: an aio started again while its transfer is in flight");
		return -KAPI_EINVAL;
	}
	{
		InFlight &f = in_flight();
		std::lock_guard<std::mutex> g(f.lock);
		f.list.push_back(Transfer{aio, h, write, std::vector<kapi_bio_vec>(vec, vec + nr), len, pos});
	}
	run_in_irq_async(carry_out_one);
	return 0;
}

} // namespace sim

using namespace sim;

extern "C" {

struct kapi_file_aio *kapi_file_aio_alloc(kapi_file_aio_done done, void *priv)
{
	void *m = kapi_kmalloc(sizeof(kapi_file_aio), KAPI_GFP_KERNEL, "kapi_file_aio_alloc");
	return m ? new (m) kapi_file_aio{done, priv, {false}} : nullptr;
}

void kapi_file_aio_free(struct kapi_file_aio *aio)
{
	if (!aio)
		return;
	if (aio->busy.load())
		violation("file: an aio freed while its transfer is in flight");
	aio->~kapi_file_aio();
	kapi_kfree(aio);
}

} /* extern "C" */
