/*
 * Checks the small helpers the server shares: id allocation, text and address handling, log lines
 * and the locked list. The id tests set the global counter first, because each result depends on
 * the last id handed out. The list tests store heap integers and use small callbacks to match and
 * collect them, which also shows who owns an item at each step.
 */
#include "usbserver/synclist.h"
#include "usbserver/util.h"

#include "usbserver/tests/kmusbtest.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

using kmusbtest::TempDir;

namespace
{
TEST(KmusbUtil, NextIdRunsFromOneTo65535AndSkipsZero)
{
	Util_resetIdForTest();
	EXPECT_EQ(Util_nextId(), 1);
	// Uses up ids 2 to 65534, so the next call gives the last id and the one after it wraps to 1.
	for (int i = 2; i < 65535; ++i)
		Util_nextId();
	EXPECT_EQ(Util_nextId(), 65535);
	EXPECT_EQ(Util_nextId(), 1);
	EXPECT_EQ(Util_nextId(), 2);
}

TEST(KmusbUtil, NextIdSkipsIdsStillInUse)
{
	// The search starts after 65534, finds 65535, 1 and 2 taken, skips 0 and settles on 3. When
	// every id is taken the result is 0, which is never a valid id, and the next call carries on
	// at 4.
	Util_setLastIdForTest(65534);
	EXPECT_EQ(Util_nextId([](uint16_t id) { return id == 65535 || id == 1 || id == 2; }), 3);
	EXPECT_EQ(Util_nextId([](uint16_t) { return true; }), 0); // none free
	EXPECT_EQ(Util_nextId(), 4);
}

TEST(KmusbUtil, ReplaceAllGoesOnAfterEachReplacement)
{
	// The search goes on behind the inserted text, so a replacement that contains its own pattern
	// does not loop. In "aaa" the first two letters become b and the last one is left, giving
	// "ba". A null pattern yields a plain copy, and the caller frees each result.
	struct
	{
		const char *text, *pattern, *replacement, *expected;
	} cases[] = {
		{"a $ADDRESS$ b $ADDRESS$", "$ADDRESS$", "x", "a x b x"},
		{"$ADDRESS$", "$ADDRESS$", "[$ADDRESS$]", "[$ADDRESS$]"},
		{"aaa", "aa", "b", "ba"},
		{"none", "zz", "y", "none"},
		{"copy", nullptr, "y", "copy"},
	};
	for (const auto &c : cases)
	{
		char *out = Util_replaceAll(c.text, c.pattern, c.replacement);
		EXPECT_STREQ(out, c.expected) << c.text;
		free(out);
	}
}

TEST(KmusbUtil, SmallTextHelpers)
{
	char text[] = "ab:cd\tef\ngh";
	// This one stops at a tab as well as at a newline, while Util_cutAtNewline below keeps the
	// tab. The shortened text is then reused by the next two helpers.
	Util_cutAtLineEnd(text);
	EXPECT_STREQ(text, "ab:cd");
	char text2[] = "ab\tcd\nef";
	Util_cutAtNewline(text2);
	EXPECT_STREQ(text2, "ab\tcd");
	Util_replaceChar(text, ':', '-');
	EXPECT_STREQ(text, "ab-cd");
	Util_toUpper(text);
	EXPECT_STREQ(text, "AB-CD");
	EXPECT_TRUE(Util_endsWith("/x/usb2", "/usb2"));
	EXPECT_FALSE(Util_endsWith("usb2", "/usb2"));
	EXPECT_FALSE(Util_endsWith(nullptr, "a"));
	// Empty text does not count as all zeros, though it has no other character in it.
	EXPECT_FALSE(Util_isAllZeros(""));
	EXPECT_TRUE(Util_isAllZeros("000000000000"));
	EXPECT_FALSE(Util_isAllZeros("0000a0"));
	char small[4];
	// Four bytes hold three characters and the terminator.
	Util_copyText(small, sizeof(small), "abcdef");
	EXPECT_STREQ(small, "abc");
}

// An IPv4 client on an IPv6 socket shows up as ::ffff:a.b.c.d; the text must be the bare IPv4
// address, while a real IPv6 address stays as it is.
TEST(KmusbUtil, AddressTextShowsMappedIpv4Plainly)
{
	sockaddr_in6 mapped{};
	mapped.sin6_family = AF_INET6;
	inet_pton(AF_INET6, "::ffff:192.168.1.20", &mapped.sin6_addr);
	sockaddr_in6 v6{};
	v6.sin6_family = AF_INET6;
	inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
	sockaddr_in v4{};
	v4.sin_family = AF_INET;
	inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
	char text[64];
	Util_addressToText(reinterpret_cast<sockaddr *>(&mapped), text, sizeof(text));
	EXPECT_STREQ(text, "192.168.1.20");
	Util_addressToText(reinterpret_cast<sockaddr *>(&v6), text, sizeof(text));
	EXPECT_STREQ(text, "fe80::1");
	Util_addressToText(reinterpret_cast<sockaddr *>(&v4), text, sizeof(text));
	EXPECT_STREQ(text, "127.0.0.1");
}

TEST(KmusbUtil, UuidIsSixteenFreshBytes)
{
	uint8_t a[16] = {};
	uint8_t b[16] = {};
	Util_readUuid(a);
	Util_readUuid(b);
	EXPECT_NE(memcmp(a, b, 16), 0);
	EXPECT_EQ(a[6] >> 4, 4); // random uuid version nibble, in text order
}

// Names are padded to 11 characters so that the messages line up, and levels without a name of
// their own give a bare "LOG_". A newline inside a message becomes a question mark, so one call
// cannot write a second line that looks like a real entry.
TEST(KmusbLog, LevelNamesAndFileLines)
{
	struct
	{
		int level;
		const char *name;
	} cases[] = {{3, "LOG_ERR    "}, {4, "LOG_WARNING"}, {5, "LOG_       "}, {6, "LOG_INFO   "}, {7, "LOG_DEBUG  "},
		{1, "LOG_       "}};
	for (const auto &c : cases)
		EXPECT_STREQ(Log_levelName(c.level), c.name);

	TempDir dir;
	FILE *file = fopen(dir.File("log").c_str(), "ae");
	ASSERT_NE(file, nullptr);
	Log_setStream(file);
	Log_print(5, "level five %d", 5);
	Log_print(KMUSB_LOG_WARNING, "line\nforged LOG_ERR line");
	std::string longText(5000, 'y');
	Log_print(KMUSB_LOG_INFO, "%s", longText.c_str());
	// Takes the stream away from the logger before it is closed, so that later log calls do not
	// write to a closed file.
	Log_setStream(nullptr);
	fclose(file);
	std::string content = kmusbtest::ReadFile(dir.File("log"));
	EXPECT_NE(content.find(" LOG_        level five 5\n"), std::string::npos);
	EXPECT_NE(content.find(" LOG_WARNING line?forged LOG_ERR line\n"), std::string::npos);
	// Cut to the buffer, still one line.
	EXPECT_NE(content.find(" LOG_INFO    " + std::string(2047, 'y') + "\n"), std::string::npos);
	EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3);
}

