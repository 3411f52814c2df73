/* The simulated kernel's red-black tree: balance and order after inserts
 * and erases, on the kernel's node layout. */
#include "kapi.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace
{

// Builds intrusive red-black trees and checks them by walking the raw links. validate hands the
// root to check, which tests parent pointers, key order, colours and black heights recursively and
// keeps the first broken rule as text. One test runs random inserts and erases beside a multiset
// holding the expected keys; the other bounds the height after ascending inserts. The tree links
// nodes inside Items the tests own, so an Item must be erased before its storage goes.
struct Item {
	rb_node node;
	int key;
};

Item *item_of(rb_node *n)
{
	return rb_entry(n, Item, node);
}

rb_node *parent_of(const rb_node *n)
{
	// The colour shares this word with the parent address, whose two low bits are free because
	// nodes are aligned; the mask drops them.
	return reinterpret_cast<rb_node *>(n->__rb_parent_color & ~3UL);
}

bool is_black(const rb_node *n)
{
	return !n || (n->__rb_parent_color & 1);
}

void insert(rb_root *root, Item *it)
{
	rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		// Equal keys go right, so duplicates are kept and come out in insertion order.
		link = it->key < item_of(parent)->key ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&it->node, parent, link);
	rb_insert_color(&it->node, root);
}

/* Checks the subtree under n (whose parent must be `parent`) and returns its
 * black height; records the first broken rule in *why. */
int check(const rb_node *n, const rb_node *parent, const int *lo, const int *hi, std::string *why)
{
	if (!n)
		return 1;
	const Item *it = rb_entry(n, Item, node);
	if (parent_of(n) != parent && why->empty())
		*why = "parent pointer of " + std::to_string(it->key);
	// Bounds are inclusive because a rotation can move a duplicate to the left: inserting 5 three
	// times leaves a 5 on both sides of the root.
	if (((lo && it->key < *lo) || (hi && it->key > *hi)) && why->empty())
		*why = "order at " + std::to_string(it->key);
	if (!is_black(n) && (!is_black(n->rb_left) || !is_black(n->rb_right)) && why->empty())
		*why = "red node with a red child at " + std::to_string(it->key);
	int l = check(n->rb_left, n, lo, &it->key, why);
	int r = check(n->rb_right, n, &it->key, hi, why);
	if (l != r && why->empty())
		*why = "black heights differ under " + std::to_string(it->key);
	return l + (is_black(n) ? 1 : 0);
}

/* Empty when root is a valid red-black tree, else the first broken rule. */
std::string validate(const rb_root *root)
{
	std::string why;
	if (root->rb_node && !is_black(root->rb_node))
		why = "red root";
	check(root->rb_node, nullptr, nullptr, nullptr, &why);
	return why;
}

std::vector<int> in_order(const rb_root *root)
{
	std::vector<int> keys;
	for (rb_node *n = rb_first(root); n; n = rb_next(n))
		keys.push_back(item_of(n)->key);
	return keys;
}

int height(const rb_node *n)
{
	return n ? 1 + std::max(height(n->rb_left), height(n->rb_right)) : 0;
}

TEST(SimRbtree, random_inserts_and_erases_keep_the_tree_valid_and_ordered)
{
	std::mt19937 rng(20261222);
	// Items are allocated one by one so that their addresses, which the tree stores, survive
	// growth of the vector.
	std::vector<std::unique_ptr<Item>> items;
	std::multiset<int> model;
	rb_root root = RB_ROOT;
	for (int round = 0; round < 3000; round++) {
		if (items.empty() || rng() % 3) {
			items.push_back(std::make_unique<Item>());
			items.back()->key = (int)(rng() % 500); /* duplicates too */
			insert(&root, items.back().get());
			model.insert(items.back()->key);
		} else {
			size_t i = rng() % items.size();
			rb_erase(&items[i]->node, &root);
			// Erasing through find removes one copy; erasing by key would drop all duplicates from
			// the model.
			model.erase(model.find(items[i]->key));
			items.erase(items.begin() + (long)i);
		}
		std::string why = validate(&root);
		ASSERT_EQ(why, "") << "red-black rules hold after round " << round;
	}
	EXPECT_EQ(in_order(&root), std::vector<int>(model.begin(), model.end()))
		<< "rb_first and rb_next walk the keys in order";
	while (!items.empty()) {
		rb_erase(&items.back()->node, &root);
		items.pop_back();
		ASSERT_EQ(validate(&root), "");
	}
	EXPECT_EQ(root.rb_node, nullptr) << "erasing everything empties the tree";
	EXPECT_EQ(rb_first(&root), nullptr);
}

TEST(SimRbtree, sequential_inserts_keep_the_height_logarithmic)
{
	constexpr int n = 1 << 14;
	std::vector<Item> items(n);
	rb_root asc = RB_ROOT;
	for (int i = 0; i < n; i++) {
		items[i].key = i;
		insert(&asc, &items[i]);
	}
	EXPECT_EQ(validate(&asc), "");
	// log2(16385) is just above 14 and is rounded up to 15, so the limit is 30 levels; without
	// rebalancing there would be 16384.
	EXPECT_LE(height(asc.rb_node), 2 * 15) << "at most 2 log2(n + 1) levels";

	/* Erasing every other node in order keeps it balanced too. */
	for (int i = 0; i < n; i += 2)
		rb_erase(&items[i].node, &asc);
	EXPECT_EQ(validate(&asc), "");
	EXPECT_LE(height(asc.rb_node), 2 * 14);
	EXPECT_EQ(in_order(&asc).size(), (size_t)n / 2);
}

} // namespace
