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
// Appends the item only when condition(arg) holds, deciding and appending under the list's
// lock; false (nothing appended) when it did not hold.
bool SyncList_appendIf(SyncList *list, SyncListConditionFn condition, void *arg, void *item);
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

// Runs f on the first item that match accepts, under the list's lock; false when none did.
// C++ callers use this in place of a match function and an action with argument blocks.
template <class Match, class F> bool SyncList_visitFirst(SyncList *list, Match &&match, F &&f)
{
	if (!list)
		return false;
	struct Context
	{
		Match *match;
		F *f;
		bool found;
	} context{&match, &f, false};
	SyncList_forEach(
		list, [](void *item, void *arg) { return (*static_cast<Context *>(arg)->match)(item); },
		[](void *item, void *arg) {
			auto *ctx = static_cast<Context *>(arg);
			(*ctx->f)(item);
			ctx->found = true;
		},
		&context, &context, 1);
	return context.found;
}

// Runs f on every item, under the list's lock.
template <class F> void SyncList_visitAll(SyncList *list, F &&f)
{
	if (!list)
		return;
	SyncList_forEach(
		list, nullptr, [](void *item, void *arg) { (*static_cast<F *>(arg))(item); }, nullptr, &f, 0);
}
