// SPDX-License-Identifier: GPL-2.0
/*
 * Red-black trees on the kernel's node layout: __rb_parent_color holds the
 * parent pointer with the colour in bit 0 (0 red, 1 black). Insertion and
 * erasure rebalance as in the textbook algorithm; since nodes are embedded
 * in their owners, erasing a node with two children moves its successor
 * node into its place instead of copying keys.
 */
#include "sim_internal.h"

namespace
{

using node = kapi_rb_node;

constexpr unsigned long RED = 0;
constexpr unsigned long BLACK = 1;

node *parent_of(const node *n)
{
	// Masking the low two bits relies on nodes being at least 4-byte aligned; null comes back for
	// the root.
	return reinterpret_cast<node *>(n->__rb_parent_color & ~3UL);
}

unsigned long color_of(const node *n)
{
	// A missing child counts as black, so callers can test the children of a node without a null
	// check first.
	return n ? n->__rb_parent_color & 1 : BLACK;
}

bool is_red(const node *n)
{
	return color_of(n) == RED;
}

void set_parent(node *n, node *p)
{
	n->__rb_parent_color = reinterpret_cast<unsigned long>(p) | (n->__rb_parent_color & 1);
}

void set_color(node *n, unsigned long c)
{
	n->__rb_parent_color = (n->__rb_parent_color & ~1UL) | c;
}

void set_parent_color(node *n, node *p, unsigned long c)
{
	n->__rb_parent_color = reinterpret_cast<unsigned long>(p) | c;
}

/* Points old's parent (or the root) at new instead. */
void change_child(node *old, node *repl, node *parent, kapi_rb_root *root)
{
	// Only the downward link changes here; the caller sets repl's parent. It must run while parent
	// still points at old, because that comparison picks the side.
	if (!parent)
		root->rb_node = repl;
	else if (parent->rb_left == old)
		parent->rb_left = repl;
	else
		parent->rb_right = repl;
}

// Needs a right child. y's left subtree holds keys between x and y, so it can become x's right
// subtree without upsetting the order. Colours stay with their nodes; callers recolour.
void rotate_left(node *x, kapi_rb_root *root)
{
	node *y = x->rb_right;
	x->rb_right = y->rb_left;
	if (y->rb_left)
		set_parent(y->rb_left, x);
	// Read before x's parent is overwritten with y below.
	node *p = parent_of(x);
	set_parent(y, p);
	change_child(x, y, p, root);
	y->rb_left = x;
	set_parent(x, y);
}

void rotate_right(node *x, kapi_rb_root *root)
{
	node *y = x->rb_left;
	x->rb_left = y->rb_right;
	if (y->rb_right)
		set_parent(y->rb_right, x);
	node *p = parent_of(x);
	set_parent(y, p);
	change_child(x, y, p, root);
	y->rb_right = x;
	set_parent(x, y);
}

/* x (possibly empty) under parent carries an extra black. */
void erase_fixup(node *x, node *parent, kapi_rb_root *root)
{
	// x is null when the removed node had no child, which is why parent is passed separately. A
	// red x ends the loop, since painting it black absorbs the extra black.
	while (x != root->rb_node && !is_red(x)) {
		if (x == parent->rb_left) {
			// x's side is one black short, so the sibling cannot be null, and a null x matches
			// only one side of parent.
			node *w = parent->rb_right;
			// Turning a red sibling into the grandparent gives x a black sibling under a red
			// parent, with black counts unchanged.
			if (is_red(w)) {
				set_color(w, BLACK);
				set_color(parent, RED);
				rotate_left(parent, root);
				w = parent->rb_right;
			}
			// Painting w red makes its side equally short, so the shortage moves up to parent.
			if (!is_red(w->rb_left) && !is_red(w->rb_right)) {
				set_color(w, RED);
				x = parent;
				parent = parent_of(x);
			} else {
				// Only the inner nephew is red: rotate it to the outside, where the last step
				// needs a red node to paint black.
				if (!is_red(w->rb_right)) {
					set_color(w->rb_left, BLACK);
					set_color(w, RED);
					rotate_right(w, root);
					w = parent->rb_right;
				}
				// w takes over parent's colour, so nodes above see no change. Erasing 10 from
				// black 20 with black 30 and red 40 leaves 30 over 20 and 40, all black.
				set_color(w, color_of(parent));
				set_color(parent, BLACK);
				set_color(w->rb_right, BLACK);
				rotate_left(parent, root);
				x = root->rb_node;
			}
		} else {
			// Mirror image of the branch above.
			node *w = parent->rb_left;
			if (is_red(w)) {
				set_color(w, BLACK);
				set_color(parent, RED);
				rotate_right(parent, root);
				w = parent->rb_left;
			}
			if (!is_red(w->rb_left) && !is_red(w->rb_right)) {
				set_color(w, RED);
				x = parent;
				parent = parent_of(x);
			} else {
				if (!is_red(w->rb_left)) {
					set_color(w->rb_right, BLACK);
					set_color(w, RED);
					rotate_left(w, root);
					w = parent->rb_left;
				}
				set_color(w, color_of(parent));
				set_color(parent, BLACK);
				set_color(w->rb_left, BLACK);
				rotate_right(parent, root);
				x = root->rb_node;
			}
		}
	}
	if (x)
		set_color(x, BLACK);
}

} // namespace

