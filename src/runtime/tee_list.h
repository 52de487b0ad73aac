// Intrusive doubly linked list used by message queues, the task table and
// the timer list. The list never owns or frees its nodes.
#pragma once

#include <cstdint>

struct tee_list_node {
  tee_list_node* next;
  tee_list_node* prev;
};

struct tee_list {
  tee_list_node* first;
  tee_list_node* last;
  int32_t count;
};

void tee_list_init(tee_list* list);
void tee_list_append(tee_list* list, tee_list_node* node);
// Inserts node after `after`; a null `after` inserts at the front.
void tee_list_insert_after(tee_list* list, tee_list_node* after, tee_list_node* node);
void tee_list_unlink(tee_list* list, tee_list_node* node);
// Unlinks and returns the first node, or null when empty.
tee_list_node* tee_list_take_first(tee_list* list);
// 1-based position of node, or -1 when it is not in the list.
int32_t tee_list_position(const tee_list* list, const tee_list_node* node);
// Moves every node of `from` to the end of `to`; `from` ends empty.
void tee_list_concat(tee_list* to, tee_list* from);
