#pragma once
// Helpers shared by the updater's test suites.
#include "testing/privatebus.h"

#include <QByteArray>

#include <gtest/gtest.h>

// Content followed by an empty zip end-of-central-directory record: the least that passes
// for an update package.
inline QByteArray ZipBody(const QByteArray &content)
{
	return content + QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0');
}

// Fixture base: one private system bus for the whole suite.
class CPrivateBusTest : public testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		s_pBus = new CPrivateSystemBus;
		ASSERT_TRUE(s_pBus->BStart());
	}
	static void TearDownTestSuite()
	{
		delete s_pBus;
		s_pBus = nullptr;
	}

	static inline CPrivateSystemBus *s_pBus = nullptr;
};