extern "C" {

// n must already be linked as a red leaf with its parent set; only a red node under a red parent
// is repaired here.
void kapi_rb_insert_color(struct kapi_rb_node *n, struct kapi_rb_root *root)
{
	node *p;
	while ((p = parent_of(n)) && is_red(p)) {
		/* A red parent is never the root, so the grandparent exists. */
		node *g = parent_of(p);
		if (p == g->rb_left) {
			node *u = g->rb_right;
			// With a red uncle, g hands its black down to both children. Path counts stay equal,
			// but g is now red and may clash with its own parent.
			if (is_red(u)) {
				set_color(p, BLACK);
				set_color(u, BLACK);
				set_color(g, RED);
				n = g;
				continue;
			}
			// An inner child is first rotated outside, swapping the roles of n and p. With black
			// 30 over red 10, inserting 20 gives 30-20-10 in a line, then 20 over 10 and 30.
			if (n == p->rb_right) {
				rotate_left(p, root);
				n = p;
				p = parent_of(n);
			}
			set_color(p, BLACK);
			set_color(g, RED);
			rotate_right(g, root);
		} else {
			node *u = g->rb_left;
			if (is_red(u)) {
				set_color(p, BLACK);
				set_color(u, BLACK);
				set_color(g, RED);
				n = g;
				continue;
			}
			if (n == p->rb_left) {
				rotate_right(p, root);
				n = p;
				p = parent_of(n);
			}
			set_color(p, BLACK);
			set_color(g, RED);
			rotate_left(g, root);
		}
	}
	// Covers a first node and a red pushed up to the root.
	set_color(root->rb_node, BLACK);
}

void kapi_rb_erase(struct kapi_rb_node *z, struct kapi_rb_root *root)
{
	node *child, *parent;
	bool removed_black;
	if (!z->rb_left || !z->rb_right) {
		child = z->rb_left ? z->rb_left : z->rb_right;
		parent = parent_of(z);
		removed_black = !is_red(z);
		change_child(z, child, parent, root);
		if (child)
			set_parent(child, parent);
	} else {
		node *y = z->rb_right;
		while (y->rb_left)
			y = y->rb_left;
		// y will take z's colour, so the colour lost from the tree is y's own; it must be read
		// before y is repainted.
		removed_black = !is_red(y);
		child = y->rb_right;
		// y moves up with its right subtree, so the fixup must start under y, not under z, which
		// is leaving.
		if (parent_of(y) == z) {
			parent = y;
		} else {
			parent = parent_of(y);
			parent->rb_left = child;
			if (child)
				set_parent(child, parent);
			y->rb_right = z->rb_right;
			set_parent(y->rb_right, y);
		}
		node *zp = parent_of(z);
		change_child(z, y, zp, root);
		set_parent_color(y, zp, color_of(z));
		y->rb_left = z->rb_left;
		set_parent(y->rb_left, y);
	}
	if (removed_black)
		erase_fixup(child, parent, root);
}

struct kapi_rb_node *kapi_rb_first(const struct kapi_rb_root *root)
{
	node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

struct kapi_rb_node *kapi_rb_next(const struct kapi_rb_node *n)
{
	/* A node marked empty (its parent is itself) has no successor. */
	if (n->__rb_parent_color == reinterpret_cast<unsigned long>(n))
		return nullptr;
	if (n->rb_right) {
		node *m = n->rb_right;
		while (m->rb_left)
			m = m->rb_left;
		return m;
	}
	node *p;
	// Without a right subtree, the successor is the first ancestor reached from its left side;
	// from the largest node the climb ends at null.
	while ((p = parent_of(n)) && n == p->rb_right)
		n = p;
	return p;
}

} /* extern "C" */
