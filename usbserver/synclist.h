#pragma once
// SyncList_: the synchronized singly linked list behind every shared collection and work
// queue of the server. Every operation holds the list's own mutex for its whole length,
// including the caller's match, free and action functions, which therefore must not call
// into the same list. The list never owns its items: the caller frees them through the free
// function it passes where items are removed. A list with one consumer is a work queue:
// producers append, the consumer pops and blocks while it is empty.

struct SyncList;

typedef bool (*SyncListMatchFn)(void *item, void *key);
typedef void (*SyncListFreeFn)(void *item, void *arg);
typedef void (*SyncListActionFn)(void *item, void *arg);
typedef bool (*SyncListConditionFn)(void *arg);

SyncList *SyncList_create();
void SyncList_destroy(SyncList *list);
void SyncList_append(SyncList *list, void *item);
void SyncList_replace(SyncList *list, SyncListMatchFn match, SyncListFreeFn freeFn, SyncListActionFn after,
	void *key, void *freeArg, void *afterArg, void *newItem);
void SyncList_removeIf(SyncList *list, SyncListMatchFn match, SyncListFreeFn freeFn, void *key, void *freeArg);
void SyncList_clear(SyncList *list, SyncListFreeFn freeFn, void *freeArg);
bool SyncList_any(SyncList *list, SyncListMatchFn match, void *key);
void SyncList_forEach(SyncList *list, SyncListMatchFn match, SyncListActionFn action, void *key, void *actionArg,
	int firstOnly);
void SyncList_forEachIf(SyncList *list, SyncListConditionFn condition, void *conditionArg, SyncListMatchFn match,
	void *key, SyncListActionFn action, void *actionArg, SyncListActionFn after, void *afterArg);
unsigned SyncList_count(SyncList *list);
void SyncList_waitEmpty(SyncList *list);
void *SyncList_pop(SyncList *list);

// A free function for items that are single heap blocks.
void SyncList_freeItem(void *item, void *arg);
