/*
 * Keeps an intrusive doubly linked list of caller-owned nodes with both ends and a count. Every
 * insert goes through tee_list_insert_after and every removal through tee_list_unlink, so the
 * links, ends and count change together.
 */
#include "runtime/tee_list.h"

void tee_list_init(tee_list* list) {
  list->first = nullptr;
  list->last = nullptr;
  list->count = 0;
}

void tee_list_append(tee_list* list, tee_list_node* node) {
  tee_list_insert_after(list, list->last, node);
}

void tee_list_insert_after(tee_list* list, tee_list_node* after, tee_list_node* node) {
  node->prev = after;
  // A null `after` links the node in front of the current first; in an empty list `next` is null,
  // so the node becomes both first and last.
  node->next = after ? after->next : list->first;
  if (node->next) {
    node->next->prev = node;
  } else {
    list->last = node;
  }
  if (after) {
    after->next = node;
  } else {
    list->first = node;
  }
  ++list->count;
}

void tee_list_unlink(tee_list* list, tee_list_node* node) {
  if (node->prev) {
    node->prev->next = node->next;
  } else {
    list->first = node->next;
  }
  if (node->next) {
    node->next->prev = node->prev;
  } else {
    list->last = node->prev;
  }
  // Cleared links let the node be linked again at once.
  node->next = node->prev = nullptr;
  --list->count;
}

tee_list_node* tee_list_take_first(tee_list* list) {
  tee_list_node* node = list->first;
  if (node) tee_list_unlink(list, node);
  return node;
}

int32_t tee_list_position(const tee_list* list, const tee_list_node* node) {
  int32_t pos = 1;
  // Positions count from 1, and the walk visits every node until it finds a match.
  for (const tee_list_node* n = list->first; n; n = n->next, ++pos) {
    if (n == node) return pos;
  }
  return -1;
}

void tee_list_concat(tee_list* to, tee_list* from) {
  // An empty `from` leaves `to` untouched.
  if (!from->first) return;
  if (to->last) {
    to->last->next = from->first;
    from->first->prev = to->last;
  } else {
    to->first = from->first;
  }
  to->last = from->last;
  to->count += from->count;
  // Resetting `from` keeps its nodes from being reachable through two lists.
  tee_list_init(from);
}
