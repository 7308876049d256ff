// castview's command line: options into the session's configuration, the host address and
// the token, the usage and address failures, and token decoding.
#include "streaming/client/castviewoptions.h"
#include "streaming/client/streamclient.h"
#include "testing/fakedevice.h"
#include "testing/logcapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Writable argv, as the program gets it.
class CArgs
{
public:
	// The pointers are taken in a second loop, once all strings are stored. Growing the vector can
	// move the strings, and a short string keeps its characters inside the object, so a pointer
	// taken earlier could dangle.
	explicit CArgs(const std::vector<std::string> &args)
	{
		m_Storage.emplace_back("castview");
		for (const std::string &s : args)
			m_Storage.push_back(s);
		for (std::string &s : m_Storage)
			m_Argv.push_back(s.data());
		// C programs get a null pointer at argv[argc]. Argc counts the stored strings, so this
		// entry is not included.
		m_Argv.push_back(nullptr);
	}
	int Argc() const { return int(m_Storage.size()); }
	char **Argv() { return m_Argv.data(); }
	const std::string &Arg(int i) const { return m_Storage[size_t(i)]; }

private:
	// m_Argv points into these strings, so what the parser writes through argv shows up here too.
	// The vector must not change after the constructor.
	std::vector<std::string> m_Storage;
	std::vector<char *> m_Argv;
};

ECastviewParseResult Parse(CArgs &args, CStreamClient &client, CastviewOptions_t *pOptions)
{
	return ParseCastviewOptions(args.Argc(), args.Argv(), client, pOptions);
}

// The result is a string of its own, made before the local buffer goes away.
std::string Address(const netadr_t &adr)
{
	char rgch[64];
	return adr.ToString_safe(rgch);
}

// With just the program name, parsing succeeds and leaves address and token empty; their absence
// is not a usage failure.
TEST(CastviewOptions, NoArgumentsLeaveTheDefaults)
{
	CStreamClient client;
	CastviewOptions_t options;
	CArgs args({});
	EXPECT_EQ(Parse(args, client, &options), k_ECastviewParseOK);
	EXPECT_FALSE(options.m_adrServer.IsValid());
	EXPECT_TRUE(options.m_sToken.IsEmpty());
	EXPECT_TRUE(options.m_bFullscreen);
	EXPECT_TRUE(options.m_bVSync);
	EXPECT_FALSE(options.m_bMicrophone);
	EXPECT_FALSE(options.m_bThreadedNetwork);
	EXPECT_FLOAT_EQ(options.m_flMouseScale, 1.0f);
}

TEST(CastviewOptions, ServerPorts)
{
	// A missing port and port 0 both become 27031, while 27036 is kept. The "abcd" behind the
	// address must come out as the token, which shows that --server took exactly one value.
	struct Case_t
	{
		const char *m_pszValue;
		const char *m_pszExpected;
	} rgCases[] = {
		{"10.0.0.2", "10.0.0.2:27031"},
		{"10.0.0.2:0", "10.0.0.2:27031"},
		{"10.0.0.2:27036", "10.0.0.2:27036"},
	};
	for (const Case_t &c : rgCases)
	{
		CStreamClient client;
		CastviewOptions_t options;
		CArgs args({"--server", c.m_pszValue, "abcd"});
		ASSERT_EQ(Parse(args, client, &options), k_ECastviewParseOK) << c.m_pszValue;
		EXPECT_TRUE(options.m_adrServer.IsValid()) << c.m_pszValue;
		EXPECT_EQ(Address(options.m_adrServer), c.m_pszExpected);
		EXPECT_STREQ(options.m_sToken.String(), "abcd");
	}
}

