/*
 * Implements a locked linked list that also serves as a blocking queue. Public functions take the
 * mutex and leave the linking to appendLocked and removeLocked, which expect it to be held
 * already. Two conditions report changes: one wakes consumers when an empty list gains an item,
 * the other wakes SyncList_waitEmpty when the last one goes.
 */
#include "usbserver/synclist.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace
{
struct SyncListNode
{
	void *item;
	SyncListNode *next;
};
} // namespace

struct SyncList
{
	std::mutex mutex;
	std::condition_variable notEmpty;
	std::condition_variable empty;
	SyncListNode *head = nullptr;
};

SyncList *SyncList_create()
{
	return new SyncList;
}

void SyncList_destroy(SyncList *list)
{
	// Takes no lock, so no other thread may still use the list or wait on it.
	if (!list)
		return;
	// Nodes left behind are the caller's fault; free the nodes (not the items) anyway.
	SyncListNode *node = list->head;
	while (node)
	{
		SyncListNode *next = node->next;
		delete node;
		node = next;
	}
	delete list;
}

static void appendLocked(SyncList *list, void *item)
{
	SyncListNode *node = new SyncListNode{item, nullptr};
	// Consumers sleep only while the list is empty, so only this first append has to wake them.
	if (!list->head)
	{
		list->head = node;
		list->notEmpty.notify_all();
		return;
	}
	// There is no tail pointer: each append walks the whole list, which keeps the order first in,
	// first out.
	SyncListNode *tail = list->head;
	while (tail->next)
		tail = tail->next;
	tail->next = node;
}

// Removes matching nodes; true when at least one went.
static bool removeLocked(SyncList *list, SyncListMatchFn match, SyncListFreeFn freeFn, void *key, void *freeArg)
{
	bool removed = false;
	// Points at the pointer leading to the current node, so removing the head needs no special
	// case. After a removal it stays put and sees the next node.
	SyncListNode **link = &list->head;
	while (*link)
	{
		SyncListNode *node = *link;
		if (!match || match(node->item, key))
		{
			*link = node->next;
			if (freeFn)
				freeFn(node->item, freeArg);
			delete node;
			removed = true;
		}
		else
		{
			link = &node->next;
		}
	}
	return removed;
}

void SyncList_append(SyncList *list, void *item)
{
	std::lock_guard<std::mutex> lock(list->mutex);
	appendLocked(list, item);
}

bool SyncList_appendIf(SyncList *list, SyncListConditionFn condition, void *arg, void *item)
{
	std::lock_guard<std::mutex> lock(list->mutex);
	if (!condition(arg))
		return false;
	appendLocked(list, item);
	return true;
}

void SyncList_replace(SyncList *list, SyncListMatchFn match, SyncListFreeFn freeFn, SyncListActionFn after,
	void *key, void *freeArg, void *afterArg, void *newItem)
{
	std::lock_guard<std::mutex> lock(list->mutex);
	// A null match removes nothing and just appends. Waiters for an empty list are not woken,
	// since the new item follows under the same lock.
	if (match)
		removeLocked(list, match, freeFn, key, freeArg);
	appendLocked(list, newItem);
	if (after)
		after(newItem, afterArg);
}

void SyncList_removeIf(SyncList *list, SyncListMatchFn match, SyncListFreeFn freeFn, void *key, void *freeArg)
{
	// In removeLocked a null match means every item, so it is stopped here; emptying the list is
	// left to SyncList_clear.
	if (!match)
		return;
	std::lock_guard<std::mutex> lock(list->mutex);
	removeLocked(list, match, freeFn, key, freeArg);
	if (!list->head)
		list->empty.notify_all();
}

void SyncList_clear(SyncList *list, SyncListFreeFn freeFn, void *freeArg)
{
	std::lock_guard<std::mutex> lock(list->mutex);
	removeLocked(list, nullptr, freeFn, nullptr, freeArg);
	list->empty.notify_all();
}

bool SyncList_any(SyncList *list, SyncListMatchFn match, void *key)
{
	std::lock_guard<std::mutex> lock(list->mutex);
	for (SyncListNode *node = list->head; node; node = node->next)
	{
		if (!match || match(node->item, key))
			return true;
	}
	return false;
}

void SyncList_forEach(SyncList *list, SyncListMatchFn match, SyncListActionFn action, void *key, void *actionArg,
	int firstOnly)
{
	std::lock_guard<std::mutex> lock(list->mutex);
	for (SyncListNode *node = list->head; node; node = node->next)
	{
		if (match && !match(node->item, key))
			continue;
		action(node->item, actionArg);
		if (firstOnly == 1)
			return;
	}
}

void SyncList_forEachIf(SyncList *list, SyncListConditionFn condition, void *conditionArg, SyncListMatchFn match,
	void *key, SyncListActionFn action, void *actionArg, SyncListActionFn after, void *afterArg)
{
	std::lock_guard<std::mutex> lock(list->mutex);
	if (!condition(conditionArg))
		return;
	for (SyncListNode *node = list->head; node; node = node->next)
	{
		if (!match || match(node->item, key))
			action(node->item, actionArg);
	}
	// Runs once with a null item, even when no item matched, but not when the condition failed.
	if (after)
		after(nullptr, afterArg);
}

unsigned SyncList_count(SyncList *list)
{
	std::lock_guard<std::mutex> lock(list->mutex);
	unsigned count = 0;
	for (SyncListNode *node = list->head; node; node = node->next)
		++count;
	return count;
}

void SyncList_waitEmpty(SyncList *list)
{
	std::unique_lock<std::mutex> lock(list->mutex);
	list->empty.wait(lock, [list] { return list->head == nullptr; });
}

void *SyncList_pop(SyncList *list)
{
	std::unique_lock<std::mutex> lock(list->mutex);
	// Waits on the list, not the item: a null item is returned like any other, which lets a
	// producer use it as an end mark.
	list->notEmpty.wait(lock, [list] { return list->head != nullptr; });
	SyncListNode *node = list->head;
	list->head = node->next;
	void *item = node->item;
	delete node;
	if (!list->head)
		list->empty.notify_all();
	return item;
}

void SyncList_freeItem(void *item, void *)
{
	free(item);
}
