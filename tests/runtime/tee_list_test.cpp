/*
 * Exercises the intrusive list, whose nodes live inside caller-owned Items, by building lists from
 * stack objects and checking order, count and end pointers after appends, inserts, unlinks, takes
 * and concatenation.
 */
#include "runtime/tee_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// node must stay the first member, because Values casts a node pointer straight back to its Item,
// which only lands on the Item when the node sits at offset zero.
struct Item {
  tee_list_node node;
  int value;
};

std::vector<int> Values(const tee_list& list) {
  std::vector<int> out;
  for (tee_list_node* n = list.first; n; n = n->next) out.push_back(reinterpret_cast<Item*>(n)->value);
  return out;
}

TEST(TeeList, AppendInsertUnlinkKeepLinksAndCount) {
  Item a{{}, 1}, b{{}, 2}, c{{}, 3}, d{{}, 4};
  tee_list list;
  tee_list_init(&list);
  tee_list_append(&list, &a.node);
  tee_list_append(&list, &c.node);
  tee_list_insert_after(&list, &a.node, &b.node);
  // A null anchor puts d in front: a and c, then b after a, gives 1,2,3, and d before them gives
  // 4,1,2,3.
  tee_list_insert_after(&list, nullptr, &d.node);
  EXPECT_EQ(Values(list), (std::vector<int>{4, 1, 2, 3}));
  EXPECT_EQ(list.count, 4);
  // Positions count from 1, so b, third in 4,1,2,3, is 3; a node no longer linked gives -1.
  EXPECT_EQ(tee_list_position(&list, &b.node), 3);
  tee_list_unlink(&list, &c.node);
  EXPECT_EQ(list.last, &b.node);
  EXPECT_EQ(tee_list_position(&list, &c.node), -1);
  EXPECT_EQ(tee_list_take_first(&list), &d.node);
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2}));
  EXPECT_EQ(list.first->prev, nullptr);
}

TEST(TeeList, ConcatMovesEverythingAndEmptiesSource) {
  Item a{{}, 1}, b{{}, 2}, c{{}, 3};
  tee_list x, y;
  tee_list_init(&x);
  tee_list_init(&y);
  // Concatenating two empty lists, and then one item into an empty x, must both leave valid first
  // and last links for the final three-item result.
  tee_list_concat(&x, &y);  // both empty
  EXPECT_EQ(x.count, 0);
  tee_list_append(&y, &a.node);
  tee_list_concat(&x, &y);  // into empty
  tee_list_append(&y, &b.node);
  tee_list_append(&y, &c.node);
  tee_list_concat(&x, &y);
  EXPECT_EQ(Values(x), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(x.count, 3);
  EXPECT_EQ(y.count, 0);
  EXPECT_EQ(y.first, nullptr);
  EXPECT_EQ(x.last, &c.node);
}

}  // namespace