TEST(CastviewOptions, FailuresEndWithTheirMessage)
{
	// A lone --server fails because its value is missing, but behind "abcd" it passes, since the
	// token ends parsing. 999 does not fit an address byte and 99999 is above the highest port,
	// 65535. "640" lacks the height. Option names must match in full and in case, so --Windowed
	// and --windowedx are both unknown.
	struct Case_t
	{
		std::vector<std::string> m_Args;
		ECastviewParseResult m_eResult;
		// A null pointer marks the row that succeeds; there the check is that no usage text was
		// logged.
		const char *m_pszLogged;
	} rgCases[] = {
		{{"--server"}, k_ECastviewParseUsage, "Usage: castview [--windowed]"},
		{{"abcd", "--server"}, k_ECastviewParseOK, nullptr},
		{{"--server", "not-an-address", "abcd"}, k_ECastviewParseBadAddress, "Couldn't parse IP address 'not-an-address'"},
		{{"--server", "999.1.1.1", "abcd"}, k_ECastviewParseBadAddress, "Couldn't parse IP address '999.1.1.1'"},
		{{"--server", "10.0.0.2:99999", "abcd"}, k_ECastviewParseBadAddress, "Couldn't parse IP address '10.0.0.2:99999'"},
		{{"--captureres", "640", "abcd"}, k_ECastviewParseUsage, "Usage: castview"},
		{{"--bogus", "abcd"}, k_ECastviewParseUsage, "Usage: castview"},
		{{"-x"}, k_ECastviewParseUsage, "Usage: castview"},
		{{"--Windowed", "abcd"}, k_ECastviewParseUsage, "Usage: castview"},
		{{"--windowedx", "abcd"}, k_ECastviewParseUsage, "Usage: castview"},
		{{"--bitrate"}, k_ECastviewParseUsage, "Usage: castview"},
	};
	for (const Case_t &c : rgCases)
	{
		// A new capture for each row, so the count of 1 cannot include the message of an earlier
		// row.
		CLogCapture log;
		CStreamClient client;
		CastviewOptions_t options;
		CArgs built(c.m_Args);
		EXPECT_EQ(Parse(built, client, &options), c.m_eResult) << built.Arg(1);
		if (c.m_pszLogged)
			EXPECT_EQ(log.Count(c.m_pszLogged), 1) << built.Arg(1);
		else
			EXPECT_EQ(log.Count("Usage"), 0) << built.Arg(1);
	}
}

TEST(CastviewOptions, ValuesReachConfigurationAndCapabilities)
{
	CStreamClient client;
	CastviewOptions_t options;
	// --debug appears twice: the first switches the overlay on, the second is swallowed as the
	// value of --gameid. Were it not swallowed, "--debug" would still parse as a switch, so the
	// last check is on the token "0a0b".
	CArgs args({"--windowed", "--novsync", "--scale", "0.5", "--hwaccel", "--quality", "7", "--captureres", "1280x720",
	            "--framerate", "30", "--bitrate", "15000", "--burst", "40000", "--hardwarebitratelimit", "20000",
	            "--mousescale", "2.5", "--debug", "--noinput", "--enable-microphone", "--gameid", "--debug", "0a0b"});
	ASSERT_EQ(Parse(args, client, &options), k_ECastviewParseOK);
	const CCastviewConfig &config = client.AccessCastviewConfig();
	EXPECT_FALSE(options.m_bFullscreen);
	EXPECT_FALSE(options.m_bVSync);
	// The scale is kept by the client itself, not in the configuration message.
	EXPECT_FLOAT_EQ(client.GetDisplayScale(), 0.5f);
	EXPECT_TRUE(config.enable_hardware_decoding());
	EXPECT_EQ(int(config.quality()), 7);
	EXPECT_EQ(config.maximum_resolution_x(), 1280u);
	EXPECT_EQ(config.maximum_resolution_y(), 720u);
	// The rate is stored as a fraction, so 30 becomes 30/1.
	EXPECT_EQ(config.maximum_framerate_numerator(), 30u);
	EXPECT_EQ(config.maximum_framerate_denominator(), 1u);
	EXPECT_EQ(config.maximum_bitrate_kbps(), 15000);
	// --burst and --hardwarebitratelimit go to the capabilities, unlike --bitrate, which goes to
	// the configuration.
	EXPECT_EQ(client.AccessCastviewCaps().maximum_burst_bitrate_kbps(), 40000);
	EXPECT_EQ(client.AccessCastviewCaps().maximum_decode_bitrate_kbps(), 20000);
	EXPECT_FLOAT_EQ(options.m_flMouseScale, 2.5f);
	EXPECT_TRUE(config.enable_performance_overlay());
	EXPECT_FALSE(config.enable_input_streaming());
	EXPECT_TRUE(options.m_bMicrophone);
	// "--debug" after --gameid is its value; the next plain argument is the token.
	EXPECT_STREQ(options.m_sToken.String(), "0a0b");
}

TEST(CastviewOptions, LaterOptionsWinAndTheTokenEndsParsing)
{
	CStreamClient client;
	CastviewOptions_t options;
	// Three pairs of opposite switches, the later one winning in each. After "cafe" nothing is
	// parsed: --debug leaves the overlay off and --bogus causes no usage failure.
	CArgs args({"--windowed", "--fullscreen", "--novsync", "--vsync", "--hwaccel", "--nohwaccel", "cafe", "--debug",
	            "--bogus"});
	ASSERT_EQ(Parse(args, client, &options), k_ECastviewParseOK);
	EXPECT_TRUE(options.m_bFullscreen);
	EXPECT_TRUE(options.m_bVSync);
	EXPECT_FALSE(client.AccessCastviewConfig().enable_hardware_decoding());
	EXPECT_FALSE(client.AccessCastviewConfig().enable_performance_overlay());
	EXPECT_STREQ(options.m_sToken.String(), "cafe");
}

