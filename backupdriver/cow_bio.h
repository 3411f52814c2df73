/* SPDX-License-Identifier: GPL-2.0 */
#ifndef SNV_COW_BIO_H
#define SNV_COW_BIO_H

#include "kapi.h"

/* Moves the data of a queued request between its pages and the backing file. processBIO hands each
   segment to processBVEC, which sends one aligned whole block to processBlocks and anything else
   to processSectors. Both find or make the chunk's slot, then transfer through ubread or ubwrite.
   *pos counts slots, not bytes, and grows by one with each chunk added. */
struct cow_session;
struct user_buffer;
struct extent_map;
struct file;
struct bio;

/* Carrying out a queued request against the backing file (I/O thread only). */
void processBIO(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
		struct user_buffer *ubwrite, extent_map *em, struct file *file, struct bio *bio);
unsigned int processBVEC(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			 struct user_buffer *ubwrite, extent_map *em, struct file *file,
			 unsigned long long rw, sector_t sector, bio_vec *bvec);
unsigned int processBlocks(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			   struct user_buffer *ubwrite, extent_map *em, struct file *file,
			   unsigned long long rw, sector_t sector, bio_vec *bvec);
unsigned int processBlock(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			  struct user_buffer *ubwrite, extent_map *em, struct file *file,
			  unsigned long long rw, unsigned long long blk, bio_vec *bvec);
unsigned int processSectors(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			    struct user_buffer *ubwrite, extent_map *em, struct file *file,
			    unsigned long long rw, sector_t sector, bio_vec *bvec);
struct user_buffer *pickUB(cow_session *cs, unsigned long long rw, loff_t file_pos, unsigned int len,
			   struct user_buffer *ubread, struct user_buffer *ubwrite);
/* Returns 1 or 0, not an errno. size must not exceed a page: the fallback writes every block from
   one zeroed page. */
int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int size, int count);

#endif /* SNV_COW_BIO_H */