bool matchInt(void *item, void *key)
{
	return *static_cast<int *>(item) == *static_cast<int *>(key);
}

void collect(void *item, void *arg)
{
	static_cast<std::vector<int> *>(arg)->push_back(*static_cast<int *>(item));
}

// Uses malloc because the popped item is released with free(); an item made with new must not be
// mixed in.
int *newInt(int value)
{
	int *item = static_cast<int *>(malloc(sizeof(int)));
	*item = value;
	return item;
}

std::vector<int> Items(SyncList *list)
{
	std::vector<int> items;
	// A last argument of 0 visits the whole list; the test below passes 1 to stop after the first
	// item.
	SyncList_forEach(list, nullptr, collect, nullptr, &items, 0);
	return items;
}

TEST(KmusbSyncList, ReplaceRemoveAndVisit)
{
	SyncList *list = SyncList_create();
	for (int value : {1, 2, 1, 3})
		SyncList_append(list, newInt(value));
	int key = 1;
	// Drops every match, not just the first, and appends the new item at the end: 1, 2, 1, 3
	// becomes 2, 3, 4. With no match, as for 9 below, the new item is simply appended.
	SyncList_replace(list, matchInt, SyncList_freeItem, nullptr, &key, nullptr, nullptr, newInt(4));
	EXPECT_EQ(Items(list), (std::vector<int>{2, 3, 4}));
	int absent = 9;
	SyncList_replace(list, matchInt, SyncList_freeItem, nullptr, &absent, nullptr, nullptr, newInt(5));
	EXPECT_EQ(Items(list), (std::vector<int>{2, 3, 4, 5}));
	std::vector<int> first;
	SyncList_forEach(list, nullptr, collect, nullptr, &first, 1);
	EXPECT_EQ(first, std::vector<int>{2});
	int three = 3;
	EXPECT_TRUE(SyncList_any(list, matchInt, &three));
	SyncList_removeIf(list, matchInt, SyncList_freeItem, &three, nullptr);
	EXPECT_FALSE(SyncList_any(list, matchInt, &three));
	EXPECT_EQ(SyncList_count(list), 3u);
	// Takes the front item off the list and hands it to the caller, who must free it.
	int *popped = static_cast<int *>(SyncList_pop(list));
	EXPECT_EQ(*popped, 2);
	free(popped);
	// Frees the remaining 4 and 5, so the list is empty before the wait and the destroy.
	SyncList_clear(list, SyncList_freeItem, nullptr);
	EXPECT_EQ(SyncList_count(list), 0u);
	SyncList_waitEmpty(list); // returns at once on an empty list
	SyncList_destroy(list);
}
} // namespace