TEST(CastviewOptions, SettingsFileReplacesEarlierOptions)
{
	CFakeDeviceRoot root;
	CCastviewConfig fileConfig;
	fileConfig.set_maximum_bitrate_kbps(9000);
	ASSERT_TRUE(root.BWriteFile("/settings.bin", fileConfig.SerializeAsString()));
	const std::string sWith = root.PathOf("/settings.bin");
	const std::string sMissing = root.PathOf("/missing.bin");
	// Read from a fresh message rather than written as a number, so the last check follows the
	// message definition if its default changes.
	const int nDefault = CCastviewConfig().maximum_bitrate_kbps();

	// The file is loaded at the point where --settings stands. After --bitrate 5000 its 9000 wins;
	// before it, 5000 wins. A missing file leaves the earlier 5000 alone.
	struct Case_t
	{
		std::vector<std::string> m_Args;
		int m_nBitrate;
	} rgCases[] = {
		{{"--bitrate", "5000", "--settings", sWith}, 9000},
		{{"--settings", sWith, "--bitrate", "5000"}, 5000},
		{{"--bitrate", "5000", "--settings", sMissing}, 5000},
	};
	for (const Case_t &c : rgCases)
	{
		CStreamClient client;
		CastviewOptions_t options;
		CArgs args(c.m_Args);
		ASSERT_EQ(Parse(args, client, &options), k_ECastviewParseOK);
		EXPECT_EQ(client.AccessCastviewConfig().maximum_bitrate_kbps(), c.m_nBitrate) << c.m_Args[0];
	}
	// A file without the field gives the field's default.
	{
		// This file sets quality but no bitrate. Loading replaces the whole configuration rather
		// than merging into it, so the 5000 given earlier must not survive.
		CCastviewConfig partial;
		partial.set_quality(k_EStreamQualityFast);
		ASSERT_TRUE(root.BWriteFile("/nobitrate.bin", partial.SerializeAsString()));
		CStreamClient client;
		CastviewOptions_t options;
		const std::string sPartial = root.PathOf("/nobitrate.bin");
		CArgs args({"--bitrate", "5000", "--settings", sPartial});
		ASSERT_EQ(Parse(args, client, &options), k_ECastviewParseOK);
		EXPECT_EQ(client.AccessCastviewConfig().maximum_bitrate_kbps(), nDefault);
	}
}

TEST(CastviewOptions, TokenIsScrubbedFromArgvAndNotLogged)
{
	CLogCapture log;
	CStreamClient client;
	CastviewOptions_t options;
	// With the program name at index 0, the token is argv[3] and "after" is argv[4].
	CArgs args({"--server", "127.0.0.1:27036", "00112233445566778899aabbccddeeff", "after"});
	ASSERT_EQ(Parse(args, client, &options), k_ECastviewParseOK);
	EXPECT_STREQ(options.m_sToken.String(), "00112233445566778899aabbccddeeff");
	// The token is overwritten in place, one x for each of its 32 characters, because a process's
	// command line can be seen in process listings. The options hold a copy of their own, which
	// the overwriting must not touch.
	EXPECT_EQ(std::string(args.Argv()[3]), std::string(32, 'x'));
	EXPECT_STREQ(args.Argv()[4], "after");
	// Searching for the first eight digits also catches a log line that holds just part of the
	// token.
	EXPECT_EQ(log.Count("00112233"), 0);
	WipeString(options.m_sToken);
	EXPECT_TRUE(options.m_sToken.IsEmpty());
}

TEST(CastviewOptions, TokenDecoding)
{
	// Two digits make a byte, in either case. A last digit without a partner is dropped, so
	// "0aFf7" gives two bytes and "a" gives none. A character that is not a hex digit counts as
	// zero: "zz10" gives 00 10.
	struct Case_t
	{
		const char *m_pszHex;
		std::vector<uint8> m_Bytes;
	} rgCases[] = {
		{"", {}},
		{"a", {}},
		{"0aFf", {0x0a, 0xff}},
		{"0aFf7", {0x0a, 0xff}},
		{"zz10", {0x00, 0x10}},
	};
	for (const Case_t &c : rgCases)
	{
		CUtlBuffer buf;
		int cub = DecodeAuthToken(c.m_pszHex, buf);
		// Stops the test on a wrong length, because the comparison below reads cub bytes from the
		// buffer.
		ASSERT_EQ(cub, int(c.m_Bytes.size())) << c.m_pszHex;
		EXPECT_EQ(buf.TellPut(), cub);
		EXPECT_EQ(std::vector<uint8>(buf.Base(), buf.Base() + cub), c.m_Bytes) << c.m_pszHex;
	}
}
} // namespace
