/*
 * Runs the name lookup over a table of channel, type and expected text, then checks that repeated
 * calls return the same pointer.
 */
#include "streaming/proto/messagename.h"

#include <gtest/gtest.h>

#include <string>

TEST(MessageName, ChannelPicksTheEnumAndUndeclaredTypesReadUnknown)
{
	// Type 2 shows the channel at work: an authentication response on 1, lost data on 7 and 255.
	// Type 10 falls in a gap of the control enum.
	struct
	{
		uint8 nChannel;
		uint8 nMessage;
		const char *pszExpected;
	} rgCases[] = {
		{1, 2, "k_EStreamControlAuthenticationResponse"},
		{1, 10, "UNKNOWN"},
		{1, 15, "k_EStreamControl_LAST_SETUP_MESSAGE"},
		{1, 109, "k_EStreamControlInputText"},
		{1, 255, "UNKNOWN"},
		{0, 1, "k_EStreamDiscoveryPingRequest"},
		{0, 3, "UNKNOWN"},
		{2, 0, "UNKNOWN"},
		{2, 6, "k_EStreamStatsLogUploadComplete"},
		{3, 1, "k_EStreamDataPacket"},
		{7, 2, "k_EStreamDataLost"},
		{255, 2, "k_EStreamDataLost"},
		{255, 3, "UNKNOWN"},
	};
	for (const auto &c : rgCases)
		EXPECT_STREQ(GetMessageName(c.nChannel, c.nMessage), c.pszExpected)
		    << int(c.nChannel) << "/" << int(c.nMessage);

	// The text stays put across calls.
	EXPECT_EQ(GetMessageName(1, 2), GetMessageName(1, 2));
}
